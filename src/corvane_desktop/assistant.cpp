/*
 * Hands back no plane and kGapNotHosting as the reason, whatever directory or gateway it gets.
 */
#include "corvane_desktop/assistant.hpp"

#include "corvane_desktop/texts.hpp"

namespace corvane_desktop::app::assistant {

Spawned spawn_plane(const std::filesystem::path&, std::optional<LocalGateway>) {
  return {nullptr, std::string(texts::kGapNotHosting)};
}

}  // namespace corvane_desktop::app::assistant
