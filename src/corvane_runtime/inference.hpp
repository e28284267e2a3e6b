// The engine interface through which the node drives an engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_runtime/runtime.hpp"

namespace corvane_runtime {

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

using DecodeItem = std::expected<DecodeEvent, RuntimeError>;

// A stream of decode items with one consumer; an error item is the last. It may move between the
// threads of the run time between items.
class DecodeStream {
 public:
  virtual ~DecodeStream() = default;
  // The next item; nothing once the stream has ended.
  virtual boost::asio::awaitable<std::optional<DecodeItem>> next() = 0;
};
using DecodeStreamPtr = std::unique_ptr<DecodeStream>;

// Arguments are borrowed for the duration of the call: the caller awaits the result before they
// go away. Engine objects are shared and may be used from several tasks at once.
class InferenceRuntime {
 public:
  virtual ~InferenceRuntime() = default;

  virtual RuntimeDescriptor id() const = 0;
  virtual boost::asio::awaitable<RuntimeResult<ModelHandle>> load(std::string_view profile_id) = 0;
  virtual boost::asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> tokenize(
      std::string_view text) = 0;
  virtual boost::asio::awaitable<RuntimeResult<std::string>> detokenize(
      std::span<const std::uint32_t> ids) = 0;
  virtual boost::asio::awaitable<RuntimeResult<KvCommitment>> prefill(
      const ModelHandle& handle, std::span<const std::uint32_t> tokens) = 0;
  virtual boost::asio::awaitable<RuntimeResult<std::uint32_t>> decode_step(
      const ModelHandle& handle, std::span<const std::uint32_t> prefix,
      const SamplingParams& sampling) = 0;
  virtual boost::asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> decode_stream(
      const ModelHandle& handle, std::span<const std::uint32_t> prefix,
      const SamplingParams& sampling, std::uint32_t max_tokens,
      std::chrono::milliseconds timeout) = 0;
  // Returns at once; nothing is sent before the first item is asked for.
  virtual DecodeStreamPtr decode_stream_events(const ModelHandle& handle,
                                               std::span<const std::uint32_t> prefix,
                                               const SamplingParams& sampling,
                                               std::uint32_t max_tokens,
                                               std::chrono::milliseconds timeout) = 0;
  virtual RuntimeMetrics metrics() const = 0;
  // Blocks the calling thread until the request is done.
  virtual RuntimeResult<void> cancel(TaskId task) = 0;
  virtual boost::asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> propose(
      const ModelHandle& handle, std::span<const std::uint32_t> prefix, std::uint32_t n) = 0;
};

}  // namespace corvane_runtime
