/*
 * Checks drafted tokens against a llama.cpp model in process, reusing the KV memory left by
 * earlier calls. A public call starts a coroutine that looks up the handle's slot and sends a step
 * to the blocking pool, where the step runs under the slot's lock and goes through sync and
 * decode_into. Reuse rests on state.tokens listing what sequence 0 of the context holds, so a
 * change to one must be matched in the other. The handle map, the KV byte count and the rates are
 * shared by the engine's handles, each with its own lock or atomic.
 */
#include "corvane_runtime/capi/capi.hpp"

#include <algorithm>
#include <limits>

#include "corvane_runtime/capi/texts.hpp"
#include "corvane_runtime/pins.hpp"

namespace corvane_runtime::capi {
namespace {

// Used for failures inside create, which all surface as the Http kind with the cause set into one
// common text.
RuntimeError adapter(std::string_view inner) {
  return RuntimeError::make<RuntimeError::Kind::Http>(fmt::format(texts::kAdapter, inner));
}

// Callers pass 400 for input longer than the context, 429 for a budget or handle cap, and 500 when
// a library step fails.
RuntimeError api(std::uint16_t status, std::string_view code, std::string message) {
  return api_error({status, std::string(code), std::move(message)});
}

// The code is either what llama_decode returned or the -1 that decode_into uses for its own
// refusals, so -1 does not prove that the library was called.
RuntimeError decode_failed(std::int32_t rc) {
  return api(500, texts::kCodeDecode, fmt::format(texts::kDecodeRc, rc));
}

// A sampled id below 0 is the sampler's failure: read as token 0 it could match a draft.
std::expected<std::uint32_t, RuntimeError> sampled(std::int32_t t) {
  if (t < 0) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
        fmt::format(texts::kSampler, fmt::format(texts::kSampleFailed, t))));
  }
  return static_cast<std::uint32_t>(t);
}

}  // namespace

// For 32 layers, 32 heads, 8 KV heads, an embedding of 4096 and 4096 positions the head size is
// 4096 / 32 = 128, and 32 * 8 * 4096 * 128 * 4 gives 536870912 bytes, or 512 MiB. The first factor
// is widened to 64 bits, so the product is not computed in 32.
std::uint64_t kv_bytes_estimate(std::int32_t n_layer, std::int32_t n_head, std::int32_t n_head_kv,
                                std::int32_t n_embd, std::uint32_t n_ctx) {
  // An embedding smaller than the head count would make the head size 0 in the integer division
  // below.
  if (n_head <= 0 || n_layer <= 0 || n_ctx == 0 || n_embd < n_head) {
    return 0;
  }
  const auto kv_heads = static_cast<std::uint64_t>(std::max<std::int32_t>(1, n_head_kv));
  return static_cast<std::uint64_t>(n_layer) * kv_heads * n_ctx *
         static_cast<std::uint64_t>(n_embd / n_head) * 4;
}

std::string_view Engine::poisoned_text() {
  return texts::kPoisoned;
}

std::string Engine::task_failed_text(std::string_view reason) {
  return fmt::format(texts::kEngineTask, reason);
}

// The order matters: files are verified before loading, the record layout before any record is
// passed by value, and the model comes last, once the library has been accepted.
std::expected<LlamaCppCapi, RuntimeError> LlamaCppCapi::create(CapiConfig config) {
  // A library that is not the pinned one is never loaded.
  if (auto pinned = pins::verify_bundle(config.bundle_dir / "llama-server", std::nullopt);
      !pinned) {
    return std::unexpected(adapter(fmt::format(
        texts::kPinnedLibraryLoad, fmt::format(texts::kPinVerification, pinned.error()))));
  }
  auto lib = ffi::LlamaLib::load(config.bundle_dir);
  if (!lib) {
    return std::unexpected(adapter(fmt::format(texts::kPinnedLibraryLoad, lib.error())));
  }
  // With an error code canonical does not throw; if the path cannot be resolved, the directory is
  // used as it was given.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(config.bundle_dir, ec);
  if (ec) {
    canonical = config.bundle_dir;
  }
  const auto& registered = ffi::BACKEND_READY.get_or_init(*lib, canonical);
  if (const auto* failure = std::get_if<ffi::FfiError>(&registered)) {
    return std::unexpected(adapter(failure->to_string()));
  }
  // Registration may answer with the directory of an earlier engine. The same bundle passes again,
  // a different one is refused; comparing canonical paths lets two spellings of one directory
  // match.
  if (const auto& dir = std::get<std::filesystem::path>(registered); dir != canonical) {
    return std::unexpected(
        adapter(fmt::format(texts::kOtherBundle, dir.string(), canonical.string())));
  }

  // The layout check reads the records through oversized buffers first, so a library with a
  // larger record never writes past ours.
  if (auto layout = ffi::check_abi_layout(**lib); !layout) {
    return std::unexpected(adapter(layout.error().to_string()));
  }
  // Plausibility test on real values after the layout check. The single default sequence matters
  // because this code puts every token in sequence 0.
  const ffi::LlamaContextParams defaults = (*lib)->llama_context_default_params();
  if (defaults.n_ctx == 0 || defaults.n_batch < 256 || defaults.n_seq_max != 1 ||
      defaults.n_threads < -1) {
    return std::unexpected(adapter(fmt::format(texts::kCanary, defaults.n_ctx, defaults.n_batch,
                                               defaults.n_seq_max, defaults.n_threads)));
  }

  auto model =
      ffi::LlamaLib::load_model(*lib, config.model_path, (*lib)->llama_model_default_params());
  if (!model) {
    return std::unexpected(adapter(fmt::format(texts::kModelLoad, model.error())));
  }
  // The vocabulary belongs to the model, so it is stored in EngineInner beside the model that owns
  // it.
  const ffi::LlamaVocab* vocab = (*lib)->llama_model_get_vocab(model->get());
  const std::int32_t n_vocab = (*lib)->llama_vocab_n_tokens(vocab);
  // A positive count makes the cast to unsigned exact; decode_into later uses it as the upper
  // bound for token ids.
  if (n_vocab <= 0) {
    return std::unexpected(adapter(texts::kEmptyVocab));
  }
  (*lib)->n_vocab = static_cast<std::uint32_t>(n_vocab);
  (void)(*lib)->llama_vocab_eos(vocab);

  const ffi::LlamaModel* m = model->get();
  const auto kv_bytes = kv_bytes_estimate(
      (*lib)->llama_model_n_layer(m), (*lib)->llama_model_n_head(m),
      (*lib)->llama_model_n_head_kv(m), (*lib)->llama_model_n_embd(m), config.n_ctx);
  auto inner = std::make_shared<EngineInner>(*lib, std::move(*model));
  inner->kv_budget_bytes = config.kv_budget_bytes;
  inner->n_threads = config.n_threads;
  inner->vocab = vocab;
  // Without a cap of its own a handle may fill the whole context. sync still tests n_ctx
  // separately, as a configured cap can be larger.
  inner->max_handle_tokens = config.max_handle_tokens.value_or(config.n_ctx);
  inner->kv_bytes_per_handle = kv_bytes;
  inner->n_ctx = config.n_ctx;
  // A setting of 0 becomes 1 and 100 becomes 32. open_handle sizes the output rows from this value
  // and decode_into enforces it, so both must read the clamped one.
  inner->verify_window_max = std::clamp<std::uint32_t>(config.verify_window_max, 1, 32);
  inner->prefill_last_logits = config.prefill_last_logits;
  // Written back so that config() reports the window in force rather than the one asked for.
  config.verify_window_max = inner->verify_window_max;
  return LlamaCppCapi(std::move(config), Engine{std::move(inner)});
}

namespace {

// The blocking part of `load`: a context, its pooled batch and the warm-up decode.
std::expected<HandleState, RuntimeError> open_handle(const EngineInner& e,
                                                     const std::string& profile_id, bool warmup) {
  const ffi::LlamaLib& lib = *e.lib;
  ffi::LlamaContextParams params = lib.llama_context_default_params();
  params.n_ctx = e.n_ctx;
  // sync sends a missing tail in a single decode, so one batch must be able to hold a full
  // context.
  params.n_batch = e.n_ctx;
  // One row per draft plus one for the prefix token before them: a window of 32 needs 33.
  params.n_outputs_max = static_cast<std::int32_t>(e.verify_window_max + 1);
  if (e.n_threads) {
    // Limited to the signed maximum first, otherwise a large setting would turn negative in the
    // cast.
    const auto t = static_cast<std::int32_t>(std::min<std::uint32_t>(
        *e.n_threads, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    params.n_threads = t;
    params.n_threads_batch = t;
  }
  ffi::LlamaContext* raw = lib.llama_init_from_model(e.model.get(), params);
  if (raw == nullptr) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
        fmt::format(texts::kContext, texts::kInitFromModel)));
  }
  // From here the context has an owner, so the early returns below free it.
  ffi::ContextPtr context(e.lib, raw, lib.llama_get_memory(raw));
  const std::uint32_t allocated = lib.llama_n_ctx(raw);
  // Length checks and the budget share are computed from e.n_ctx; a context of another size would
  // make them wrong.
  if (allocated != e.n_ctx) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
        fmt::format(texts::kCtxSize, e.n_ctx, allocated)));
  }
  // The getter may be absent from the library; the thread count is then taken on trust.
  if (e.n_threads && lib.llama_n_threads != nullptr &&
      lib.llama_n_threads(raw) != params.n_threads) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
        fmt::format(texts::kThreadsTaken, params.n_threads, lib.llama_n_threads(raw))));
  }
  // Positions and batch sizes are signed 32-bit, so this must come before the cast to capacity.
  if (allocated > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
        fmt::format(texts::kPooledBatch, texts::kBatchRange)));
  }
  const auto capacity = static_cast<std::int32_t>(allocated);
  // Zero embedding size selects token ids as input, and one sequence slot per token is enough for
  // sequence 0.
  ffi::PooledBatch batch(e.lib, lib.llama_batch_init(capacity, 0, 1));
  HandleState state{.profile_id = profile_id,
                    .tokens = {},
                    .logits_valid = false,
                    .logits_pos = 0,
                    .context = std::move(context),
                    .batch = std::move(batch),
                    .batch_capacity = capacity};

  if (warmup) {
    // The widest batch decode_into accepts with a row for each token: 33 zeros for a window of 32,
    // or fewer when the context itself is shorter.
    const std::vector<std::uint32_t> zeros(std::min(e.n_ctx, e.verify_window_max + 1), 0);
    if (!e.decode_into(state, zeros, LogitsMode::AllRows)) {
      return std::unexpected(api(500, texts::kCodeWarmup, std::string(texts::kWarmupDecode)));
    }
    if (lib.llama_get_logits_ith(state.context.get(), 0) == nullptr || lib.n_vocab == 0) {
      return std::unexpected(api(500, texts::kCodeWarmup, std::string(texts::kWarmupLogits)));
    }
    // decode_into does not add to state.tokens, so the list is still empty here. Clearing the KV
    // memory makes both agree again; otherwise the first sync would append behind the warm-up
    // tokens.
    if (!lib.llama_memory_seq_rm(state.context.memory(), 0, -1, -1)) {
      return std::unexpected(api(500, texts::kCodeWarmup, std::string(texts::kWarmupClear)));
    }
    state.logits_valid = false;
  }
  return state;
}

// Whether the caller of an open still waits for it. A caller that stops waiting (its task was
// aborted) marks it abandoned, and the open's job then gives its handle back instead of leaving
// an unnamed one behind.
struct PendingOpen {
  // Guards both flags. Either the job sees abandoned and drops its handle, or the waiter sees
  // registered and removes it, so the budget share is given back once.
  std::mutex lock;
  bool abandoned = false;
  bool registered = false;
};

// The engine comes by value: the coroutine frame then holds its own reference across the
// suspension.
boost::asio::awaitable<std::expected<ModelHandle, RuntimeError>> load_on(Engine engine, bool warmup,
                                                                         std::string profile_id) {
  if (profile_id.empty()) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::InvalidProfile>(""));
  }
  const std::shared_ptr<EngineInner> inner = engine.inner;
  Shared& shared = *inner->shared;
  const std::uint64_t share = inner->kv_bytes_per_handle;
  // The budget share is reserved before the open, so handles opened at the same time are held
  // to the budget together; a failed open gives it back.
  std::uint64_t committed = shared.committed_kv_bytes.load();
  if (inner->kv_budget_bytes) {
    do {
      // With a budget of 1000 MiB and a share of 512, the first open fits and the second is
      // refused at 1024. A failed exchange reloads committed, so the test is repeated against the
      // newest sum.
      if (committed + share > *inner->kv_budget_bytes) {
        co_return std::unexpected(api(429, texts::kCodeBudget,
                                      fmt::format(texts::kBudget, share >> 10, committed >> 10,
                                                  *inner->kv_budget_bytes >> 10)));
      }
    } while (!shared.committed_kv_bytes.compare_exchange_weak(committed, committed + share));
  } else {
    // Counted without a budget too, because release and the failure paths subtract the share
    // regardless.
    shared.committed_kv_bytes += share;
  }
  // Drawn before the job starts, so the waiter can find and remove the handle even when the job's
  // result does not reach it.
  const std::uint64_t number = shared.next_handle.fetch_add(1);

  auto pending = std::make_shared<PendingOpen>();
  auto job = [inner, pending, number, warmup, profile_id]() -> std::expected<void, RuntimeError> {
    // A placeholder that the try block or its handler replaces.
    std::expected<HandleState, RuntimeError> state =
        std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(""));
    try {
      // Exceptions are turned into an error value here so that both kinds of failure pass through
      // the one branch that returns the share.
      state = open_handle(*inner, profile_id, warmup);
    } catch (const std::exception& ex) {
      state = std::unexpected(
          RuntimeError::make<RuntimeError::Kind::Http>(fmt::format(texts::kLoadTask, ex.what())));
    }
    if (!state) {
      inner->shared->committed_kv_bytes -= inner->kv_bytes_per_handle;
      return std::unexpected(std::move(state.error()));
    }
    auto slot = std::make_shared<HandleSlot>(std::move(*state));
    std::lock_guard guard(pending->lock);
    // The slot was declared before the guard, so its context is freed after the pending lock is
    // released.
    if (pending->abandoned) {
      inner->shared->committed_kv_bytes -= inner->kv_bytes_per_handle;
      return {};
    }
    {
      // Lock order is the pending lock, then the handles lock. The waiter's clean-up below takes
      // them the same way; reversing one side could deadlock.
      std::lock_guard handles(inner->shared->handles_lock);
      inner->shared->handles.emplace(number, std::move(slot));
    }
    pending->registered = true;
    return {};
  };
  try {
    auto opened = co_await platform::async::blocking(std::move(job));
    if (!opened) {
      co_return std::unexpected(std::move(opened.error()));
    }
  } catch (const std::exception& ex) {
    // Declared outside the locked block so that freeing the context does not hold up other users
    // of the map.
    std::shared_ptr<HandleSlot> dropped;
    {
      std::lock_guard guard(pending->lock);
      pending->abandoned = true;
      if (pending->registered) {
        std::lock_guard handles(shared.handles_lock);
        // The share is subtracted only if the entry was still there to erase.
        if (auto it = shared.handles.find(number); it != shared.handles.end()) {
          dropped = std::move(it->second);
          shared.handles.erase(it);
          shared.committed_kv_bytes -= share;
        }
      }
    }
    co_return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::Http>(fmt::format(texts::kLoadTask, ex.what())));
  }
  co_return ModelHandle{std::move(profile_id), number};
}

boost::asio::awaitable<std::expected<KvCommitment, RuntimeError>> prefill_on(
    Engine engine, ModelHandle handle, std::vector<std::uint32_t> tokens) {
  if (tokens.empty()) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        std::string(texts::kPrefillEmpty)));
  }
  // The slot pointer keeps the handle's state alive even if release removes it from the map during
  // the wait.
  auto slot = engine.context(handle);
  if (!slot) {
    co_return std::unexpected(std::move(slot.error()));
  }
  // Shared with the job, which may outlive this wait.
  auto held = std::make_shared<const std::vector<std::uint32_t>>(std::move(tokens));
  // Logits are not demanded here; whether the last row is computed then depends on
  // prefill_last_logits.
  auto step = [held](const EngineInner& e, HandleState& s) { return e.sync(s, *held, false); };
  auto r = co_await engine.with_handle(std::move(*slot), std::move(step));
  if (!r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return KvCommitment::make(0, *held);
}

boost::asio::awaitable<std::expected<VerifyOutcome, RuntimeError>> verify_on(
    Engine engine, ModelHandle handle, std::vector<std::uint32_t> prefix,
    std::vector<std::uint32_t> drafts, SamplingParams sampling) {
  auto slot = engine.context(handle);
  if (!slot) {
    co_return std::unexpected(std::move(slot.error()));
  }
  // The token lists move into the step, since the job may go on after this coroutine has stopped
  // waiting.
  auto step = [prefix = std::move(prefix), drafts = std::move(drafts), sampling](
                  const EngineInner& e, HandleState& s) {
    return e.verify_locked(s, prefix, drafts, sampling);
  };
  co_return co_await engine.with_handle(std::move(*slot), std::move(step));
}

}  // namespace

// A plain function, not a coroutine: engine and warm-up flag are copied at the call, so the
// awaitable holds no pointer to this object.
boost::asio::awaitable<std::expected<ModelHandle, RuntimeError>> LlamaCppCapi::load(
    std::string profile_id) const {
  return load_on(engine_, config_.warmup, std::move(profile_id));
}

boost::asio::awaitable<std::expected<KvCommitment, RuntimeError>> LlamaCppCapi::prefill(
    ModelHandle handle, std::vector<std::uint32_t> tokens) const {
  return prefill_on(engine_, std::move(handle), std::move(tokens));
}

boost::asio::awaitable<std::expected<VerifyOutcome, RuntimeError>> LlamaCppCapi::verify_drafts(
    ModelHandle handle, std::vector<std::uint32_t> prefix, std::vector<std::uint32_t> drafts,
    SamplingParams sampling) const {
  return verify_on(engine_, std::move(handle), std::move(prefix), std::move(drafts),
                   std::move(sampling));
}

std::expected<std::shared_ptr<HandleSlot>, RuntimeError> Engine::context(
    const ModelHandle& handle) const {
  // Held for the lookup alone. Steps on the handle use the slot's own lock, so a long decode does
  // not block the map.
  std::lock_guard guard(inner->shared->handles_lock);
  const auto it = inner->shared->handles.find(handle.handle);
  if (it == inner->shared->handles.end()) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::NotLoaded>(handle.handle));
  }
  return it->second;
}

std::expected<void, RuntimeError> LlamaCppCapi::release(const ModelHandle& handle) {
  // Outlives the inner block, so a context freed here is freed without the map lock.
  std::shared_ptr<HandleSlot> slot;
  {
    std::lock_guard guard(engine_.inner->shared->handles_lock);
    const auto it = engine_.inner->shared->handles.find(handle.handle);
    if (it == engine_.inner->shared->handles.end()) {
      // A second release of the same number ends here, before the share could be subtracted twice.
      return std::unexpected(RuntimeError::make<RuntimeError::Kind::NotLoaded>(handle.handle));
    }
    slot = std::move(it->second);
    engine_.inner->shared->handles.erase(it);
  }
  engine_.inner->shared->committed_kv_bytes -= engine_.inner->kv_bytes_per_handle;
  // A step still running on the handle holds its own reference; the context goes with the last.
  return {};
}

std::size_t LlamaCppCapi::open_handles() const {
  std::lock_guard guard(engine_.inner->shared->handles_lock);
  return engine_.inner->shared->handles.size();
}

RuntimeMetrics LlamaCppCapi::metrics() const {
  std::shared_lock guard(engine_.inner->shared->metrics_lock);
  return engine_.inner->shared->metrics;
}

// Appends after the last position held by sequence 0 and leaves state.tokens alone. The caller
// must add the tokens after success and not before, because logits_pos is worked out from the old
// length.
std::expected<void, RuntimeError> EngineInner::decode_into(HandleState& state,
                                                           std::span<const std::uint32_t> tokens,
                                                           LogitsMode mode) const {
  if (tokens.empty()) {
    return {};
  }
  const std::size_t count = tokens.size();
  // The pooled batch arrays have batch_capacity entries; a longer input would be written past
  // their end.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      count > static_cast<std::size_t>(state.batch_capacity)) {
    return std::unexpected(decode_failed(-1));
  }
  // Ids outside the vocabulary never reach the library.
  for (auto t : tokens) {
    if (t >= 0x80000000U || t >= lib->n_vocab) {
      return std::unexpected(decode_failed(-1));
    }
  }
  // The context was sized for at most verify_window_max + 1 output rows per decode; the library
  // aborts the process on more, so a wider batch is refused here.
  if (mode == LogitsMode::AllRows && count > static_cast<std::size_t>(verify_window_max) + 1) {
    return std::unexpected(decode_failed(-1));
  }
  // The library reports -1 for an empty sequence, which makes the first position 0.
  const ffi::LlamaPos first = lib->llama_memory_seq_pos_max(state.context.memory(), 0) + 1;
  // The context holds n_ctx positions; a batch that would run past it is refused here rather
  // than inside the library.
  if (static_cast<std::uint64_t>(first) + count > n_ctx) {
    return std::unexpected(decode_failed(-1));
  }
  // The batch is reused between decodes, so each field of the used entries is written again.
  ffi::LlamaBatch& b = state.batch.get();
  const auto n = static_cast<std::int32_t>(count);
  b.n_tokens = n;
  for (std::int32_t i = 0; i < n; ++i) {
    b.token[i] = static_cast<ffi::LlamaToken>(tokens[static_cast<std::size_t>(i)]);
    b.pos[i] = first + i;
    b.n_seq_id[i] = 1;
    b.seq_id[i][0] = 0;
    // The conditional applies to the whole || expression, giving 1 for a row whose logits are
    // wanted.
    b.logits[i] =
        mode == LogitsMode::AllRows || (mode == LogitsMode::LastRow && i == n - 1) ? 1 : 0;
  }
  const std::int32_t rc = lib->llama_decode(state.context.get(), b);
  if (rc != 0) {
    return std::unexpected(decode_failed(rc));
  }
  // A decode without rows also invalidates logits kept from an earlier one.
  state.logits_valid = mode != LogitsMode::NoRows;
  // With 10 tokens held and 5 decoded, the last row belongs to position 14.
  state.logits_pos = static_cast<std::int32_t>(state.tokens.size() + count - 1);
  return {};
}

// Keeps the common start, drops what differs and decodes the rest. Holding 5 6 7 8 and asked for 5
// 6 9, it finds c = 2, removes positions 2 and 3, and decodes only the 9.
std::expected<void, RuntimeError> EngineInner::sync(HandleState& state,
                                                    std::span<const std::uint32_t> tokens,
                                                    bool need_last_logits) const {
  const std::size_t len = tokens.size();
  if (len == 0) {
    return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::MalformedResponse>(std::string(texts::kSyncEmpty)));
  }
  if (len > max_handle_tokens) {
    return std::unexpected(api(429, texts::kCodeBudget,
                               fmt::format(texts::kHandleCap, len, max_handle_tokens, n_ctx)));
  }
  if (len > n_ctx) {
    return std::unexpected(api(400, texts::kCodeTooLong, fmt::format(texts::kTooLong, len, n_ctx)));
  }
  // The four-iterator form stops at the shorter list, so either may be a prefix of the other.
  const auto mismatch =
      std::mismatch(state.tokens.begin(), state.tokens.end(), tokens.begin(), tokens.end());
  const auto c = static_cast<std::size_t>(mismatch.first - state.tokens.begin());
  const ffi::LlamaMemory memory = state.context.memory();
  if (state.tokens.size() > c) {
    // An end of -1 means up to the last position. The token list is cut only after this succeeds.
    if (!lib->llama_memory_seq_rm(memory, 0, static_cast<ffi::LlamaPos>(c), -1)) {
      return std::unexpected(api(500, texts::kCodeRollback, fmt::format(texts::kRollback, c)));
    }
    state.tokens.resize(c);
    // The last decoded row is gone with the rolled-back tail.
    if (state.logits_pos >= static_cast<std::int32_t>(c)) {
      state.logits_valid = false;
    }
  }
  if (c < len) {
    const auto started = std::chrono::steady_clock::now();
    const LogitsMode mode =
        need_last_logits || prefill_last_logits ? LogitsMode::LastRow : LogitsMode::NoRows;
    const auto rest = tokens.subspan(c);
    if (auto r = decode_into(state, rest, mode); !r) {
      return r;
    }
    state.tokens.insert(state.tokens.end(), rest.begin(), rest.end());
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    // Below one microsecond the division would be by zero, so the previous rate stays. 300 tokens
    // in 2000 microseconds give 150 per millisecond; reused tokens are not counted.
    if (micros >= 1) {
      std::unique_lock guard(shared->metrics_lock);
      shared->metrics.prefill_tokens_per_ms =
          static_cast<double>(len - c) / (static_cast<double>(micros) / 1000.0);
    }
    return {};
  }
  if (!need_last_logits) {
    return {};
  }
  // The tokens already match, and the logits still in the context belong to the last one, so no
  // decode is needed.
  if (state.logits_valid && state.logits_pos == static_cast<std::int32_t>(len - 1)) {
    return {};
  }
  // The tokens match but their final logits are gone, so the last token is removed and decoded
  // again. For 10 tokens that is position 9 alone.
  const auto tail = static_cast<ffi::LlamaPos>(len - 1);
  if (!lib->llama_memory_seq_rm(memory, 0, tail, -1)) {
    return std::unexpected(api(500, texts::kCodeRollback, fmt::format(texts::kTailRollback, tail)));
  }
  if (state.tokens.size() > len - 1) {
    state.tokens.resize(len - 1);
  }
  if (auto r = decode_into(state, tokens.subspan(len - 1), LogitsMode::LastRow); !r) {
    return r;
  }
  state.tokens.push_back(tokens[len - 1]);
  return {};
}

// Expects the slot's lock to be held, as run_locked does. An end-of-generation token is reported
// as an empty next_token.
std::expected<VerifyOutcome, RuntimeError> EngineInner::verify_locked(
    HandleState& state, std::span<const std::uint32_t> prefix,
    std::span<const std::uint32_t> drafts, const SamplingParams& sampling) const {
  const auto eog = [&](std::uint32_t t) {
    return lib->llama_vocab_is_eog(vocab, static_cast<ffi::LlamaToken>(t));
  };
  if (drafts.empty()) {
    if (auto r = sync(state, prefix, true); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto chain = ffi::LlamaLib::build_chain(lib, sampling);
    if (!chain) {
      return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
          fmt::format(texts::kSampler, chain.error())));
    }
    // Index -1 selects the last output row, which sync has just ensured belongs to the prefix's
    // final token.
    const auto t = sampled(lib->llama_sampler_sample(chain->get(), state.context.get(), -1));
    if (!t) {
      return std::unexpected(t.error());
    }
    VerifyOutcome out;
    if (!eog(*t)) {
      out.next_token = *t;
    }
    return out;
  }

  // Drafts need the prefix's last token as the batch's first row.
  if (prefix.size() < 2) {
    return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::MalformedResponse>(std::string(texts::kSyncEmpty)));
  }
  const std::size_t k = prefix.size();
  const std::size_t n = drafts.size();
  if (k + n > n_ctx) {
    return std::unexpected(
        api(400, texts::kCodeTooLong, fmt::format(texts::kTooLong, k + n, n_ctx)));
  }
  // Stops one token short on purpose: even a cached last token must be decoded again, since its
  // row judges the first draft.
  if (auto r = sync(state, prefix.first(k - 1), false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::vector<std::uint32_t> batch;
  batch.reserve(n + 1);
  batch.push_back(prefix[k - 1]);
  batch.insert(batch.end(), drafts.begin(), drafts.end());
  // More drafts than verify_window_max make the batch too wide, and decode_into refuses it.
  if (auto r = decode_into(state, batch, LogitsMode::AllRows); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Recorded before sampling, so a sampler error below still leaves the list equal to the KV
  // memory.
  state.tokens.insert(state.tokens.end(), batch.begin(), batch.end());

  auto chain = ffi::LlamaLib::build_chain(lib, sampling);
  if (!chain) {
    return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::Http>(fmt::format(texts::kSampler, chain.error())));
  }
  VerifyOutcome out;
  for (std::size_t i = 0; i < n; ++i) {
    // Row i is the model's choice after the token before draft i, row 0 being that of the prefix's
    // last token.
    const auto sample = sampled(
        lib->llama_sampler_sample(chain->get(), state.context.get(), static_cast<std::int32_t>(i)));
    if (!sample) {
      return std::unexpected(sample.error());
    }
    const std::uint32_t t = *sample;
    if (t != drafts[i]) {
      // With a prefix of 10 and a mismatch at the second draft, i = 1 and keep = 11: the prefix
      // and one accepted draft stay, and the sampled token replaces the second draft as
      // next_token.
      const std::size_t keep = k + i;
      if (!lib->llama_memory_seq_rm(state.context.memory(), 0, static_cast<ffi::LlamaPos>(keep),
                                    -1)) {
        return std::unexpected(
            api(500, texts::kCodeRollback, fmt::format(texts::kVerifyRollback, keep)));
      }
      state.tokens.resize(keep);
      // The newest row belonged to the removed tail, so a later sync that needs logits decodes
      // again.
      state.logits_valid = false;
      out.accepted.assign(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(i));
      if (!eog(t)) {
        out.next_token = t;
      }
      return out;
    }
  }
  // Row n follows the last draft, so full acceptance yields one extra token. It is returned but
  // not decoded, and the KV memory ends at the last draft.
  const auto bonus = sampled(
      lib->llama_sampler_sample(chain->get(), state.context.get(), static_cast<std::int32_t>(n)));
  if (!bonus) {
    return std::unexpected(bonus.error());
  }
  out.accepted.assign(drafts.begin(), drafts.end());
  if (!eog(*bonus)) {
    out.next_token = *bonus;
  }
  return out;
}

// Keeps the latest rate, not an average: 8 tokens in 4 milliseconds store 2. Zero tokens or less
// than a whole microsecond leave the old value.
void EngineInner::record_decode(std::uint64_t tokens, std::chrono::nanoseconds elapsed) const {
  const auto micros = elapsed.count() / 1000;
  if (tokens == 0 || micros <= 0) {
    return;
  }
  std::unique_lock guard(shared->metrics_lock);
  shared->metrics.decode_tokens_per_ms =
      static_cast<double>(tokens) / (static_cast<double>(micros) / 1000.0);
}

}  // namespace corvane_runtime::capi
