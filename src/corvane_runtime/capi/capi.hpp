// The in-process engine: one GGUF model on the engine's C API, handles with their own KV memory,
// prefix sync with reuse and rollback, and batched verification of drafted tokens.
//
// `load`, `prefill` and `verify_drafts` are awaitable: their C-API work runs on the blocking pool,
// so a run-time thread never waits on a batched decode. Only construction blocks (run it as a
// blocking job). Steps on one handle are serialised by the handle's lock; steps on different
// handles run in parallel.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_runtime/capi/ffi.hpp"
#include "corvane_runtime/runtime.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_runtime::capi {

struct CapiConfig {
  std::filesystem::path bundle_dir;
  std::filesystem::path model_path;
  std::uint32_t n_ctx = 4096;
  std::optional<std::uint32_t> n_threads;
  std::uint32_t verify_window_max = 32;  // stored clamped to 1..=32
  std::optional<std::uint64_t> max_handle_tokens;
  std::optional<std::uint64_t> kv_budget_bytes;
  bool prefill_last_logits = true;
  bool warmup = true;
};

struct VerifyOutcome {
  std::vector<std::uint32_t> accepted;
  std::optional<std::uint32_t> next_token;
  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};

enum class LogitsMode { NoRows, LastRow, AllRows };

// Bytes of K and V one handle keeps at n_ctx positions (f32 estimate); 0 for a shape that makes
// no sense. Fewer than one KV head counts as one.
std::uint64_t kv_bytes_estimate(std::int32_t n_layer, std::int32_t n_head, std::int32_t n_head_kv,
                                std::int32_t n_embd, std::uint32_t n_ctx);

struct HandleState {
  std::string profile_id;
  std::vector<std::uint32_t> tokens;
  bool logits_valid = false;
  std::int32_t logits_pos = 0;
  ffi::ContextPtr context;
  ffi::PooledBatch batch;
  std::int32_t batch_capacity = 0;
};

// A handle's state behind its lock. A step that ends abnormally marks it poisoned.
struct HandleSlot {
  explicit HandleSlot(HandleState s) : state(std::move(s)) {}
  std::mutex lock;
  bool poisoned = false;
  HandleState state;
};

struct Shared {
  std::shared_mutex metrics_lock;
  RuntimeMetrics metrics;
  std::atomic<std::uint64_t> next_handle{1};
  std::mutex handles_lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<HandleSlot>> handles;
  std::atomic<std::uint64_t> committed_kv_bytes{0};
};

class EngineInner {
 public:
  std::optional<std::uint64_t> kv_budget_bytes;
  std::optional<std::uint32_t> n_threads;
  std::shared_ptr<ffi::LlamaLib> lib;
  ffi::ModelPtr model;
  std::shared_ptr<Shared> shared;
  const ffi::LlamaVocab* vocab = nullptr;
  std::uint64_t max_handle_tokens = 0;
  std::uint64_t kv_bytes_per_handle = 0;
  std::uint32_t n_ctx = 0;
  std::uint32_t verify_window_max = 1;
  bool prefill_last_logits = true;

  EngineInner(std::shared_ptr<ffi::LlamaLib> l, ffi::ModelPtr m)
      : lib(std::move(l)), model(std::move(m)), shared(std::make_shared<Shared>()) {}

  // The one batched decode step; the caller appends the tokens to `tokens` on success.
  std::expected<void, RuntimeError> decode_into(HandleState& state,
                                                std::span<const std::uint32_t> tokens,
                                                LogitsMode mode) const;
  std::expected<void, RuntimeError> sync(HandleState& state, std::span<const std::uint32_t> tokens,
                                         bool need_last_logits) const;
  std::expected<VerifyOutcome, RuntimeError> verify_locked(HandleState& state,
                                                           std::span<const std::uint32_t> prefix,
                                                           std::span<const std::uint32_t> drafts,
                                                           const SamplingParams& sampling) const;
  void record_decode(std::uint64_t tokens, std::chrono::nanoseconds elapsed) const;
};

class Engine {
 public:
  std::shared_ptr<EngineInner> inner;

  [[nodiscard]] std::expected<std::shared_ptr<HandleSlot>, RuntimeError> context(
      const ModelHandle& handle) const;

  // Runs `step` on the blocking pool with the handle's lock held and awaits it; an exception
  // escaping the step poisons the handle. The job keeps the engine and the handle alive, so a
  // caller that stops waiting leaves it to finish on its own.
  template <class Step>
  auto with_handle(std::shared_ptr<HandleSlot> slot, Step step) const
      -> boost::asio::awaitable<decltype(step(std::declval<const EngineInner&>(),
                                              std::declval<HandleState&>()))> {
    using Result = decltype(step(std::declval<const EngineInner&>(), std::declval<HandleState&>()));
    // Named first: g++ 12 destroys a capturing lambda made inside a co_await twice.
    auto job = [inner = inner, slot = std::move(slot), step = std::move(step)]() mutable -> Result {
      return run_locked(*inner, *slot, step);
    };
    try {
      co_return co_await platform::async::blocking(std::move(job));
    } catch (const std::exception& e) {
      co_return std::unexpected(
          RuntimeError::make<RuntimeError::Kind::Http>(task_failed_text(e.what())));
    }
  }

 private:
  template <class Step>
  static auto run_locked(const EngineInner& inner, HandleSlot& slot, Step& step)
      -> decltype(step(inner, slot.state)) {
    std::lock_guard guard(slot.lock);
    if (slot.poisoned) {
      return std::unexpected(
          RuntimeError::make<RuntimeError::Kind::Http>(std::string(poisoned_text())));
    }
    try {
      return step(inner, slot.state);
    } catch (const std::exception& e) {
      slot.poisoned = true;
      return std::unexpected(
          RuntimeError::make<RuntimeError::Kind::Http>(task_failed_text(e.what())));
    }
  }
  static std::string_view poisoned_text();
  static std::string task_failed_text(std::string_view reason);
};

class LlamaCppCapi {
 public:
  // Loads the libraries and the model: blocks, so callers run it as a blocking job.
  static std::expected<LlamaCppCapi, RuntimeError> create(CapiConfig config);

  // Each operation works on the engine it was started on, even when this object is moved or
  // dropped before it completes.

  // Opens a handle: a context with its KV memory, a pooled batch and the warm-up decode.
  boost::asio::awaitable<std::expected<ModelHandle, RuntimeError>> load(
      std::string profile_id) const;
  // Makes the handle's KV memory hold exactly `tokens`.
  boost::asio::awaitable<std::expected<KvCommitment, RuntimeError>> prefill(
      ModelHandle handle, std::vector<std::uint32_t> tokens) const;
  boost::asio::awaitable<std::expected<VerifyOutcome, RuntimeError>> verify_drafts(
      ModelHandle handle, std::vector<std::uint32_t> prefix, std::vector<std::uint32_t> drafts,
      SamplingParams sampling) const;
  // Closes a handle: its context, KV memory and batch are freed and its budget share returned.
  // Makes no decode; a step still running on the handle finishes first and frees it.
  std::expected<void, RuntimeError> release(const ModelHandle& handle);

  void record_decode(std::uint64_t tokens, std::chrono::nanoseconds elapsed) const {
    engine_.inner->record_decode(tokens, elapsed);
  }
  [[nodiscard]] RuntimeMetrics metrics() const;
  [[nodiscard]] const CapiConfig& config() const { return config_; }
  [[nodiscard]] const Engine& engine() const { return engine_; }
  [[nodiscard]] std::size_t open_handles() const;

 private:
  LlamaCppCapi(CapiConfig config, Engine engine)
      : config_(std::move(config)), engine_(std::move(engine)) {}

  CapiConfig config_;
  Engine engine_;
};

// Releases its handle when it goes away, so an ended session gives its KV memory back. The engine
// must outlive it and stay where it is.
class ScopedHandle {
 public:
  ScopedHandle(LlamaCppCapi& engine, ModelHandle handle)
      : engine_(&engine), handle_(std::move(handle)) {}
  ScopedHandle(ScopedHandle&& o) noexcept
      : engine_(std::exchange(o.engine_, nullptr)), handle_(std::move(o.handle_)) {}
  ScopedHandle& operator=(ScopedHandle&&) = delete;
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (engine_ != nullptr) {
      (void)engine_->release(handle_);
    }
  }
  [[nodiscard]] const ModelHandle& get() const { return handle_; }

 private:
  LlamaCppCapi* engine_;
  ModelHandle handle_;
};

}  // namespace corvane_runtime::capi
