/*
 * Runs one llama model with one context: open loads and checks everything, and generate evaluates
 * a prompt and produces tokens one at a time through a callback. The token list cached_ mirrors
 * what the context's memory holds, and its length is the next free position. Each change to one
 * must be matched in the other, which is why a failed decode empties both. The run mutex lets one
 * generation at a time use the context, the batch and that list.
 */
#include "engine_server/engine.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine_server/texts.hpp"

namespace engine_server {

namespace ffi = corvane_runtime::capi::ffi;

namespace {

// The library's log: kept while the engine loads so that a failure can say why, dropped after.
std::mutex g_log_mutex;
// Shared by the whole process, like the flag below; both are touched only under the mutex above.
std::string g_log;
bool g_capture = true;

void capture_log(int level, const char* text, void* /*user*/) {
  // 4 = error, 3 = warning; the rest (debug dumps, progress dots) is noise.
  if (text == nullptr || level < 3) {
    return;
  }
  std::lock_guard lock(g_log_mutex);
  // The size is checked before appending, so the text may pass the limit by one message.
  if (g_capture && g_log.size() < 16384) {
    g_log += text;
  }
}

std::string take_log() {
  std::lock_guard lock(g_log_mutex);
  // Capture ends here too, so messages logged during generation do not pile up.
  g_capture = false;
  std::string out = std::move(g_log);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  g_log.clear();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// A steady clock keeps the durations right when the system time is changed.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::expected<std::unique_ptr<Engine>, StartError> Engine::open(const EngineOptions& options) {
  auto lib = ffi::LlamaLib::load(options.bundle_dir);
  if (!lib) {
    return std::unexpected(StartError::make<StartError::Kind::Library>(std::move(lib.error())));
  }
  auto& l = **lib;
  if (l.llama_log_set != nullptr) {
    l.llama_log_set(&capture_log, nullptr);
  }

  // The layouts of the records passed by value are this build's; a changed library is refused
  // before any of them crosses the boundary.
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(::dlsym(l.llama.get(), "llama_version"));
  if (version == nullptr || std::string_view(version()) != texts::kLibraryVersion) {
    return std::unexpected(wrong_version_error(version == nullptr ? std::string(texts::kNoVersion)
                                                                  : std::string(version())));
  }
  if (auto r = ffi::check_abi_layout(l); !r) {
    return std::unexpected(StartError::make<StartError::Kind::AbiRefused>(std::move(r.error())));
  }

  // The bundle's backend is registered first: llama_backend_init finding none registered would
  // load every backend module of this program's directory and of the working directory.
  if (auto r = l.load_bundle_backends(); !r) {
    return std::unexpected(StartError::make<StartError::Kind::Library>(std::move(r.error())));
  }
  l.llama_backend_init();

  // From here on an early return destroys the engine, which releases whatever has been filled in
  // so far.
  std::unique_ptr<Engine> e(new Engine());
  e->lib_ = *lib;
  auto model = ffi::LlamaLib::load_model(e->lib_, options.model, l.llama_model_default_params());
  if (!model) {
    return std::unexpected(model_load_error(std::move(model.error()), take_log()));
  }
  e->model_.emplace(std::move(*model));
  e->vocab_ = l.llama_model_get_vocab(e->model_->get());
  e->n_vocab_ = l.llama_vocab_n_tokens(e->vocab_);

  // A context of 256 gets batches of 256, one of 4096 gets 512. The batch arrays are allocated
  // with this size, so decode must not put more tokens in one batch.
  const std::uint32_t n_batch = std::min<std::uint32_t>(options.n_ctx, 512);
  ffi::LlamaContextParams cp = l.llama_context_default_params();
  cp.n_ctx = options.n_ctx;
  cp.n_batch = n_batch;
  cp.n_ubatch = n_batch;
  // There is a single sequence; decode and the memory calls all use id 0.
  cp.n_seq_max = 1;
  cp.n_threads = options.threads;
  cp.n_threads_batch = options.threads;
  cp.no_perf = true;
  ffi::LlamaContext* ctx = l.llama_init_from_model(e->model_->get(), cp);
  if (ctx == nullptr) {
    return std::unexpected(context_failed_error(take_log()));
  }
  e->ctx_.emplace(e->lib_, ctx, l.llama_get_memory(ctx));
  // The leading members must read back as written.
  if (l.llama_n_ctx(ctx) != options.n_ctx || l.llama_n_batch(ctx) != n_batch) {
    return std::unexpected(StartError::make<StartError::Kind::ContextMismatch>(
        options.n_ctx, l.llama_n_ctx(ctx), n_batch, l.llama_n_batch(ctx)));
  }
  e->n_ctx_ = options.n_ctx;
  e->n_batch_ = n_batch;
  // An embedding size of 0 makes the batch carry token ids; the 1 allows one sequence id per
  // token.
  e->batch_.emplace(e->lib_, l.llama_batch_init(static_cast<std::int32_t>(n_batch), 0, 1));
  e->model_name_ = options.model.filename().string();
  // The load succeeded, so its log is thrown away and capture stops.
  take_log();
  return e;
}

Engine::~Engine() {
  // The batch and context go before the model they were made from.
  batch_.reset();
  ctx_.reset();
  model_.reset();
}

// The first call guesses the room, one token per byte and two to spare. If that is too small the
// library returns the needed count negated, so -40 leads to a second call with room for 40.
// Special tokens written out in the text are recognised as such, whatever add_special says.
std::vector<Token> Engine::tokenize(std::string_view text, bool add_special) const {
  const auto len = static_cast<std::int32_t>(text.size());
  std::vector<Token> out(text.size() + 2);
  std::int32_t n = lib_->llama_tokenize(vocab_, text.data(), len, out.data(),
                                        static_cast<std::int32_t>(out.size()), add_special, true);
  if (n < 0) {
    out.resize(static_cast<std::size_t>(-n));
    n = lib_->llama_tokenize(vocab_, text.data(), len, out.data(),
                             static_cast<std::int32_t>(out.size()), add_special, true);
  }
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Replaces the content of out, reusing its storage. A piece longer than the local buffer comes
// back as a negative length, and a second call writes it straight into out: -200 means 200 bytes.
void Engine::piece_into(std::string& out, Token t, bool special) const {
  char buf[128];
  std::int32_t n = lib_->llama_token_to_piece(vocab_, t, buf, sizeof buf, 0, special);
  if (n >= 0) {
    out.assign(buf, static_cast<std::size_t>(n));
    return;
  }
  out.assign(static_cast<std::size_t>(-n), '\0');
  n = lib_->llama_token_to_piece(vocab_, t, out.data(), static_cast<std::int32_t>(out.size()), 0,
                                 special);
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
}

std::string Engine::piece(Token t, bool special) const {
  std::string out;
  piece_into(out, t, special);
  return out;
}

// Computes the logit minus the log of the summed exponentials, without building the whole
// distribution. For logits 2, 1, 0 and token 1, m is 2, the sum is about 1.503 and the result is
// -1 - 0.408 = -1.408. A null top costs an extra scan for the maximum.
double Engine::log_softmax_at(const float* logits, const float* top, Token t) const {
  if (top == nullptr) {
    top = std::max_element(logits, logits + n_vocab_);
  }
  // Shifted by the largest logit, so that no term overflows; float terms, summed in double.
  const float m = *top;
  double sum = 0.0;
  for (std::int32_t i = 0; i < n_vocab_; ++i) {
    sum += static_cast<double>(std::exp(logits[i] - m));
  }
  return static_cast<double>(logits[t] - m) - std::log(sum);
}

std::string Engine::detokenize(std::span<const Token> tokens) const {
  std::string out;
  for (auto t : tokens) {
    out += piece(t, true);
  }
  return out;
}

// Feeds the tokens in chunks of at most n_batch_. With 1200 tokens, a batch of 512 and first_pos
// 10, the chunks hold 512, 512 and 176, starting at positions 10, 522 and 1034. After a failure
// earlier chunks may already be in the context, so the caller must clear it; cached_ is also the
// caller's to update.
bool Engine::decode(std::span<const Token> tokens, std::size_t first_pos, bool want_last_logits) {
  auto& b = batch_->get();
  for (std::size_t off = 0; off < tokens.size(); off += n_batch_) {
    const std::size_t n = std::min<std::size_t>(n_batch_, tokens.size() - off);
    b.n_tokens = static_cast<std::int32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      b.token[i] = tokens[off + i];
      b.pos[i] = static_cast<ffi::LlamaPos>(first_pos + off + i);
      b.n_seq_id[i] = 1;
      b.seq_id[i][0] = 0;
      // Logits are asked for only at the very last token of the whole span, not at the end of each
      // chunk.
      b.logits[i] = static_cast<std::int8_t>(want_last_logits && off + i + 1 == tokens.size());
    }
    if (lib_->llama_decode(ctx_->get(), b) != 0) {
      return false;
    }
  }
  return true;
}

std::expected<GenerateResult, Failure> Engine::generate(
    const GenerateRequest& request, const std::function<bool(const GeneratedToken&)>& on_token,
    const std::function<std::optional<StopReason>()>& stop_requested) {
  std::lock_guard lock(run_mutex_);
  const auto& prompt = request.prompt;
  // Refusing an empty prompt also keeps the prompt.size() - 1 below from wrapping around.
  if (prompt.empty() || prompt.size() > n_ctx_) {
    return std::unexpected(Failure{400, std::string(texts::kCodePromptLength),
                                   fmt::format(texts::kPromptLength, prompt.size(), n_ctx_)});
  }
  GenerateResult result;
  result.prompt_tokens = prompt.size();
  const auto t0 = std::chrono::steady_clock::now();

  // Keep the longest common prefix of what the context already holds; the last prompt token is
  // always evaluated again, since its logits are what the first new token is chosen from.
  std::size_t keep = 0;
  if (request.cache_prompt) {
    // A prompt of 10 tokens that is cached in full keeps 9 and evaluates 1.
    const auto limit = std::min(cached_.size(), prompt.size() - 1);
    while (keep < limit && cached_[keep] == prompt[keep]) {
      ++keep;
    }
  }
  auto memory = ctx_->memory();
  // Drops everything from position keep to the end. If the memory cannot remove just a tail, it is
  // emptied and the whole prompt is evaluated again.
  if (!lib_->llama_memory_seq_rm(memory, 0, static_cast<ffi::LlamaPos>(keep), -1)) {
    lib_->llama_memory_seq_rm(memory, 0, -1, -1);
    keep = 0;
  }
  cached_.resize(keep);

  const auto fresh = std::span(prompt).subspan(keep);
  if (!decode(fresh, keep, true)) {
    // How much was decoded is unknown, so memory and list are both emptied and the next request
    // starts from nothing.
    lib_->llama_memory_seq_rm(memory, 0, -1, -1);
    cached_.clear();
    return std::unexpected(
        Failure{500, std::string(texts::kCodeDecodeFailed), std::string(texts::kDecodeFailed)});
  }
  cached_.insert(cached_.end(), fresh.begin(), fresh.end());
  // Counts only the tokens evaluated now, while prompt_tokens counts the whole prompt.
  result.prompt_n = fresh.size();
  result.prompt_ms = ms_since(t0);

  std::optional<ffi::SamplerChain> chain;
  if (!request.greedy) {
    auto c = ffi::LlamaLib::build_chain(lib_, request.sampling);
    if (!c) {
      // The prompt is already in both the context and cached_, so this return leaves them in step.
      return std::unexpected(
          Failure{500, std::string(texts::kCodeSamplerFailed), c.error().to_string()});
    }
    chain.emplace(std::move(*c));
  }

  const auto t1 = std::chrono::steady_clock::now();
  GeneratedToken out;  // its strings keep their storage from token to token
  // Without a limit the budget is 4294967295; a limit of 0 skips the loop and reports Length.
  const std::uint64_t budget = request.max_tokens.value_or(UINT32_MAX);
  result.stop = StopReason::Length;
  while (result.predicted_n < budget) {
    if (auto stop = stop_requested()) {
      result.stop = *stop;
      break;
    }
    // Index -1 is the last token that asked for logits, which each decode call here does for its
    // final token.
    const float* logits = lib_->llama_get_logits_ith(ctx_->get(), -1);
    Token next = 0;
    const float* top = nullptr;
    if (chain) {
      next = lib_->llama_sampler_sample(chain->get(), ctx_->get(), -1);
    } else {
      // Greedy choice takes the first of equal maxima. The pointer is kept so that log_softmax_at
      // need not search again.
      top = std::max_element(logits, logits + n_vocab_);
      next = static_cast<Token>(top - logits);
    }
    // The end token is neither counted, nor passed to the callback, nor added to the context.
    if (lib_->llama_vocab_is_eog(vocab_, next)) {
      result.stop = StopReason::EndOfGeneration;
      break;
    }
    out.id = next;
    piece_into(out.text, next, false);
    if (request.logprobs) {
      // Unlike the text, the bytes include the written form of special tokens.
      piece_into(out.bytes, next, true);
      out.logprob = log_softmax_at(logits, top, next);
    }
    // Counted before the callback, so a token the client turned down is still in the total.
    ++result.predicted_n;
    if (!on_token(out)) {
      result.stop = StopReason::ClientGone;
      break;
    }
    // Leaves before a decode whose logits nobody would use. The last token is therefore delivered
    // but is not in cached_.
    if (result.predicted_n == budget) {
      break;
    }
    // The context is full, so the token just delivered has no position to go to. A prompt that
    // fills the context exactly still yields one token.
    if (cached_.size() >= n_ctx_) {
      result.stop = StopReason::Length;
      break;
    }
    const Token one[1] = {next};
    if (!decode(one, cached_.size(), true)) {
      lib_->llama_memory_seq_rm(memory, 0, -1, -1);
      cached_.clear();
      return std::unexpected(
          Failure{500, std::string(texts::kCodeDecodeFailed), std::string(texts::kDecodeFailed)});
    }
    // Added only after the decode succeeded, so the list never holds a token the context lacks.
    cached_.push_back(next);
  }
  result.predicted_ms = ms_since(t1);
  return result;
}

}  // namespace engine_server
