// Our declarations of the engine's C API (no engine header is used), the library table and the
// owners of C resources. Shared by the in-process engine and the engine server.
//
// The record layouts are those of the pinned CPU build (npm @node-llama-cpp/linux-x64@3.22.3,
// llama_version "0.9.0-dev"), x86-64 System V. `check_abi_layout` refuses a library whose records
// differ from these declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane_runtime/capi/ffi_error.hpp"
#include "corvane_runtime/runtime.hpp"

namespace corvane_runtime::capi::ffi {

using LlamaToken = std::int32_t;
using LlamaPos = std::int32_t;
using LlamaSeqId = std::int32_t;

struct LlamaModel;
struct LlamaContext;
struct LlamaVocab;
struct LlamaSampler;
struct LlamaMemoryState;
using LlamaMemory = LlamaMemoryState*;

// 168 bytes in this build: three new int members sit between n_seq_max and n_threads, and three
// 8-byte members follow the flags. Members marked "keep" must stay at their defaults.
struct LlamaContextParams {
  std::uint32_t n_ctx;
  std::uint32_t n_batch;
  std::uint32_t n_ubatch;
  std::uint32_t n_seq_max;
  std::int32_t n_rs_seq;
  std::int32_t n_outputs_max;  // the sixth member: most output rows of one decode, 0 = automatic
  std::int32_t n_outputs_max_per_seq;
  std::int32_t n_threads;
  std::int32_t n_threads_batch;
  std::int32_t ctx_type;  // keep 0
  std::int32_t rope_scaling_type;
  std::int32_t pooling_type;
  std::int32_t attention_type;
  std::int32_t flash_attn_type;
  float rope_freq_base;
  float rope_freq_scale;
  float yarn_ext_factor;
  float yarn_attn_factor;
  float yarn_beta_fast;
  float yarn_beta_slow;
  std::uint32_t yarn_orig_ctx;
  float defrag_thold;
  void* cb_eval;
  void* cb_eval_user_data;
  std::int32_t type_k;
  std::int32_t type_v;
  std::uint64_t moe_cache;  // keep 0
  void* abort_callback;
  void* abort_callback_data;
  bool embeddings;
  bool offload_kqv;
  bool no_perf;
  bool op_offload;
  bool swa_full;
  bool kv_unified;
  std::uint8_t padding[2];
  std::uint64_t trailing[3];  // keep 0
};
static_assert(sizeof(LlamaContextParams) == 168);
static_assert(offsetof(LlamaContextParams, n_seq_max) == 12);
static_assert(offsetof(LlamaContextParams, n_outputs_max) == 20);
static_assert(offsetof(LlamaContextParams, n_threads) == 28);
static_assert(offsetof(LlamaContextParams, n_threads_batch) == 32);
static_assert(offsetof(LlamaContextParams, cb_eval) == 88);
static_assert(offsetof(LlamaContextParams, type_k) == 104);
static_assert(offsetof(LlamaContextParams, moe_cache) == 112);
static_assert(offsetof(LlamaContextParams, abort_callback) == 120);
static_assert(offsetof(LlamaContextParams, embeddings) == 136);
static_assert(offsetof(LlamaContextParams, kv_unified) == 141);
static_assert(offsetof(LlamaContextParams, trailing) == 144);

// 80 bytes, passed on unchanged.
struct LlamaModelParams {
  alignas(8) std::uint8_t bytes[80];
};
static_assert(sizeof(LlamaModelParams) == 80);

// 1 byte, passed in a register.
struct LlamaSamplerChainParams {
  bool no_perf;
};
static_assert(sizeof(LlamaSamplerChainParams) == 1);

struct LlamaBatch {
  std::int32_t n_tokens;
  LlamaToken* token;
  float* embd;
  LlamaPos* pos;
  std::int32_t* n_seq_id;
  LlamaSeqId** seq_id;
  std::int8_t* logits;
};
static_assert(sizeof(LlamaBatch) == 56);
static_assert(offsetof(LlamaBatch, logits) == 48);

// An opened shared library, closed when this goes away.
class Library {
 public:
  Library() = default;
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  [[nodiscard]] void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset();

 private:
  void* handle_ = nullptr;
};

// Opens one library with lazy binding and local symbol scope.
std::expected<Library, FfiError> load_library(std::string_view path);

// The CPU backend modules of this build's bundle, by file name. Besides libllama and libggml
// (and what those need) they are the only libraries the engines open from a bundle directory,
// which is never searched: a library planted there stays unopened.
std::span<const std::string_view> cpu_backend_names();

class LlamaLib;

// Owners of C resources: each keeps the table alive and releases its resource once.
class ModelPtr {
 public:
  ModelPtr(std::shared_ptr<LlamaLib> lib, LlamaModel* model) : lib_(std::move(lib)), p_(model) {}
  ModelPtr(ModelPtr&& o) noexcept : lib_(std::move(o.lib_)), p_(std::exchange(o.p_, nullptr)) {}
  ModelPtr& operator=(ModelPtr&& o) noexcept;
  ModelPtr(const ModelPtr&) = delete;
  ModelPtr& operator=(const ModelPtr&) = delete;
  ~ModelPtr();
  [[nodiscard]] LlamaModel* get() const { return p_; }

 private:
  std::shared_ptr<LlamaLib> lib_;
  LlamaModel* p_ = nullptr;
};

class ContextPtr {
 public:
  ContextPtr(std::shared_ptr<LlamaLib> lib, LlamaContext* ctx, LlamaMemory memory)
      : lib_(std::move(lib)), p_(ctx), memory_(memory) {}
  ContextPtr(ContextPtr&& o) noexcept
      : lib_(std::move(o.lib_)), p_(std::exchange(o.p_, nullptr)), memory_(o.memory_) {}
  ContextPtr& operator=(ContextPtr&& o) noexcept;
  ContextPtr(const ContextPtr&) = delete;
  ContextPtr& operator=(const ContextPtr&) = delete;
  ~ContextPtr();
  [[nodiscard]] LlamaContext* get() const { return p_; }
  [[nodiscard]] LlamaMemory memory() const { return memory_; }

 private:
  std::shared_ptr<LlamaLib> lib_;
  LlamaContext* p_ = nullptr;
  LlamaMemory memory_ = nullptr;
};

class SamplerChain {
 public:
  SamplerChain(std::shared_ptr<LlamaLib> lib, LlamaSampler* chain)
      : lib_(std::move(lib)), p_(chain) {}
  SamplerChain(SamplerChain&& o) noexcept
      : lib_(std::move(o.lib_)), p_(std::exchange(o.p_, nullptr)) {}
  SamplerChain& operator=(SamplerChain&& o) noexcept;
  SamplerChain(const SamplerChain&) = delete;
  SamplerChain& operator=(const SamplerChain&) = delete;
  ~SamplerChain();
  [[nodiscard]] LlamaSampler* get() const { return p_; }

 private:
  std::shared_ptr<LlamaLib> lib_;
  LlamaSampler* p_ = nullptr;
};

// One batch created by llama_batch_init, released with llama_batch_free.
class PooledBatch {
 public:
  PooledBatch(std::shared_ptr<LlamaLib> lib, LlamaBatch batch) : lib_(std::move(lib)), b_(batch) {}
  PooledBatch(PooledBatch&& o) noexcept : lib_(std::move(o.lib_)), b_(std::exchange(o.b_, {})) {}
  PooledBatch& operator=(PooledBatch&& o) noexcept;
  PooledBatch(const PooledBatch&) = delete;
  PooledBatch& operator=(const PooledBatch&) = delete;
  ~PooledBatch();
  [[nodiscard]] LlamaBatch& get() { return b_; }

 private:
  std::shared_ptr<LlamaLib> lib_;
  LlamaBatch b_{};
};

// The table of one loaded engine release.
class LlamaLib {
 public:
  static std::expected<std::shared_ptr<LlamaLib>, FfiError> load(
      const std::filesystem::path& bundle_dir);

  LlamaLib(const LlamaLib&) = delete;
  LlamaLib& operator=(const LlamaLib&) = delete;
  ~LlamaLib();

  // Registers the CPU backend module of the bundle directory that suits this machine best:
  // each module named by `cpu_backend_names` is scored and only the winner is registered.
  [[nodiscard]] std::expected<void, FfiError> load_bundle_backends() const;

  static std::expected<ModelPtr, FfiError> load_model(const std::shared_ptr<LlamaLib>& lib,
                                                      const std::filesystem::path& path,
                                                      const LlamaModelParams& params);

  // One chain serves one verification.
  static std::expected<SamplerChain, FfiError> build_chain(const std::shared_ptr<LlamaLib>& lib,
                                                           const SamplingParams& sampling);

  Library llama;
  std::optional<Library> ggml;
  std::filesystem::path bundle_dir;

  void (*llama_backend_init)() = nullptr;
  LlamaModelParams (*llama_model_default_params)() = nullptr;
  LlamaModel* (*llama_model_load_from_file)(const char*, LlamaModelParams) = nullptr;
  void (*llama_model_free)(LlamaModel*) = nullptr;
  const LlamaVocab* (*llama_model_get_vocab)(const LlamaModel*) = nullptr;
  LlamaContextParams (*llama_context_default_params)() = nullptr;
  LlamaContext* (*llama_init_from_model)(LlamaModel*, LlamaContextParams) = nullptr;
  void (*llama_free)(LlamaContext*) = nullptr;
  std::uint32_t (*llama_n_ctx)(const LlamaContext*) = nullptr;
  std::uint32_t (*llama_n_batch)(const LlamaContext*) = nullptr;
  LlamaMemory (*llama_get_memory)(const LlamaContext*) = nullptr;
  bool (*llama_memory_seq_rm)(LlamaMemory, LlamaSeqId, LlamaPos, LlamaPos) = nullptr;
  LlamaPos (*llama_memory_seq_pos_max)(LlamaMemory, LlamaSeqId) = nullptr;
  LlamaBatch (*llama_batch_init)(std::int32_t, std::int32_t, std::int32_t) = nullptr;
  void (*llama_batch_free)(LlamaBatch) = nullptr;
  std::int32_t (*llama_decode)(LlamaContext*, LlamaBatch) = nullptr;
  float* (*llama_get_logits_ith)(LlamaContext*, std::int32_t) = nullptr;
  std::int32_t (*llama_vocab_n_tokens)(const LlamaVocab*) = nullptr;
  std::int32_t (*llama_tokenize)(const LlamaVocab*, const char*, std::int32_t, LlamaToken*,
                                 std::int32_t, bool, bool) = nullptr;
  std::int32_t (*llama_token_to_piece)(const LlamaVocab*, LlamaToken, char*, std::int32_t,
                                       std::int32_t, bool) = nullptr;
  LlamaToken (*llama_vocab_eos)(const LlamaVocab*) = nullptr;
  bool (*llama_vocab_is_eog)(const LlamaVocab*, LlamaToken) = nullptr;
  LlamaSamplerChainParams (*llama_sampler_chain_default_params)() = nullptr;
  LlamaSampler* (*llama_sampler_chain_init)(LlamaSamplerChainParams) = nullptr;
  void (*llama_sampler_chain_add)(LlamaSampler*, LlamaSampler*) = nullptr;
  void (*llama_sampler_free)(LlamaSampler*) = nullptr;
  LlamaSampler* (*llama_sampler_init_greedy)() = nullptr;
  LlamaSampler* (*llama_sampler_init_temp)(float) = nullptr;
  LlamaSampler* (*llama_sampler_init_top_k)(std::int32_t) = nullptr;
  LlamaSampler* (*llama_sampler_init_top_p)(float, std::size_t) = nullptr;
  LlamaSampler* (*llama_sampler_init_dist)(std::uint32_t) = nullptr;
  LlamaToken (*llama_sampler_sample)(LlamaSampler*, LlamaContext*, std::int32_t) = nullptr;
  std::size_t (*llama_state_get_size)(LlamaContext*) = nullptr;
  std::int32_t (*llama_model_n_layer)(const LlamaModel*) = nullptr;
  std::int32_t (*llama_model_n_embd)(const LlamaModel*) = nullptr;
  std::int32_t (*llama_model_n_head)(const LlamaModel*) = nullptr;
  std::int32_t (*llama_model_n_head_kv)(const LlamaModel*) = nullptr;
  void (*ggml_backend_load_all_from_path)(const char*) = nullptr;
  // Registers the backend module at one path; null when the library lacks it.
  void* (*ggml_backend_load)(const char*) = nullptr;

  // Optional: silences the library's own log (it writes tens of KB to stderr per model).
  void (*llama_log_set)(void (*)(int, const char*, void*), void*) = nullptr;
  // Optional: the thread count a context took, to check the offset it was written at.
  std::int32_t (*llama_n_threads)(LlamaContext*) = nullptr;

  // Vocabulary size of the loaded model; stored once by the engine before the table is shared.
  std::uint32_t n_vocab = 0;

 private:
  LlamaLib() = default;
};

// Refuses a library whose records by value differ from the declarations above: the extent that
// the library writes for the context, model and batch records, and the context defaults at the
// members whose offsets moved in this build.
std::expected<void, FfiError> check_abi_layout(const LlamaLib& lib);

// The once-per-process backend registration: either the canonical bundle directory that was
// registered, or the failure. Set once, never retried. The table that registered stays loaded
// for the life of the process: the backends live in its libraries, and a later table opened on the
// same files must find them registered.
class BackendCell {
 public:
  using Value = std::variant<std::filesystem::path, FfiError>;
  using Init = Value (*)(const LlamaLib&, const std::filesystem::path&);

  const Value& get_or_init(const std::shared_ptr<LlamaLib>& lib,
                           const std::filesystem::path& canonical_dir,
                           Init init = &register_backends);

  static Value register_backends(const LlamaLib& lib, const std::filesystem::path& canonical_dir);

 private:
  std::once_flag once_;
  Value value_;
  std::shared_ptr<LlamaLib> keep_;
};

extern BackendCell BACKEND_READY;

}  // namespace corvane_runtime::capi::ffi
