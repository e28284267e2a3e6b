// What the supervisor knows of its engine, for those who send it requests.
#pragma once

#include <cstdint>

#include "platform/async/watch.hpp"

namespace corvane_node::engine {

// Answering, being restarted, or gone for good (the restart budget is spent or it cannot be
// launched).
enum class EngineState : std::uint8_t { Serving, Restarting, Gone };
using EngineHealth = platform::async::WatchReceiver<EngineState>;

}  // namespace corvane_node::engine
