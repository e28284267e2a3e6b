// The in-process engine: one GGUF model on the engine's C API, handles with their own KV memory,
// prefix sync with reuse and rollback, and batched verification of drafted tokens.
//
// Every call blocks on C-API work; callers run them on the blocking pool. Calls on one handle are
// serialised by the handle's lock; calls on different handles run in parallel.
#pragma once

#include <atomic>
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

  // Runs `step` with the handle's lock held; an exception escaping it poisons the handle.
  template <class Step>
  auto with_handle(const std::shared_ptr<HandleSlot>& slot, Step&& step) const
      -> decltype(step(std::declval<const EngineInner&>(), std::declval<HandleState&>())) {
    std::lock_guard guard(slot->lock);
    if (slot->poisoned) {
      return std::unexpected(RuntimeError::http(std::string(poisoned_text())));
    }
    try {
      return step(*inner, slot->state);
    } catch (const std::exception& e) {
      slot->poisoned = true;
      return std::unexpected(RuntimeError::http(task_failed_text(e.what())));
    }
  }

 private:
  static std::string_view poisoned_text();
  static std::string task_failed_text(std::string_view reason);
};

class LlamaCppCapi {
 public:
  static std::expected<LlamaCppCapi, RuntimeError> create(CapiConfig config);

  // Opens a handle: a context with its KV memory, a pooled batch and the warm-up decode.
  std::expected<ModelHandle, RuntimeError> load(std::string_view profile_id);
  // Makes the handle's KV memory hold exactly `tokens`.
  std::expected<KvCommitment, RuntimeError> prefill(const ModelHandle& handle,
                                                    std::span<const std::uint32_t> tokens);
  std::expected<VerifyOutcome, RuntimeError> verify_drafts(const ModelHandle& handle,
                                                           std::span<const std::uint32_t> prefix,
                                                           std::span<const std::uint32_t> drafts,
                                                           const SamplingParams& sampling);
  // Closes a handle: its context, KV memory and batch are freed and its budget share returned.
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
  std::expected<HandleState, RuntimeError> open_handle(const std::string& profile_id) const;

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
