#pragma once
// The resource meter's slot in the desktop state: a plain mutex over the optional monitor,
// filled by the first sample. A sampling step that ends abnormally while holding it poisons it
// for good.

#include <cstdint>
#include <memory>
#include <vector>

#include "corvane_resource/sampler.hpp"
#include "platform/async/poison.hpp"

namespace corvane_desktop::catalogue {

struct PanelMonitor {
  std::vector<std::uint32_t> roots;  // this program's pid
  corvane_resource::ResourceSampler sampler;
};

using PanelSlot = platform::async::PoisonMutex<std::shared_ptr<PanelMonitor>>;

}  // namespace corvane_desktop::catalogue
