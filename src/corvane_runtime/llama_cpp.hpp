// The engine interface over one running engine server, driven over loopback HTTP.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "corvane_runtime/inference.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/http/error.hpp"

namespace platform::http {
// This header holds the client only through a shared_ptr, so the name is enough here. Code that
// calls the client needs its full definition.
class Client;
}  // namespace platform::http

namespace corvane_runtime {

using TokenVocab = corvane_types::gguf::TokenVocab;

struct PinnedDescriptor {
  std::string version;
  std::string build_hash;
};

struct LlamaCppConfig {
  std::string base_url;
  std::string api_key;
  std::optional<PinnedDescriptor> pinned_descriptor;
  // One minute, unless the caller sets another value.
  std::chrono::milliseconds request_timeout{60000};
  // Null until the caller supplies one. The pointee is const, so holders of this pointer can share
  // it without changing it for each other.
  std::shared_ptr<const TokenVocab> vocab;
  // The sense is negative: the default false leaves prompt caching enabled.
  bool disable_cache_prompt = false;
};

// What the adapter shares with its running streams.
struct AdapterShared {
  // Guards rates. It is mutable so that a reader holding a const AdapterShared can still lock it,
  // and a shared_mutex lets several readers in at once.
  mutable std::shared_mutex rates_lock;
  RuntimeMetrics rates;
  // Atomic, so handing out a number needs no lock. Counting starts at 1, which leaves 0 out of the
  // sequence until the counter wraps.
  std::atomic<std::uint64_t> next_handle{1};
};

// One generated token as the engine names it.
struct LogprobEntry {
  std::optional<std::uint32_t> id;
  // Raw bytes rather than text, because one token can end partway through a UTF-8 character.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Helpers shared by the plain requests and the streams.
boost::json::object sampling_body(const SamplingParams& params);
// There are three outcomes to tell apart: an error, success with no id, and success with an id.
// Callers must test both layers before using the number.
RuntimeResult<std::optional<std::uint32_t>> exact_token_id(const TokenVocab& vocab,
                                                           const LogprobEntry& entry);
std::string extract_error_code(std::string_view body);
RuntimeError http_client_error(const platform::http::HttpError& error,
                               std::chrono::steady_clock::time_point start);
void record_decode_rate(AdapterShared& shared, std::uint64_t tokens,
                        std::chrono::steady_clock::duration elapsed);
// The time is a plain count of milliseconds, so 1500.0 means one and a half seconds, while
// record_decode_rate takes a typed duration.
void record_prefill_rate(AdapterShared& shared, std::uint64_t tokens, double ms);
// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// The constructor is private, so instances come from make, which can report a failed setup as a
// RuntimeResult.
class LlamaCppAdapter final : public InferenceRuntime {
 public:
  static RuntimeResult<std::shared_ptr<LlamaCppAdapter>> make(LlamaCppConfig config);
  ~LlamaCppAdapter() override;

  RuntimeDescriptor id() const override;
  boost::asio::awaitable<RuntimeResult<ModelHandle>> load(std::string_view profile_id) override;
  boost::asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> tokenize(
      std::string_view text) override;
  boost::asio::awaitable<RuntimeResult<std::string>> detokenize(
      std::span<const std::uint32_t> ids) override;
  // The handle and the span do not own what they refer to, so the caller must keep both alive
  // until the awaited call has finished.
  boost::asio::awaitable<RuntimeResult<KvCommitment>> prefill(
      const ModelHandle& handle, std::span<const std::uint32_t> tokens) override;
  boost::asio::awaitable<RuntimeResult<std::uint32_t>> decode_step(
      const ModelHandle& handle, std::span<const std::uint32_t> prefix,
      const SamplingParams& sampling) override;
  boost::asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> decode_stream(
      const ModelHandle& handle, std::span<const std::uint32_t> prefix,
      const SamplingParams& sampling, std::uint32_t max_tokens,
      std::chrono::milliseconds timeout) override;
  // Returns the stream object directly instead of an awaitable, unlike decode_stream, which
  // delivers the tokens as one vector.
  DecodeStreamPtr decode_stream_events(const ModelHandle& handle,
                                       std::span<const std::uint32_t> prefix,
                                       const SamplingParams& sampling, std::uint32_t max_tokens,
                                       std::chrono::milliseconds timeout) override;
  RuntimeMetrics metrics() const override;
  RuntimeResult<void> cancel(TaskId task) override;
  boost::asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> propose(
      const ModelHandle& handle, std::span<const std::uint32_t> prefix, std::uint32_t n) override;

  // The reference points into the adapter and is valid only as long as the adapter is. The struct
  // it exposes includes api_key.
  const LlamaCppConfig& config() const { return config_; }

  struct Replies;

 private:
  LlamaCppAdapter(LlamaCppConfig config, std::shared_ptr<platform::http::Client> client);
  std::string url(std::string_view path) const;
  template <class T>
  boost::asio::awaitable<RuntimeResult<T>> post_json(std::string_view path,
                                                     const boost::json::object& body,
                                                     std::chrono::milliseconds timeout);
  template <class T>
  boost::asio::awaitable<RuntimeResult<T>> get_json(std::string_view path);

  LlamaCppConfig config_;
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<AdapterShared> shared_;
};

}  // namespace corvane_runtime
