#pragma once
// The setup assistant's plane as the desktop state holds it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane_desktop::app::assistant {

class Plane;

// The loopback gateway of the hosted model the assistant would answer through.
struct LocalGateway {
  std::string address;  // host:port
  std::string model;
};

struct Spawned {
  std::shared_ptr<Plane> plane;  // none when no plane could be built
  std::string gap;               // why, or the plane's outcome word
};

// The assistant plane for `data_dir`. Without a hosted model there is none ("not_hosting"); this
// build has no model-backed assistant yet, so there never is one.
Spawned spawn_plane(const std::filesystem::path& data_dir, std::optional<LocalGateway> gateway);

}  // namespace corvane_desktop::app::assistant
