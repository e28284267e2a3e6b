/*
 * Opens the bundle's libllama and libggml at run time, fills a table of function pointers from
 * them, and wraps the library's raw objects in owners that free them through the same table.
 * LlamaLib::load builds the shared table, and check_abi_layout tests whether the records declared
 * here match what the library really writes. BackendCell registers one CPU backend per process
 * before llama_backend_init runs, after which load_model and build_chain create the objects used
 * for decoding. The owners hold a shared pointer to the table, so the libraries stay open for as
 * long as an object still has to be freed. Failures come back as FfiError values.
 */
#include "corvane_runtime/capi/ffi.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "corvane_runtime/capi/texts.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_runtime::capi::ffi {

// Closes the handle held so far before taking the other one, and leaves the source empty so that
// each handle is closed once. Without the self-check, a self-move would close the library and keep
// nothing.
Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  reset();
}

// Clearing the handle makes a second call harmless. LlamaLib's destructor depends on that, as it
// resets its libraries by hand before their own destructors run.
void Library::reset() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

// Accepts one trailing NUL, so "a\0" opens "a". A NUL further in is refused with its offset, 1 for
// "a\0b", because dlopen would stop there and open a different path.
std::expected<Library, FfiError> load_library(std::string_view path) {
  std::string z(path);
  if (!z.empty() && z.back() == '\0') {
    z.pop_back();
  }
  if (const auto nul = z.find('\0'); nul != std::string::npos) {
    return std::unexpected(FfiError::make<FfiError::Kind::InteriorNul>(nul));
  }
  ::dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later, and
  // RTLD_LAZY puts off binding functions until their first call.
  void* h = ::dlopen(z.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) {
    const char* err = ::dlerror();
    return std::unexpected(err != nullptr ? FfiError::make<FfiError::Kind::LibraryOpen>(err)
                                          : FfiError::make<FfiError::Kind::LibraryOpenSilent>());
  }
  return Library(h);
}

namespace {

constexpr std::string_view kLlamaFile = "libllama.so";

constexpr std::string_view kCpuBackends[] = {
#include "cpu_backends.inc"
};

// The address of one export, or the loader's text (also when it gives a null address silently).
template <class Fn>
std::expected<void, std::string> resolve(const Library& lib, const char* name, Fn& out) {
  ::dlerror();
  // The error state was cleared just before, so a text found afterwards belongs to this lookup. A
  // null address counts as a failure even when the loader has nothing to say about it.
  void* sym = ::dlsym(lib.get(), name);
  if (sym == nullptr) {
    const char* err = ::dlerror();
    return std::unexpected(err != nullptr ? std::string(err)
                                          : fmt::format(texts::kNullSymbol, name));
  }
  // Written only on success. A failed lookup leaves the pointer as it was, which is why callers
  // set optional entries to null themselves.
  out = reinterpret_cast<Fn>(sym);
  return {};
}

// Given to llama_log_set so that the library's log output goes nowhere.
void drop_log(int /*level*/, const char* /*text*/, void* /*user*/) {}

}  // namespace

// Closes libllama before the ggml library it builds on, whatever the order of the members. ggml is
// absent when loading stopped early.
LlamaLib::~LlamaLib() {
  llama.reset();
  if (ggml) {
    ggml->reset();
  }
}

std::expected<std::shared_ptr<LlamaLib>, FfiError> LlamaLib::load(
    const std::filesystem::path& bundle_dir) {
  const auto joined = bundle_dir / kLlamaFile;
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a directory or a dangling link
  // is reported as not found.
  if (::stat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(FfiError::make<FfiError::Kind::LibraryNotFound>(joined.string()));
  }
  std::error_code ec;
  // The resolved path is absolute, so dlopen takes exactly this file and does not go through its
  // library search path.
  const auto canonical = std::filesystem::canonical(joined, ec);
  if (ec) {
    return std::unexpected(FfiError::make<FfiError::Kind::Canonicalize>(ec.message()));
  }
  auto llama = load_library(canonical.native());
  if (!llama) {
    return std::unexpected(FfiError::make<FfiError::Kind::PinnedLoad>(kLlamaFile, llama.error()));
  }

  std::shared_ptr<LlamaLib> lib(new LlamaLib());
  lib->llama = std::move(*llama);
  lib->bundle_dir = bundle_dir;

  // Resolved in this order; the first one missing is reported. On failure the partly built table
  // goes away and closes what it opened.
#define CORVANE_RESOLVE(name)                                                                \
  if (auto r = resolve(lib->llama, #name, lib->name); !r) {                                  \
    return std::unexpected(FfiError::make<FfiError::Kind::MissingExport>(#name, r.error())); \
  }
  // Each name serves both as the export to look up and as the table member to fill. A missing one
  // returns from load at once, so a finished table has all of these set.
  CORVANE_RESOLVE(llama_backend_init)
  CORVANE_RESOLVE(llama_model_default_params)
  CORVANE_RESOLVE(llama_model_load_from_file)
  CORVANE_RESOLVE(llama_model_free)
  CORVANE_RESOLVE(llama_model_get_vocab)
  CORVANE_RESOLVE(llama_context_default_params)
  CORVANE_RESOLVE(llama_init_from_model)
  CORVANE_RESOLVE(llama_free)
  CORVANE_RESOLVE(llama_n_ctx)
  CORVANE_RESOLVE(llama_n_batch)
  CORVANE_RESOLVE(llama_get_memory)
  CORVANE_RESOLVE(llama_memory_seq_rm)
  CORVANE_RESOLVE(llama_memory_seq_pos_max)
  CORVANE_RESOLVE(llama_batch_init)
  CORVANE_RESOLVE(llama_batch_free)
  CORVANE_RESOLVE(llama_decode)
  CORVANE_RESOLVE(llama_get_logits_ith)
  CORVANE_RESOLVE(llama_vocab_n_tokens)
  CORVANE_RESOLVE(llama_tokenize)
  CORVANE_RESOLVE(llama_token_to_piece)
  CORVANE_RESOLVE(llama_vocab_eos)
  CORVANE_RESOLVE(llama_vocab_is_eog)
  CORVANE_RESOLVE(llama_sampler_chain_default_params)
  CORVANE_RESOLVE(llama_sampler_chain_init)
  CORVANE_RESOLVE(llama_sampler_chain_add)
  CORVANE_RESOLVE(llama_sampler_free)
  CORVANE_RESOLVE(llama_sampler_init_greedy)
  CORVANE_RESOLVE(llama_sampler_init_temp)
  CORVANE_RESOLVE(llama_sampler_init_top_k)
  CORVANE_RESOLVE(llama_sampler_init_top_p)
  CORVANE_RESOLVE(llama_sampler_init_dist)
  CORVANE_RESOLVE(llama_sampler_sample)
  CORVANE_RESOLVE(llama_state_get_size)
  CORVANE_RESOLVE(llama_model_n_layer)
  CORVANE_RESOLVE(llama_model_n_embd)
  CORVANE_RESOLVE(llama_model_n_head)
  CORVANE_RESOLVE(llama_model_n_head_kv)
#undef CORVANE_RESOLVE
  if (!resolve(lib->llama, "llama_log_set", lib->llama_log_set)) {
    // Optional export: a null entry marks it as absent, and register_backends tests for that
    // before calling it.
    lib->llama_log_set = nullptr;
  }
  if (!resolve(lib->llama, "llama_n_threads", lib->llama_n_threads)) {
    lib->llama_n_threads = nullptr;
  }

  auto ggml = load_library((bundle_dir / "libggml.so").native());
  if (!ggml) {
    return std::unexpected(FfiError::make<FfiError::Kind::GgmlLoad>(ggml.error()));
  }
  lib->ggml = std::move(*ggml);
  if (auto r = resolve(*lib->ggml, "ggml_backend_load_all_from_path",
                       lib->ggml_backend_load_all_from_path);
      !r) {
    return std::unexpected(FfiError::make<FfiError::Kind::MissingGgmlExport>(r.error()));
  }
  // A missing ggml_backend_load does not fail the load here. It surfaces later, when
  // load_bundle_backends refuses with NoRegistry.
  if (!resolve(*lib->ggml, "ggml_backend_load", lib->ggml_backend_load)) {
    lib->ggml_backend_load = nullptr;
  }
  lib->n_vocab = 0;
  return lib;
}

std::span<const std::string_view> cpu_backend_names() {
  return kCpuBackends;
}

// Scores the listed variants one after another, remembers the path of the best, and has ggml load
// that one alone. Variants that are absent or export no score are passed over; an error results
// only if none scores above zero or the chosen one does not load.
std::expected<void, FfiError> LlamaLib::load_bundle_backends() const {
  if (ggml_backend_load_all_from_path == nullptr || ggml_backend_load == nullptr) {
    return std::unexpected(FfiError::make<FfiError::Kind::NoRegistry>());
  }
  const std::string& dir = bundle_dir.native();
  if (!platform::codec::utf8::is_valid(dir)) {
    return std::unexpected(FfiError::make<FfiError::Kind::BundleNotUtf8>());
  }
  // A NUL byte is valid UTF-8, so the check above lets it through and it needs its own test before
  // the path is used as a C string.
  if (const auto nul = dir.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        FfiError::make<FfiError::Kind::BundleDirNul>(fmt::format(texts::kInteriorNul, nul)));
  }
  // ggml's own loader would open every libggml-cpu-*.so it finds in the directory to score it,
  // running the constructors of files nobody pinned; the bundle's own names are scored instead.
  using Score = int (*)();
  std::string best;
  int best_score = 0;
  for (const std::string_view name : cpu_backend_names()) {
    const std::string path = (bundle_dir / name).native();
    // Opened only for scoring and closed again at the end of this round. Only the path is kept,
    // and ggml opens the winner anew.
    auto module = load_library(path);
    if (!module) {
      continue;  // a variant this bundle lacks
    }
    Score score = nullptr;
    if (!resolve(*module, "ggml_backend_score", score)) {
      continue;
    }
    // A variant must score above zero to be chosen, and a tie keeps the earlier name in the list.
    // Scores of 0, 5, 5 and 3 select the second.
    if (const int s = score(); s > best_score) {
      best_score = s;
      best = path;
    }
  }
  if (best.empty()) {
    return std::unexpected(FfiError::make<FfiError::Kind::NoCpuBackend>());
  }
  if (ggml_backend_load(best.c_str()) == nullptr) {
    return std::unexpected(FfiError::make<FfiError::Kind::CpuBackendLoad>(best));
  }
  return {};
}

std::expected<ModelPtr, FfiError> LlamaLib::load_model(const std::shared_ptr<LlamaLib>& lib,
                                                       const std::filesystem::path& path,
                                                       const LlamaModelParams& params) {
  namespace utf8 = platform::codec::utf8;
  // The path goes to the library as a C string, so bad UTF-8 and embedded NULs are refused first;
  // a NUL would silently cut the path short. The UTF-8 error carries a readable copy with the bad
  // bytes replaced.
  const std::string& p = path.native();
  if (!utf8::is_valid(p)) {
    return std::unexpected(
        FfiError::make<FfiError::Kind::ModelNotUtf8>(utf8::lossy(p, utf8::Replacement::per_byte)));
  }
  if (const auto nul = p.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        FfiError::make<FfiError::Kind::ModelPathNul>(fmt::format(texts::kInteriorNul, nul)));
  }
  LlamaModel* model = lib->llama_model_load_from_file(p.c_str(), params);
  if (model == nullptr) {
    return std::unexpected(FfiError::make<FfiError::Kind::ModelLoad>(p));
  }
  return ModelPtr(lib, model);
}

// Default sampling or a temperature of 0 gives a chain with a single greedy sampler, and a seed
// makes no difference there. Otherwise the chain applies temperature, top-k and top-p in that
// order, and the seeded draw comes last because it picks the token.
std::expected<SamplerChain, FfiError> LlamaLib::build_chain(const std::shared_ptr<LlamaLib>& lib,
                                                            const SamplingParams& sampling) {
  LlamaSampler* raw = lib->llama_sampler_chain_init(lib->llama_sampler_chain_default_params());
  if (raw == nullptr) {
    return std::unexpected(FfiError::make<FfiError::Kind::ChainInit>());
  }
  // From here on the chain owner frees the raw chain on every return path, together with the
  // samplers added to it.
  SamplerChain chain(lib, raw);
  // NaN compares unequal to everything, so a NaN temperature is never greedy.
  if (sampling.temperature == 0.0F || sampling.is_default()) {
    LlamaSampler* greedy = lib->llama_sampler_init_greedy();
    if (greedy == nullptr) {
      return std::unexpected(FfiError::make<FfiError::Kind::GreedyInit>());
    }
    lib->llama_sampler_chain_add(raw, greedy);
    return chain;
  }
  LlamaSampler* parts[4] = {
      lib->llama_sampler_init_temp(sampling.temperature),
      lib->llama_sampler_init_top_k(static_cast<std::int32_t>(sampling.top_k)),
      lib->llama_sampler_init_top_p(sampling.top_p, 1),
      lib->llama_sampler_init_dist(
          static_cast<std::uint32_t>(sampling.seed.value_or(0) & 0xFFFFFFFFU)),
  };
  bool ok = true;
  for (auto* s : parts) {
    ok = ok && s != nullptr;
  }
  if (!ok) {
    // All four samplers are created before any is added. On a failure none belongs to the chain
    // yet, so those that were created have to be freed one by one here.
    for (auto* s : parts) {
      if (s != nullptr) {
        lib->llama_sampler_free(s);
      }
    }
    return std::unexpected(FfiError::make<FfiError::Kind::SamplerAlloc>());
  }
  for (auto* s : parts) {
    lib->llama_sampler_chain_add(raw, s);
  }
  return chain;
}

namespace {

#if defined(__x86_64__) && defined(__linux__)
// A record above 16 bytes comes back through a hidden pointer, so calling the export as a function
// that takes the output address shows how many bytes the library really writes: fill twice with
// different bytes and find the last byte both calls set.
template <class Fn>
std::size_t written_extent(Fn fn) {
  using Probe = void* (*)(void*);
  auto probe = reinterpret_cast<Probe>(reinterpret_cast<void (*)()>(fn));
  constexpr std::size_t kCap = 1024;
  // The two fill patterns differ in every bit, so a byte the library leaves alone can never look
  // equal in both buffers. The buffers are much larger than the records, which leaves room for a
  // library whose record has grown.
  std::vector<std::uint8_t> a(kCap, 0xAA);
  std::vector<std::uint8_t> b(kCap, 0x55);
  probe(a.data());
  probe(b.data());
  std::size_t extent = 0;
  // Scans to the end and does not stop at the first difference, since padding inside a record may
  // stay unwritten. If the last equal byte is at index 71, the extent is 72.
  for (std::size_t i = 0; i < kCap; ++i) {
    if (a[i] == b[i]) {
      extent = i + 1;
    }
  }
  return extent;
}
#endif

}  // namespace

std::expected<void, FfiError> check_abi_layout(const LlamaLib& lib) {
#if defined(__x86_64__) && defined(__linux__)
  if (const auto n = written_extent(lib.llama_context_default_params);
      n != sizeof(LlamaContextParams)) {
    return std::unexpected(FfiError::make<FfiError::Kind::LayoutSize>(texts::kRecordContext, n,
                                                                      sizeof(LlamaContextParams)));
  }
  // Up to 7 bytes may be missing at the end, because trailing padding need not be written. For a
  // declared size of 72, extents from 65 to 72 pass, while 64 and 73 are refused.
  if (const auto n = written_extent(lib.llama_model_default_params);
      n > sizeof(LlamaModelParams) || n + 8 <= sizeof(LlamaModelParams)) {
    return std::unexpected(FfiError::make<FfiError::Kind::LayoutSize>(texts::kRecordModel, n,
                                                                      sizeof(LlamaModelParams)));
  }
  {
    // The batch probe allocates; a batch of the declared layout is returned with llama_batch_free.
    using Probe = void* (*)(void*, std::int32_t, std::int32_t, std::int32_t);
    auto probe = reinterpret_cast<Probe>(reinterpret_cast<void (*)()>(lib.llama_batch_init));
    std::vector<std::uint8_t> a(1024, 0xAA);
    std::vector<std::uint8_t> b(1024, 0x55);
    probe(a.data(), 1, 0, 1);
    probe(b.data(), 1, 0, 1);
    std::size_t n = 0;
    // The two batches hold different heap addresses, so their pointers differ in the low bytes.
    // The top bytes of user-space addresses are zero in both, so the last byte of the final
    // pointer still matches and marks the end.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) n = i + 1;
    }
    if (n != sizeof(LlamaBatch)) {
      return std::unexpected(
          FfiError::make<FfiError::Kind::LayoutSize>(texts::kRecordBatch, n, sizeof(LlamaBatch)));
    }
    for (auto* buf : {&a, &b}) {
      LlamaBatch batch;
      // The sizes were found equal above, so the copy yields a complete batch whose arrays can be
      // given back to the library.
      std::memcpy(&batch, buf->data(), sizeof batch);
      lib.llama_batch_free(batch);
    }
  }
#endif
  // Equal sizes do not prove equal field order, so the defaults are also tested for plausible
  // values. A shifted field would likely break one of these ranges. This part runs on every
  // platform, unlike the size probes.
  const LlamaContextParams d = lib.llama_context_default_params();
  const bool ok = d.n_seq_max == 1 && d.n_ubatch != 0 && d.n_ubatch <= d.n_batch &&
                  d.n_threads > 0 && d.n_threads <= 4096 && d.n_threads == d.n_threads_batch &&
                  d.ctx_type == 0 && d.moe_cache == 0 && d.flash_attn_type >= -1 &&
                  d.flash_attn_type <= 1 && d.trailing[0] == 0 && d.trailing[1] == 0 &&
                  d.trailing[2] == 0;
  if (!ok) {
    return std::unexpected(FfiError::make<FfiError::Kind::LayoutDefaults>(
        d.n_ctx, d.n_batch, d.n_ubatch, d.n_seq_max, d.n_threads, d.n_threads_batch));
  }
  return {};
}

// The old model is freed before lib_ is replaced, since dropping the last reference to the old
// table would close the library whose function is needed for it.
ModelPtr& ModelPtr::operator=(ModelPtr&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) lib_->llama_model_free(p_);
    lib_ = std::move(o.lib_);
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}
// The body runs before lib_ is destroyed, so the library is still open during the call. A
// moved-from owner holds null and frees nothing.
ModelPtr::~ModelPtr() {
  if (p_ != nullptr) lib_->llama_model_free(p_);
}

ContextPtr& ContextPtr::operator=(ContextPtr&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) lib_->llama_free(p_);
    lib_ = std::move(o.lib_);
    p_ = std::exchange(o.p_, nullptr);
    // The memory handle belongs to the context and is not freed separately, so a plain copy is
    // enough.
    memory_ = o.memory_;
  }
  return *this;
}
ContextPtr::~ContextPtr() {
  if (p_ != nullptr) lib_->llama_free(p_);
}

SamplerChain& SamplerChain::operator=(SamplerChain&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) lib_->llama_sampler_free(p_);
    lib_ = std::move(o.lib_);
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}
SamplerChain::~SamplerChain() {
  if (p_ != nullptr) lib_->llama_sampler_free(p_);
}

// A non-null token array marks a batch as owned. Exchanging the source with an empty batch clears
// that mark, so the arrays are freed only once.
PooledBatch& PooledBatch::operator=(PooledBatch&& o) noexcept {
  if (this != &o) {
    if (lib_ && b_.token != nullptr) lib_->llama_batch_free(b_);
    lib_ = std::move(o.lib_);
    b_ = std::exchange(o.b_, {});
  }
  return *this;
}
PooledBatch::~PooledBatch() {
  if (lib_ && b_.token != nullptr) lib_->llama_batch_free(b_);
}

// The first caller's library and directory decide the result, and callers arriving meanwhile wait
// for it. Later arguments are ignored and an error is kept like a success, so callers must compare
// the returned directory with their own.
const BackendCell::Value& BackendCell::get_or_init(const std::shared_ptr<LlamaLib>& lib,
                                                   const std::filesystem::path& canonical_dir,
                                                   Init init) {
  std::call_once(once_, [&] {
    value_ = init(*lib, canonical_dir);
    // Keeps the libraries open after the engine that registered them is gone, because the
    // registered backend and the log callback setting live inside them.
    keep_ = lib;
  });
  return value_;
}

// Returns the directory that was registered, or the error that prevented it. Logging is silenced
// first so that loading the backend prints nothing, and on an error llama_backend_init is not
// called at all.
BackendCell::Value BackendCell::register_backends(const LlamaLib& lib,
                                                  const std::filesystem::path& canonical_dir) {
  if (lib.llama_log_set != nullptr) {
    lib.llama_log_set(&drop_log, nullptr);
  }
  // The bundle's backend is registered first: llama_backend_init finding none registered would
  // load every backend module of the executable's directory and the working directory.
  if (auto r = lib.load_bundle_backends(); !r) {
    return FfiError::make<FfiError::Kind::BackendRegistry>(r.error());
  }
  lib.llama_backend_init();
  return canonical_dir;
}

// The single cell for the whole process, which every engine has to share for the once-only rule to
// hold.
BackendCell BACKEND_READY;

}  // namespace corvane_runtime::capi::ffi
