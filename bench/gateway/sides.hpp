// The sides a gateway bench round times: a stream through the gateway or from the engine server
// directly, the adapter's stream alone, the executor's events alone, and the round trips the
// executor makes to the engine that the direct stream does not.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "corvane_runtime/llama_cpp.hpp"
#include "platform/http/client.hpp"

namespace bench::gateway {

using Clock = std::chrono::steady_clock;
inline constexpr std::uint32_t kTokens = 128;
inline const std::string kKey = "0123456789abcdef0123456789abcdef";
inline const std::string kProfile = "cvp1:" + std::string(64, '1');
inline const std::string kContent = "hello";

struct Run {
  bool ok = false;
  double ttft_ms = 0.0;
  double tokens_per_s = 0.0;
  std::int64_t tokens = 0;
  // When the text of the first 16 ids had arrived: the gateway's local executor sends its text in
  // batches of 16 ids, the engine server one id per event.
  double batch_ms = 0.0;
  double engine_token_us = 0.0;  // the engine's own time per generated token, when it tells
  double elapsed_ms = 0.0;       // request sent to the stream's end
  double detokenize_ms = 0.0;    // the round trips' side: one batch's POST /detokenize

  [[nodiscard]] double token_us() const {
    return tokens > 0 ? 1000.0 * elapsed_ms / static_cast<double>(tokens) : 0.0;
  }
};

inline double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Streams one request; the first token is the first event carrying text, the count comes from
// the closing usage. `batch_events` is how many text events carry the first 16 ids.
boost::asio::awaitable<Run> stream(platform::http::Client client, platform::http::Request request,
                                   int batch_events);

// The adapter's event stream alone, on the prompt's ids tokenized once ahead.
boost::asio::awaitable<Run> adapter_stream(
    std::shared_ptr<corvane_runtime::LlamaCppAdapter> adapter, corvane_runtime::ModelHandle handle,
    std::vector<std::uint32_t> prompt);

// The executor's round trips before its stream (tokenize, load check), and apart the one after
// it (a batch's detokenize), through the adapter.
boost::asio::awaitable<Run> executor_round_trips(
    std::shared_ptr<corvane_runtime::LlamaCppAdapter> adapter, std::string prompt,
    std::vector<std::uint32_t> batch);

// The executor's events alone: what the gateway reads, before any HTTP of its own.
boost::asio::awaitable<Run> executor_stream(
    std::shared_ptr<corvane_gateway::InferenceExecutor> executor, std::string profile);

platform::http::Request direct_request(std::uint16_t port, const std::string& prompt);
platform::http::Request gateway_request(std::uint16_t port);

}  // namespace bench::gateway
