// The executor that answers chat requests with the node's own engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "corvane_node/engine_health.hpp"
#include "corvane_runtime/inference.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node::executor {

// The conversation as a ChatML prompt, ending with the opened assistant turn.
std::string render_chatml(const std::vector<corvane_gateway::NormalizedMessage>& messages);

// Ids detokenized together: a full batch, and the most ids held back from the end of a batch
// whose text stops inside a character.
inline constexpr std::size_t kBatchIds = 16;
inline constexpr std::size_t kMaxHeldIds = 3;

// The error code a runtime failure during decoding is reported with.
std::string_view decode_error_code(const corvane_runtime::RuntimeError& error);

class SingleLocalExecutor final : public corvane_gateway::InferenceExecutor {
 public:
  // `health`, when given, is the supervised engine's: a request waits (bounded) while the
  // engine restarts, and fails at once with "engine_unavailable" once it is gone.
  SingleLocalExecutor(std::optional<std::string> profile_id,
                      std::shared_ptr<corvane_runtime::InferenceRuntime> runtime,
                      std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                      std::optional<engine::EngineHealth> health = std::nullopt)
      : profile_id_(std::move(profile_id)),
        runtime_(std::move(runtime)),
        telemetry_(std::move(telemetry)),
        health_(std::move(health)) {}

  boost::asio::awaitable<
      std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>>
  execute(corvane_gateway::NormalizedRequest request) override;

 private:
  const std::optional<std::string> profile_id_;
  const std::shared_ptr<corvane_runtime::InferenceRuntime> runtime_;
  const std::shared_ptr<corvane_telemetry::Telemetry> telemetry_;
  const std::optional<engine::EngineHealth> health_;
};

}  // namespace corvane_node::executor
