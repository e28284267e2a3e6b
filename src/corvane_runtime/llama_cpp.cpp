/*
 * Drives an engine's HTTP server: requests carry the bearer key, and replies or refusals become a
 * RuntimeResult. Single-reply calls go through post_json() or get_json() into finish_reply(),
 * while decode_stream_events() hands out an SseStream that sends its request at the first next()
 * and cuts server-sent events out of a buffer. Streams hold shared pointers to the client and to
 * AdapterShared, where the measured rates sit behind rates_lock, so they do not depend on the
 * adapter's life. cancel() uses neither of these and runs on a thread of its own.
 */
#include "corvane_runtime/llama_cpp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "corvane_runtime/llama_cpp_records.hpp"
#include "corvane_runtime/texts.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/http/client.hpp"
#include "platform/json/write.hpp"

namespace corvane_runtime {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using platform::http::Client;
using platform::http::HttpError;
using platform::http::Request;

namespace {

std::uint64_t ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) {
    return 0;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Drops every trailing slash, so that a base ending in "//" joined to a path starting with "/"
// keeps one slash; a base of slashes alone becomes empty.
std::string trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  return std::string(base);
}

// Request bodies are built outside the coroutines (g++ 12 miscompiles braced JSON there).
json::object one_member(std::string_view key, json::value value) {
  json::object o;
  o[key] = std::move(value);
  return o;
}

// The prompt goes out as token ids rather than text, so the engine gets exactly the ids the caller
// holds.
json::object completion_body(std::span<const std::uint32_t> prompt, std::uint32_t max_tokens,
                             bool stream) {
  json::object o;
  o["max_tokens"] = max_tokens;
  o["prompt"] = json::array(prompt.begin(), prompt.end());
  o["stream"] = stream;
  return o;
}

}  // namespace

// Compact, keys in ascending byte order; a non-finite float is written as null.
static std::string body_text(const json::object& body) {
  platform::json::WriteOptions o;
  o.order = platform::json::KeyOrder::sorted;
  o.floats = platform::json::FloatPolicy::write_non_finite_as_null;
  auto t = platform::json::to_text(body, o);
  return t ? std::move(*t) : std::string("{}");
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, platform::codec::utf8::prefix_bytes(text, n)));
}

// Default parameters are sent as temperature 0 alone, which asks for greedy decoding; otherwise
// the three settings go out, and the seed only if one was given.
json::object sampling_body(const SamplingParams& p) {
  if (p.is_default()) {
    return json::object{{"temperature", 0.0}};
  }
  json::object o;
  o["temperature"] = static_cast<double>(p.temperature);
  o["top_p"] = static_cast<double>(p.top_p);
  o["top_k"] = p.top_k;
  if (p.seed) {
    o["seed"] = *p.seed;
  }
  return o;
}

// Maps one logprob entry to a token id, using its bytes through the vocabulary and the id it may
// carry. The result is an id, or an empty optional when the entry has neither id nor bytes, or an
// error when the two sources disagree or when bytes without an id are not in the vocabulary.
// Callers differ on the empty optional: decode_step() falls back to the text, the stream fails.
RuntimeResult<std::optional<std::uint32_t>> exact_token_id(const TokenVocab& vocab,
                                                           const LogprobEntry& entry) {
  if (!entry.id && !entry.bytes) {
    return std::optional<std::uint32_t>{};
  }
  if (!vocab.ids.empty()) {
    static const std::vector<std::uint8_t> kEmpty;
    const auto& bytes = entry.bytes ? *entry.bytes : kEmpty;
    if (auto it = vocab.ids.find(bytes); it != vocab.ids.end()) {
      // Suppose the vocabulary maps the bytes to 42: an entry with id 42 or with no id gives 42,
      // and one with id 7 is refused.
      if (entry.id && *entry.id != it->second) {
        return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
            fmt::format(texts::kIdDisagreement, *entry.id, it->second)));
      }
      return std::optional<std::uint32_t>(it->second);
    }
  }
  if (entry.id) {
    return std::optional<std::uint32_t>(*entry.id);
  }
  const std::string bytes_text =
      entry.bytes ? fmt::format(texts::kPresentBytes, fmt::join(*entry.bytes, ", "))
                  : std::string(texts::kAbsent);
  return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
      fmt::format(texts::kNotInVocab, texts::kAbsent, bytes_text)));
}

// Accepts two shapes of error reply, an object with a string "code" and a bare string:
// {"error":{"code":"busy"}} and {"error":"busy"} both give "busy". Anything else, invalid JSON
// included, gives the unknown code instead of a failure.
std::string extract_error_code(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return std::string(texts::kUnknownCode);
  }
  const auto* err = v.get_object().if_contains("error");
  if (err == nullptr) {
    return std::string(texts::kUnknownCode);
  }
  if (err->is_object()) {
    if (const auto* code = err->get_object().if_contains("code"); code && code->is_string()) {
      return std::string(code->get_string());
    }
    return std::string(texts::kUnknownCode);
  }
  if (err->is_string()) {
    return std::string(err->get_string());
  }
  return std::string(texts::kUnknownCode);
}

// A timeout reports the time really spent since start, not the configured limit; other client
// errors keep their text.
RuntimeError http_client_error(const HttpError& error, Clock::time_point start) {
  if (error.kind() == platform::http::ErrorKind::Timeout) {
    return RuntimeError::make<RuntimeError::Kind::Timeout>(ms_since(start));
  }
  return RuntimeError::make<RuntimeError::Kind::Http>(error.to_string());
}

// Overwrites the last rate and is no average: 10 tokens in 5000 microseconds are 10 / 5.0 = 2
// tokens per ms. Intervals under one microsecond are ignored, which keeps the divisor above zero,
// while zero tokens over a real interval store a rate of 0.
void record_decode_rate(AdapterShared& shared, std::uint64_t tokens, Clock::duration elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (us <= 0) {
    return;
  }
  const double rate =
      tokens == 0 ? 0.0 : static_cast<double>(tokens) / (static_cast<double>(us) / 1000.0);
  std::unique_lock lock(shared.rates_lock);
  shared.rates.decode_tokens_per_ms = rate;
}

// Unlike the decode rate, zero tokens leave the old value in place. Writing !(ms > 0.0) instead of
// ms <= 0.0 also rejects NaN.
void record_prefill_rate(AdapterShared& shared, std::uint64_t tokens, double ms) {
  if (tokens == 0 || !(ms > 0.0)) {
    return;
  }
  std::unique_lock lock(shared.rates_lock);
  shared.rates.prefill_tokens_per_ms = static_cast<double>(tokens) / ms;
}

// ---- the adapter

RuntimeResult<std::shared_ptr<LlamaCppAdapter>> LlamaCppAdapter::make(LlamaCppConfig config) {
  // The engine is reached by loopback address: no redirects, no resolver of our own.
  auto client = Client::builder().timeout(config.request_timeout).max_redirects(0).build();
  if (!client) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
        fmt::format(texts::kClientBuildFailed, client.error().to_string())));
  }
  return std::shared_ptr<LlamaCppAdapter>(
      new LlamaCppAdapter(std::move(config), std::make_shared<Client>(std::move(*client))));
}

LlamaCppAdapter::LlamaCppAdapter(LlamaCppConfig config, std::shared_ptr<Client> client)
    : config_(std::move(config)),
      client_(std::move(client)),
      shared_(std::make_shared<AdapterShared>()) {}

LlamaCppAdapter::~LlamaCppAdapter() = default;

std::string LlamaCppAdapter::url(std::string_view path) const {
  return trim_slashes(config_.base_url) + std::string(path);
}

// Turns an HTTP answer into T or an error. A 2xx body must be read and then parsed, and either
// step can fail; for other statuses a body that cannot be read counts as empty, and the status is
// still reported. path only labels the parse error, and its characters must live until the
// coroutine ends.
template <class T>
asio::awaitable<RuntimeResult<T>> finish_reply(platform::http::Response response,
                                               std::string_view path) {
  const auto status = response.status();
  if (status >= 200 && status <= 299) {
    auto text = co_await response.text();
    if (!text) {
      co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
          fmt::format(texts::kBodyReadFailed, text.error().to_string())));
    }
    auto parsed = records::parse<T>(*text);
    if (!parsed) {
      co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
          fmt::format(texts::kReplyMalformed, path, parsed.error().to_string())));
    }
    co_return std::move(*parsed);
  }
  auto text = co_await response.text();
  const std::string body = text ? std::move(*text) : std::string();
  co_return std::unexpected(api_error({status, extract_error_code(body), first_chars(body, 300)}));
}

// The coroutine body does not run before it is awaited, so body and path must live until then; a
// temporary is fine when made in the same co_await expression. start is taken before sending, so a
// timeout reports the whole wait.
template <class T>
asio::awaitable<RuntimeResult<T>> LlamaCppAdapter::post_json(std::string_view path,
                                                             const json::object& body,
                                                             std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  auto req = Request::post(url(path));
  req.bearer(config_.api_key);
  req.text(body_text(body), "application/json");
  req.with_timeout(timeout);
  auto res = co_await client_->send(std::move(req));
  if (!res) {
    co_return std::unexpected(http_client_error(res.error(), start));
  }
  co_return co_await finish_reply<T>(std::move(*res), path);
}

// Sets no timeout of its own: the one given to the client in make() applies.
template <class T>
asio::awaitable<RuntimeResult<T>> LlamaCppAdapter::get_json(std::string_view path) {
  const auto start = Clock::now();
  auto req = Request::get(url(path));
  req.bearer(config_.api_key);
  auto res = co_await client_->send(std::move(req));
  if (!res) {
    co_return std::unexpected(http_client_error(res.error(), start));
  }
  co_return co_await finish_reply<T>(std::move(*res), path);
}

RuntimeDescriptor LlamaCppAdapter::id() const {
  if (config_.pinned_descriptor) {
    // Only the pin document's tag and 64-hex build hash are ever configured.
    return RuntimeDescriptor{std::string(texts::kEngineName), config_.pinned_descriptor->version,
                             config_.pinned_descriptor->build_hash};
  }
  // Without a pin the build hash is 64 zeros, which keeps the length of a real one.
  return RuntimeDescriptor{std::string(texts::kEngineName), std::string(texts::kUnpinnedVersion),
                           std::string(64, '0')};
}

asio::awaitable<RuntimeResult<ModelHandle>> LlamaCppAdapter::load(std::string_view profile_id) {
  if (profile_id.empty()) {
    co_return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::InvalidProfile>(std::string()));
  }
  std::string id(profile_id);
  // The model list is fetched only to see that the engine answers with a valid reply; its contents
  // are dropped, and profile_id is not looked up in it.
  auto models = co_await get_json<records::ModelsResponse>(texts::kPathModels);
  if (!models) {
    co_return std::unexpected(models.error());
  }
  // fetch_add gives each successful load a new number, even for the same profile, without taking a
  // lock.
  co_return ModelHandle{std::move(id), shared_->next_handle.fetch_add(1)};
}

asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> LlamaCppAdapter::tokenize(
    std::string_view text) {
  auto r = co_await post_json<records::TokenizeResponse>(
      texts::kPathTokenize, one_member("content", json::string(text)), config_.request_timeout);
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return std::move(r->tokens);
}

asio::awaitable<RuntimeResult<std::string>> LlamaCppAdapter::detokenize(
    std::span<const std::uint32_t> ids) {
  auto r = co_await post_json<records::DetokenizeResponse>(
      texts::kPathDetokenize, one_member("tokens", json::array(ids.begin(), ids.end())),
      config_.request_timeout);
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return std::move(r->content);
}

// Runs the prompt by asking for one token, whose value is dropped; the measured time therefore
// covers the round trip and that token as well. The commitment is computed here from the tokens
// passed in, not from the engine's reply.
asio::awaitable<RuntimeResult<KvCommitment>> LlamaCppAdapter::prefill(
    const ModelHandle& /*handle*/, std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        std::string(texts::kPrefillEmpty)));
  }
  const auto start = Clock::now();
  const json::object body = completion_body(tokens, 1, false);
  auto r = co_await post_json<records::CompletionsResponse>(texts::kPathCompletions, body,
                                                            config_.request_timeout);
  if (!r) {
    co_return std::unexpected(r.error());
  }
  const std::uint64_t count = r->usage ? r->usage->prompt_tokens : tokens.size();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  if (count != 0 && us > 0) {
    std::unique_lock lock(shared_->rates_lock);
    shared_->rates.prefill_tokens_per_ms =
        static_cast<double>(count) / (static_cast<double>(us) / 1000.0);
  }
  co_return KvCommitment::make(0, tokens);
}

// One round trip suffices when the reply's logprobs name the token. Otherwise the generated text
// is tokenized in a second request and the first id of it is returned; the recorded rate then
// covers both requests.
asio::awaitable<RuntimeResult<std::uint32_t>> LlamaCppAdapter::decode_step(
    const ModelHandle& /*handle*/, std::span<const std::uint32_t> prefix,
    const SamplingParams& sampling) {
  if (prefix.empty()) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        std::string(texts::kDecodeStepEmpty)));
  }
  const auto start = Clock::now();
  json::object body = completion_body(prefix, 1, false);
  if (config_.disable_cache_prompt) {
    body["cache_prompt"] = false;
  }
  // Logprobs are asked for only with a vocabulary, as the exact path below needs both.
  if (config_.vocab) {
    body["logprobs"] = true;
  }
  for (auto& [k, v] : sampling_body(sampling)) {
    body[k] = v;
  }
  auto r = co_await post_json<records::CompletionsResponse>(texts::kPathCompletions, body,
                                                            config_.request_timeout);
  if (!r) {
    co_return std::unexpected(r.error());
  }
  if (r->choices.empty()) {
    co_return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::MalformedResponse>(std::string(texts::kNoChoices)));
  }
  const auto& choice = r->choices.front();
  if (choice.logprobs && config_.vocab && !choice.logprobs->content.empty()) {
    auto id = exact_token_id(*config_.vocab, choice.logprobs->content.front());
    if (!id) {
      co_return std::unexpected(id.error());
    }
    if (*id) {
      record_decode_rate(*shared_, 1, Clock::now() - start);
      co_return **id;
    }
  }
  if (choice.text.empty()) {
    co_return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::MalformedResponse>(std::string(texts::kEmptyText)));
  }
  auto t = co_await post_json<records::TokenizeResponse>(
      texts::kPathTokenize, one_member("content", json::string(choice.text)),
      config_.request_timeout);
  if (!t) {
    co_return std::unexpected(t.error());
  }
  record_decode_rate(*shared_, 1, Clock::now() - start);
  if (t->tokens.empty()) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        std::string(texts::kTokenizeNoIds)));
  }
  co_return t->tokens.front();
}

// Builds the proposal token by token: each greedy step sees the prefix plus the tokens found so
// far, so n tokens cost at least n requests. An end-of-sequence token ends the proposal early and
// is left out, which is why the result may be shorter than n or empty. A failing step discards the
// tokens gathered before it.
asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> LlamaCppAdapter::propose(
    const ModelHandle& handle, std::span<const std::uint32_t> prefix, std::uint32_t n) {
  std::vector<std::uint32_t> out;
  if (n == 0) {
    co_return out;
  }
  const auto start = Clock::now();
  const SamplingParams greedy{};
  std::vector<std::uint32_t> context(prefix.begin(), prefix.end());
  while (out.size() < n) {
    const auto elapsed = Clock::now() - start;
    // Checked between steps only; a step already running is bounded by the timeout of its own
    // requests.
    if (elapsed >= config_.request_timeout) {
      co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::Timeout>(ms_since(start)));
    }
    auto t = co_await decode_step(handle, context, greedy);
    if (!t) {
      co_return std::unexpected(t.error());
    }
    if (config_.vocab && config_.vocab->eos_token_id && *t == *config_.vocab->eos_token_id) {
      break;
    }
    context.push_back(*t);
    out.push_back(*t);
  }
  co_return out;
}

RuntimeMetrics LlamaCppAdapter::metrics() const {
  std::shared_lock lock(shared_->rates_lock);
  return shared_->rates;
}

// ---- streams

namespace {

// Reads a completion as server-sent events, one decode event per next(). next() turns an error
// into the last item, next_decode_event() runs the connection, consume_sse_event() interprets one
// event, and end_step() closes the stream, handing out the engine's timings first if they came.
// decode_stream_events() fills the request fields before the first next().
class SseStream final : public DecodeStream {
 public:
  enum class Phase { NotStarted, Streaming, Finished };

  std::string endpoint;
  std::string api_key;
  std::string request_body;
  std::chrono::milliseconds timeout{};
  Clock::time_point started;
  std::shared_ptr<Client> client;
  std::shared_ptr<AdapterShared> shared;
  std::shared_ptr<const TokenVocab> vocab;
  std::optional<std::uint32_t> eos;
  static constexpr std::size_t kReadBlock = 16 * 1024;
  // The most bytes one event may take; an engine's events are a few hundred bytes.
  static constexpr std::size_t kMaxEventBytes = 1024 * 1024;
  // Set to Finished while a step runs and put back to Streaming only when an event is returned, so
  // a step that fails leaves no half-read connection to resume.
  Phase phase = Phase::NotStarted;
  std::string buffer;
  std::size_t consumed = 0;  // bytes at the front of `buffer` already cut into events
  std::optional<platform::http::Response> response;
  std::uint32_t max_tokens = 0;
  std::uint32_t emitted = 0;
  // The end-of-sequence token was seen. Reading goes on for the timings, but no further token is
  // returned.
  bool stopped = false;
  bool done = false;
  // The engine's timings came or the end was reached; this keeps end_step() from recording a
  // clock-based rate over the engine's own figure.
  bool finished = false;
  // Held back until the end, so that the timings come after the tokens.
  std::optional<DecodeTimings> pending_timings;

  asio::awaitable<std::optional<DecodeItem>> next() override {
    if (done) {
      co_return std::nullopt;
    }
    auto r = co_await next_decode_event();
    if (!r) {
      done = true;
      co_return DecodeItem(std::unexpected(std::move(r.error())));
    }
    if (!*r) {
      co_return std::nullopt;
    }
    co_return DecodeItem(std::move(**r));
  }

  // Only reached with the first event; the stream's own step handles `done`.
  RuntimeResult<std::optional<DecodeEvent>> end_step() {
    // Without engine timings the rate is estimated from the tokens emitted and the time since the
    // stream was made.
    if (!finished) {
      finished = true;
      if (!pending_timings && emitted > 0) {
        record_decode_rate(*shared, emitted, Clock::now() - started);
      }
      done = true;
      return std::optional<DecodeEvent>{};
    }
    if (auto t = std::exchange(pending_timings, std::nullopt)) {
      return std::optional<DecodeEvent>(*t);
    }
    done = true;
    return std::optional<DecodeEvent>{};
  }

  // Takes one event without its closing blank line. An empty optional means that there is nothing
  // to hand out and the caller reads on: a comment, a chunk without a token, a token past the
  // limit. The view points into buffer, so nothing here may change it.
  RuntimeResult<std::optional<DecodeEvent>> consume_sse_event(std::string_view event) {
    // Nearly every event is one data line: that one is parsed in place, only more are joined.
    std::string_view single;
    std::size_t count = 0;
    std::string joined;
    std::size_t at = 0;
    while (at <= event.size()) {
      auto nl = event.find('\n', at);
      std::string_view line =
          event.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      // One past the size ends the loop after the last line, which has no newline.
      at = nl == std::string_view::npos ? event.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (line.empty() || line.front() == ':' || line.size() < 5 || !line.starts_with("data:")) {
        continue;
      }
      auto value = line.substr(5);
      if (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      if (++count == 1) {
        single = value;
        continue;
      }
      // Two data lines "a" and "b" become "a", a newline and "b", as the event-stream format joins
      // them.
      if (count == 2) joined.assign(single);
      joined += '\n';
      joined += value;
    }
    if (count == 0) {
      return std::optional<DecodeEvent>{};
    }
    if (count == 1 && single == "[DONE]") {
      return end_step();
    }
    auto chunk = records::parse<records::StreamChunk>(count == 1 ? single : joined);
    if (!chunk) {
      return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
          fmt::format(texts::kStreamChunk, chunk.error().to_string())));
    }
    if (chunk->error) {
      done = true;
      std::string code(texts::kGenerationError);
      std::string message(texts::kStreamErrorMessage);
      if (chunk->error->is_object()) {
        const auto& o = chunk->error->get_object();
        if (const auto* c = o.if_contains("code"); c && c->is_string()) code = c->get_string();
        if (const auto* m = o.if_contains("message"); m && m->is_string()) {
          message = m->get_string();
        }
      }
      // The HTTP status was already a success when generation failed, so 200 is reported with the
      // code and message from the event.
      return std::unexpected(api_error({200, std::move(code), first_chars(message, 300)}));
    }
    // Only a chunk with predicted_ms counts as final timings. It is read before the token checks
    // below, because it may carry no choices or arrive after the token limit.
    if (chunk->timings && chunk->timings->predicted_ms) {
      const auto& t = *chunk->timings;
      finished = true;
      record_prefill_rate(*shared, t.prompt_n, t.prompt_ms);
      const double pm = *t.predicted_ms;
      // NaN, infinity and negative values make no usable clock duration, so they skip the rate but
      // still reach the consumer in the timings.
      if (std::isfinite(pm) && pm >= 0.0) {
        record_decode_rate(*shared, t.predicted_n,
                           std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double, std::milli>(pm)));
      }
      pending_timings = DecodeTimings{t.prompt_n, t.prompt_ms, t.predicted_n, pm};
    }
    if (stopped || emitted >= max_tokens || chunk->choices.empty()) {
      return std::optional<DecodeEvent>{};
    }
    const auto& first = chunk->choices.front();
    if (!first.logprobs || first.logprobs->content.empty()) {
      return std::optional<DecodeEvent>{};
    }
    const auto& entry = first.logprobs->content.front();
    std::uint32_t id = 0;
    if (vocab) {
      auto r = exact_token_id(*vocab, entry);
      if (!r) return std::unexpected(r.error());
      // The stream has no text fallback as decode_step() has, so an entry with neither id nor
      // bytes is an error.
      if (!*r) {
        return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
            std::string(texts::kNoRepresentation)));
      }
      id = **r;
    } else if (entry.id) {
      id = *entry.id;
    } else {
      return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
          std::string(texts::kNoIdNoVocab)));
    }
    if (eos && *eos == id) {
      stopped = true;
      return std::optional<DecodeEvent>{};
    }
    ++emitted;
    DecodeToken token{id, std::nullopt};
    if (entry.bytes) token.bytes.emplace(entry.bytes->begin(), entry.bytes->end());
    return std::optional<DecodeEvent>(std::move(token));
  }

  asio::awaitable<RuntimeResult<std::optional<DecodeEvent>>> next_decode_event() {
    Phase current = std::exchange(phase, Phase::Finished);
    for (;;) {
      if (current == Phase::NotStarted) {
        auto req = Request::post(endpoint);
        req.bearer(api_key);
        req.text(request_body, "application/json");
        req.with_timeout(timeout);
        auto res = co_await client->send(std::move(req));
        if (!res) {
          done = true;
          co_return std::unexpected(http_client_error(res.error(), started));
        }
        const auto status = res->status();
        if (status < 200 || status > 299) {
          done = true;
          auto text = co_await res->text();
          const std::string body = text ? std::move(*text) : std::string();
          co_return std::unexpected(
              api_error({status, extract_error_code(body), first_chars(body, 300)}));
        }
        response.emplace(std::move(*res));
        buffer.clear();
        consumed = 0;
        current = Phase::Streaming;
        continue;
      }
      if (current == Phase::Streaming) {
        // Events are cut at `consumed`; the consumed bytes are dropped only when more arrive.
        const std::string_view rest = std::string_view(buffer).substr(consumed);
        std::size_t p = std::string::npos;
        std::size_t sep = 0;
        if (rest.size() >= 2) {
          p = rest.find("\n\n");
          sep = 2;
        }
        if (rest.size() >= 4) {
          // The earlier of the two separators wins: with "a", CR LF CR LF, "b", LF LF, the first
          // one at 1 beats the second at 6.
          if (auto q = rest.find("\r\n\r\n"); q != std::string::npos && q < p) {
            p = q;
            sep = 4;
          }
        }
        if (p != std::string::npos) {
          // Only the offset moves, the buffer stays as it is, so rest still points at the event
          // being parsed.
          consumed += p + sep;
          auto r = consume_sse_event(rest.substr(0, p));
          if (!r) {
            co_return r;
          }
          if (*r) {
            phase = Phase::Streaming;
            co_return r;
          }
          continue;
        }
        // Received straight behind the unread bytes: no piece is allocated per event.
        buffer.erase(0, std::exchange(consumed, 0));
        // Only an unfinished event is left here, so the limit applies to it and not to complete
        // events waiting in the buffer.
        const std::size_t kept = buffer.size();
        // A broken engine that never ends an event must not fill the memory.
        if (kept > kMaxEventBytes) {
          done = true;
          co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
              fmt::format(texts::kStreamEventTooLong, kMaxEventBytes)));
        }
        // The read overwrites the new room, so it is not zeroed first.
        buffer.resize_and_overwrite(kept + kReadBlock,
                                    [](char*, std::size_t size) { return size; });
        auto n = co_await response->read_some(
            std::span(reinterpret_cast<std::uint8_t*>(buffer.data()) + kept, kReadBlock));
        buffer.resize(kept + (n ? *n : 0));
        if (!n) {
          done = true;
          co_return std::unexpected(http_client_error(n.error(), started));
        }
        // End of the body. Bytes still without a closing blank line are not parsed, and the next
        // round goes to end_step().
        if (*n == 0) {
          response.reset();
          current = Phase::Finished;
          continue;
        }
        continue;
      }
      co_return end_step();
    }
  }
};

}  // namespace

// Prepares the request without sending it. The stream gets its own copy of what it needs, the
// prefix as JSON text, so the borrowed arguments need to last only for this call.
DecodeStreamPtr LlamaCppAdapter::decode_stream_events(const ModelHandle& /*handle*/,
                                                      std::span<const std::uint32_t> prefix,
                                                      const SamplingParams& sampling,
                                                      std::uint32_t max_tokens,
                                                      std::chrono::milliseconds timeout) {
  auto s = std::make_unique<SseStream>();
  if (prefix.empty()) {
    // A stream of one error item; nothing is sent.
    struct OneError final : DecodeStream {
      bool sent = false;
      asio::awaitable<std::optional<DecodeItem>> next() override {
        // exchange() returns the old flag, false the first time, so the error goes out once and
        // then the stream ends.
        if (std::exchange(sent, true)) co_return std::nullopt;
        co_return DecodeItem(
            std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
                std::string(texts::kStreamEmpty))));
      }
    };
    return std::make_unique<OneError>();
  }
  json::object body = completion_body(prefix, max_tokens, true);
  if (config_.vocab) {
    body["logprobs"] = true;
  }
  for (auto& [k, v] : sampling_body(sampling)) {
    body[k] = v;
  }
  s->endpoint = url(texts::kPathCompletions);
  s->api_key = config_.api_key;
  s->request_body = body_text(body);
  s->timeout = timeout;
  // Elapsed times count from here, not from the first next().
  s->started = Clock::now();
  s->client = client_;
  s->shared = shared_;
  s->vocab = config_.vocab;
  s->eos = config_.vocab ? config_.vocab->eos_token_id : std::nullopt;
  s->max_tokens = max_tokens;
  // With zero tokens the stream is over before it starts and sends nothing.
  s->done = max_tokens == 0;
  return s;
}

// Collects the whole stream, and drops the ids gathered so far if an error item comes. Timings
// items are passed over.
asio::awaitable<RuntimeResult<std::vector<std::uint32_t>>> LlamaCppAdapter::decode_stream(
    const ModelHandle& handle, std::span<const std::uint32_t> prefix,
    const SamplingParams& sampling, std::uint32_t max_tokens, std::chrono::milliseconds timeout) {
  auto stream = decode_stream_events(handle, prefix, sampling, max_tokens, timeout);
  std::vector<std::uint32_t> ids;
  // max_tokens comes from the caller and may be huge, so at most 1024 places are reserved ahead;
  // the vector can still grow past that.
  ids.reserve(std::min<std::uint32_t>(max_tokens, 1024));
  while (auto item = co_await stream->next()) {
    if (!*item) {
      co_return std::unexpected(std::move(item->error()));
    }
    if (const auto* t = std::get_if<DecodeToken>(&**item)) {
      ids.push_back(t->id);
    }
  }
  co_return ids;
}

// Blocks until the worker is done. The coroutine may refer to locals of this function, because
// join() comes before they go away.
RuntimeResult<void> LlamaCppAdapter::cancel(TaskId task) {
  const std::string address = trim_slashes(config_.base_url) + std::string(texts::kPathCancel);
  const std::string key = config_.api_key;
  const std::string body = body_text(one_member("task_id", task.value));
  // Its own thread, run time and client: nothing of the adapter's or the shared run time's
  // (which may be the very thread that waits here) is needed to reach the engine.
  auto send = [&]() -> asio::awaitable<RuntimeResult<void>> {
    const auto start = Clock::now();
    auto client = Client::builder().timeout(std::chrono::seconds(2)).build();
    if (!client) {
      co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::Http>(
          fmt::format(texts::kCancelClient, client.error().to_string())));
    }
    auto req = Request::post(address);
    req.bearer(key);
    req.text(body, "application/json");
    auto res = co_await client->send(std::move(req));
    if (!res) {
      co_return std::unexpected(http_client_error(res.error(), start));
    }
    // A refusal (a wrong key, no such route) means nothing was cancelled.
    if (const auto status = res->status(); status < 200 || status > 299) {
      auto text = co_await res->text();
      const std::string reply = text ? std::move(*text) : std::string();
      co_return std::unexpected(
          api_error({status, extract_error_code(reply), first_chars(reply, 300)}));
    }
    co_return RuntimeResult<void>{};
  };
  // This stays the result if the worker meets an exception or run_local() yields no value.
  RuntimeResult<void> result = std::unexpected(
      RuntimeError::make<RuntimeError::Kind::Http>(std::string(texts::kCancelPanicked)));
  try {
    std::thread worker([&] {
      try {
        auto r = platform::async::run_local(send());
        if (r) result = std::move(*r);
      } catch (const std::exception&) {
        // Left as the thread having panicked.
      }
    });
    // After join() the worker's write to result is visible here, so no lock is needed.
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(
        RuntimeError::make<RuntimeError::Kind::Http>(fmt::format(texts::kCancelThread, e.what())));
  }
  return result;
}

}  // namespace corvane_runtime
