// The in-process engine's own texts, byte for byte.
#pragma once

#include <string_view>

namespace corvane_runtime::capi::texts {

// Library loading.
inline constexpr std::string_view kLibraryNotFound = "pinned C-API library not found: {}";
inline constexpr std::string_view kCanonicalize = "canonicalize: {}";
// First the library's file name, then the dynamic loader's reason; the loader tests compare the
// fixed text on both sides of that reason.
inline constexpr std::string_view kLoadPinned =
    "failed to load pinned {}: {} (dependencies must sit in the same bundle directory)";
inline constexpr std::string_view kNullSymbol = "{}: symbol has a null address";
// First the symbol, then the reason: a missing llama_memory_seq_pos_max is named here, followed by
// the loader's "undefined symbol" text.
inline constexpr std::string_view kMissingExport = "pinned b11407 C-API export {}: {}";
inline constexpr std::string_view kGgmlLoad = "ggml library load: {}";
// The symbol is written out, so unlike the export text above it takes one value, the reason.
inline constexpr std::string_view kMissingGgmlExport =
    "pinned b11407 ggml export ggml_backend_load_all_from_path: {}";
inline constexpr std::string_view kNoRegistry = "ggml backend registry unavailable";
inline constexpr std::string_view kBundleNotUtf8 = "bundle dir is not UTF-8";
inline constexpr std::string_view kBundleDir = "bundle dir: {}";
// Wraps another error's text: with kBundleNotUtf8 inside it reads "backend registry: bundle dir is
// not UTF-8".
inline constexpr std::string_view kBackendRegistry = "backend registry: {}";
inline constexpr std::string_view kNoCpuBackend =
    "no CPU backend module of the bundle runs on this machine";
inline constexpr std::string_view kCpuBackendLoad = "ggml_backend_load failed for {}";
// The path is shown with invalid bytes replaced: 0xFF comes out as U+FFFD.
inline constexpr std::string_view kModelNotUtf8 = "model path is not UTF-8: {}";
// Wraps the reason, such as the interior NUL text below: "model path: nul byte found in provided
// data at position: 6".
inline constexpr std::string_view kModelPath = "model path: {}";
inline constexpr std::string_view kModelLoadFailed = "llama_model_load_from_file failed for {}";
inline constexpr std::string_view kChainInit = "llama_sampler_chain_init failed";
inline constexpr std::string_view kGreedyInit = "llama_sampler_init_greedy failed";
inline constexpr std::string_view kSamplerAlloc = "sampler allocation failed";
// dlopen's own text, as it said it.
inline constexpr std::string_view kLoaderText = "{}";
inline constexpr std::string_view kDlopenSilent =
    "dlopen failed, but system did not report the error";
// The position counts bytes from zero: '/', 'a', NUL gives 2.
inline constexpr std::string_view kInteriorNul = "nul byte found in provided data at position: {}";
// Values in order: record name, bytes the library writes, bytes declared, as in "context
// parameters", 160 and 168. Swapping the last two would still compile and blame the wrong side.
inline constexpr std::string_view kLayoutSize =
    "ABI canary failed: the library writes {} record of {} bytes, declared {}";
inline constexpr std::string_view kRecordContext = "context parameters";
inline constexpr std::string_view kRecordModel = "model parameters";
inline constexpr std::string_view kRecordBatch = "batch";
// For a record of the right size whose fields lie elsewhere: thread counts stored at other offsets
// show up as n_threads=0, n_threads_batch=0.
inline constexpr std::string_view kLayoutDefaults =
    "ABI canary failed: context defaults do not match the declared layout (n_ctx={}, n_batch={}, "
    "n_ubatch={}, n_seq_max={}, n_threads={}, n_threads_batch={})";

// Construction and handles.
inline constexpr std::string_view kAdapter = "capi-adapter: {}";
inline constexpr std::string_view kPinnedLibraryLoad = "pinned library load: {}";
inline constexpr std::string_view kPinVerification = "engine pin verification failed: {}";
inline constexpr std::string_view kOtherBundle =
    "a different engine bundle is already registered in this process ({}); ADR-031 §2: exactly "
    "one pinned bundle per process — refusing {}";
// Shares its opening words with kLayoutSize and kLayoutDefaults, so "ABI canary failed" alone does
// not tell which check refused.
inline constexpr std::string_view kCanary =
    "ABI canary failed: b11407 context defaults look wrong (n_ctx={}, n_batch={}, n_seq_max={}, "
    "n_threads={})";
inline constexpr std::string_view kModelLoad = "model load: {}";
inline constexpr std::string_view kEmptyVocab = "model reports an empty vocabulary";
// Three KiB figures in order: what would be committed, what is already committed across handles,
// and the budget.
inline constexpr std::string_view kBudget =
    "loading another handle would commit ~{} KiB of KV ({} KiB already committed across handles) "
    "over the {} KiB adapter budget";
// This text already starts with "capi-adapter: ", as do several below; wrapping it in kAdapter
// would print the prefix twice.
inline constexpr std::string_view kContext = "capi-adapter: context: {}";
inline constexpr std::string_view kInitFromModel =
    "llama_init_from_model failed (check n_ctx/n_threads)";
// The requested value comes first, then the engine's; kThreadsTaken keeps the same order.
inline constexpr std::string_view kCtxSize =
    "capi-adapter: ABI canary failed — requested n_ctx {} but the engine allocated {}";
inline constexpr std::string_view kThreadsTaken =
    "capi-adapter: ABI canary failed — requested n_threads {} but the engine uses {}";
inline constexpr std::string_view kPooledBatch = "capi-adapter: pooled batch: {}";
inline constexpr std::string_view kBatchRange = "batch capacity out of range";
inline constexpr std::string_view kWarmupDecode = "warmup decode at max verify geometry failed";
inline constexpr std::string_view kWarmupLogits = "warmup logits row unavailable";
inline constexpr std::string_view kWarmupClear = "warmup KV clear refused";
inline constexpr std::string_view kLoadTask = "capi-adapter: load task failed: {}";
inline constexpr std::string_view kPoisoned = "capi-adapter: state lock poisoned";
inline constexpr std::string_view kEngineTask = "capi-adapter: engine task failed: {}";
inline constexpr std::string_view kDecodeRc = "llama_decode rc={}";

// KV sync and verification.
inline constexpr std::string_view kPrefillEmpty = "prefill of empty token span";
inline constexpr std::string_view kSyncEmpty = "sync of an empty token span";
// Token count, per-handle cap, context window: the cap is a limit apart from the window, for which
// kTooLong has its own text.
inline constexpr std::string_view kHandleCap =
    "{} tokens exceed the per-handle KV cap of {} (context window {}); the session must not "
    "accumulate unbounded KV";
inline constexpr std::string_view kTooLong = "{} tokens exceed the context window of {}";
inline constexpr std::string_view kRollback = "llama_memory_seq_rm refused rollback to position {}";
inline constexpr std::string_view kTailRollback = "tail-logits rollback to {} refused";
inline constexpr std::string_view kVerifyRollback = "verify rollback to {} refused";
inline constexpr std::string_view kSampler = "capi-adapter: sampler: {}";
inline constexpr std::string_view kSampleFailed = "llama_sampler_sample returned {}";

// Status codes of refusals.
inline constexpr std::string_view kCodeBudget = "kv_budget_exceeded";
// Like its neighbours a bare identifier with nothing to fill in; a number belongs in the message,
// or the code would differ from case to case.
inline constexpr std::string_view kCodeTooLong = "prompt_too_long";
inline constexpr std::string_view kCodeDecode = "decode_failed";
inline constexpr std::string_view kCodeRollback = "kv_rollback_refused";
inline constexpr std::string_view kCodeWarmup = "warmup_failed";

}  // namespace corvane_runtime::capi::texts
