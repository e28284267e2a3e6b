#include "corvane_node/executor.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "corvane_gateway/texts.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_telemetry/redact.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_node::executor {
namespace {

namespace gw = corvane_gateway;
namespace rt = corvane_runtime;
namespace utf8 = platform::codec::utf8;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
const corvane_telemetry::redact::Redactor kRedactor;
// Longer than a restart of the engine takes (its pause and the model load), well inside a
// request's time budget.
constexpr auto kEngineRestartWait = std::chrono::seconds(60);

struct EngineTask {
  std::shared_ptr<rt::InferenceRuntime> runtime;
  rt::ModelHandle handle;
  std::vector<std::uint32_t> prompt;
  rt::SamplingParams sampling;
  std::uint32_t max_tokens = 0;
  std::chrono::milliseconds budget{1};
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
};

gw::ErrorEvent detokenize_failed() {
  return gw::ErrorEvent{std::string(texts::kDetokenizeFailed), false, std::nullopt};
}

enum class Flush { Batch, Last };

using TextResult = std::optional<rt::RuntimeResult<std::string>>;

// The ids decoded and not yet sent as text. While the stream names every id's bytes, they are
// kept too, and the text is made here: the engine's detokenize is the same lossy reading of the
// same bytes, and asking for it costs a round trip per batch.
struct Pending {
  std::vector<std::uint32_t> ids;
  std::string bytes;              // the ids' bytes, one after the other
  std::vector<std::size_t> ends;  // where each id's bytes end in `bytes`
  bool named = true;              // every id of this run came with its bytes

  void push(rt::DecodeToken& token) {
    ids.push_back(token.id);
    if (!named) return;
    if (!token.bytes) {
      named = false;
      bytes.clear();
      ends.clear();
      return;
    }
    bytes += *token.bytes;
    ends.push_back(bytes.size());
  }

  // The text of the first `n` ids, from their bytes.
  [[nodiscard]] std::string text_of(std::size_t n) const {
    const std::size_t size = n == 0 ? 0 : ends[n - 1];
    return utf8::lossy(std::string_view(bytes).substr(0, size), utf8::Replacement::per_byte);
  }

  void drop_front(std::size_t n) {
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    if (!named || n == 0) return;
    const std::size_t cut = ends[n - 1];
    bytes.erase(0, cut);
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto& e : ends) e -= cut;
  }
};

boost::asio::awaitable<void> detokenize_into(std::shared_ptr<rt::InferenceRuntime> runtime,
                                             std::vector<std::uint32_t> ids, TextResult* out) {
  out->emplace(co_await runtime->detokenize(ids));
}

// Detokenizes `pending` into `out`. A batch whose text ends in a replacement character (the
// engine writes one for a character whose bytes continue in the next ids) holds back the fewest
// trailing ids, at most kMaxHeldIds, that leave whole text; without the ids' bytes the shorter
// texts are asked for at once, not one after the other, from this task's own strand (a task each
// would cost a hand-off per request). The last flush takes everything. False on a runtime
// failure.
boost::asio::awaitable<bool> take_text(const std::shared_ptr<rt::InferenceRuntime>& runtime,
                                       Pending& pending, Flush mode,
                                       std::optional<std::string>& out) {
  out.reset();
  const std::size_t n = pending.ids.size();
  if (pending.named) {
    std::string text = pending.text_of(n);
    std::size_t take = n;
    if (mode != Flush::Last && n > 1 && text.ends_with(kReplacement)) {
      const std::size_t count = std::min(kMaxHeldIds, n - 1);
      for (std::size_t held = 1; held <= count; ++held) {
        auto shorter = pending.text_of(n - held);
        // The last one is taken even when it still ends inside a character.
        if (!shorter.ends_with(kReplacement) || held == count) {
          take = n - held;
          text = std::move(shorter);
          break;
        }
      }
    }
    pending.drop_front(take);
    out = std::move(text);
    co_return true;
  }
  auto text = co_await runtime->detokenize(std::span(pending.ids.data(), n));
  if (!text) co_return false;
  const bool cut = mode != Flush::Last && text->ends_with(kReplacement);
  std::size_t take = n;
  if (cut && n > 1) {
    namespace asio = boost::asio;
    const std::size_t count = std::min(kMaxHeldIds, n - 1);
    std::vector<TextResult> shorter(count);
    const auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, detokenize_into(runtime, {}, nullptr), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t held = 1; held <= count; ++held) {
      auto op = detokenize_into(
          runtime, std::vector<std::uint32_t>(pending.ids.begin(), pending.ids.end() - held),
          &shorter[held - 1]);
      ops.push_back(asio::co_spawn(ex, std::move(op), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    (void)co_await std::move(group).async_wait(asio::experimental::wait_for_all(),
                                               asio::use_awaitable);
    bool failed = false;
    bool found = false;
    for (std::size_t i = 0; i < shorter.size(); ++i) {
      auto& r = shorter[i];  // empty when its request threw
      if (!r || !*r) {
        failed = true;
        continue;
      }
      // The last one is taken even when it still ends inside a character.
      if (!found && (!(*r)->ends_with(kReplacement) || i + 1 == shorter.size())) {
        found = true;
        take = n - (i + 1);
        text = std::move(*r);
      }
    }
    if (failed) co_return false;
  }
  pending.drop_front(take);
  out = std::move(*text);
  co_return true;
}

// The run's events, made as the reader asks for them: the engine's stream is read in the
// reader's own task, so a batch of text reaches it without a hand-off to another thread (a
// wake-up of an idle worker costs more than the batch's own work). Dropping the stream ends the
// engine's request at once.
class EngineStream final : public gw::EventStream {
 public:
  explicit EngineStream(EngineTask t)
      : t_(std::move(t)),
        stream_(t_.runtime->decode_stream_events(t_.handle, t_.prompt, t_.sampling, t_.max_tokens,
                                                 t_.budget)),
        start_(std::chrono::steady_clock::now()) {
    pending_.ids.reserve(kBatchIds + kMaxHeldIds);
    // A reader learns that the run began before the first token is decoded.
    queue_.emplace_back(gw::AcceptedEvent{0, 0});
  }

  boost::asio::awaitable<std::optional<gw::ExecutorEvent>> next() override {
    if (at_ == queue_.size() && !finished_) co_await produce();
    co_return ready();
  }

  std::optional<gw::ExecutorEvent> ready() override {
    if (at_ == queue_.size()) return std::nullopt;
    gw::ExecutorEvent event = std::move(queue_[at_++]);
    if (at_ == queue_.size()) {
      queue_.clear();
      at_ = 0;
    }
    return event;
  }

 private:
  void end_with(gw::ExecutorEvent event) {
    queue_.push_back(std::move(event));
    stream_.reset();
    finished_ = true;
  }

  // Reads the engine's stream until a batch of text is queued or the run is over.
  boost::asio::awaitable<void> produce() {
    while (stream_) {
      auto item = co_await stream_->next();
      if (!item) break;
      if (!*item) {
        end_with(decode_failed(item->error()));
        co_return;
      }
      if (const auto* timing = std::get_if<rt::DecodeTimings>(&**item)) {
        timings_ = *timing;
        continue;
      }
      ++decoded_;
      pending_.push(std::get<rt::DecodeToken>(**item));
      if (pending_.ids.size() < kBatchIds) continue;
      std::optional<std::string> text;
      if (!co_await text_of_pending(Flush::Batch, text)) {
        end_with(detokenize_failed());
        co_return;
      }
      queue_.emplace_back(gw::TokenEvent{std::move(*text), index_++});
      co_return;
    }
    stream_.reset();
    finished_ = true;

    // The last text, the usage and the end, taken together.
    if (!pending_.ids.empty()) {
      std::optional<std::string> text;
      if (!co_await text_of_pending(Flush::Last, text)) {
        queue_.emplace_back(detokenize_failed());
        co_return;
      }
      queue_.emplace_back(gw::TokenEvent{std::move(*text), index_});
    }
    gw::UsageEvent usage;
    usage.prompt_tokens = static_cast<std::uint32_t>(t_.prompt.size());
    usage.completion_tokens = decoded_;
    if (timings_) {
      usage.prefill_ms = timings_->prompt_ms;
      usage.decode_ms = timings_->predicted_ms;
    } else {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      usage.decode_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    }
    queue_.emplace_back(usage);
    queue_.emplace_back(
        gw::DoneEvent{decoded_ >= t_.max_tokens ? gw::FinishReason::Length : gw::FinishReason::Stop});
  }

  // Asked of the engine, the shorter texts are asked for at once from a strand of their own, so
  // that a reader on any executor may ask.
  boost::asio::awaitable<bool> text_of_pending(Flush mode, std::optional<std::string>& text) {
    namespace asio = boost::asio;
    if (pending_.named) co_return co_await take_text(t_.runtime, pending_, mode, text);
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, take_text(t_.runtime, pending_, mode, text),
                                      asio::use_awaitable);
  }

  gw::ErrorEvent decode_failed(const rt::RuntimeError& error) const {
    const auto code = decode_error_code(error);
    const std::string text = error.to_string();
    // The cause goes to the user and the log (a prompt longer than the context says so), with
    // anything like a credential replaced and cut short.
    const std::string detail = kRedactor.redact_field(texts::kFieldDetail, text);
    if (t_.telemetry) {
      const auto status = error.kind() == rt::RuntimeErrorKind::Api
                              ? fmt::format("{}", error.cause<rt::ApiReply>()->status)
                              : "0";
      const auto detail_bytes = fmt::format("{}", text.size());
      t_.telemetry->log(corvane_telemetry::Level::Warn, texts::kDecodeFailedEvent,
                        {{"code", code},
                         {"status", status},
                         {"detail_bytes", detail_bytes},
                         {texts::kFieldDetail, detail}});
    }
    return gw::ErrorEvent{std::string(code), false, decoded_, detail};
  }

  EngineTask t_;
  rt::DecodeStreamPtr stream_;  // set while the engine's request runs
  std::chrono::steady_clock::time_point start_;
  std::vector<gw::ExecutorEvent> queue_;  // taken from `at_` on
  std::size_t at_ = 0;
  bool finished_ = false;
  std::uint32_t decoded_ = 0;
  std::uint32_t index_ = 0;
  Pending pending_;
  std::optional<rt::DecodeTimings> timings_;
};

}  // namespace

std::string render_chatml(const std::vector<gw::NormalizedMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "<|im_start|>";
    out += m.role;
    out += '\n';
    out += m.content;
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  return out;
}

std::string_view decode_error_code(const rt::RuntimeError& error) {
  switch (error.kind()) {
    case rt::RuntimeErrorKind::Unsupported:
      return "engine_unsupported";
    case rt::RuntimeErrorKind::Http:
      return "engine_transport";
    case rt::RuntimeErrorKind::Timeout:
      return "deadline_exceeded";
    case rt::RuntimeErrorKind::Api:
      return "engine_api_error";
    case rt::RuntimeErrorKind::MalformedResponse:
      return "engine_malformed_response";
    case rt::RuntimeErrorKind::InvalidProfile:
      return "engine_invalid_profile";
    case rt::RuntimeErrorKind::TokenOutOfRange:
      return "engine_token_out_of_range";
    case rt::RuntimeErrorKind::Cancelled:
      return "cancelled";
    case rt::RuntimeErrorKind::NotLoaded:
      return "engine_not_loaded";
    case rt::RuntimeErrorKind::InvalidDescriptor:
      return "engine_invalid_descriptor";
  }
  return "engine_transport";
}

boost::asio::awaitable<std::expected<gw::EventStreamPtr, gw::ExecutorError>>
SingleLocalExecutor::execute(gw::NormalizedRequest request) {
  if (!runtime_ || !profile_id_)
    co_return std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::NoPeer>());
  if (request.model != *profile_id_) {
    co_return std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(
        std::string(texts::kProfileMismatch)));
  }
  if (health_) {
    // While the supervisor restarts the engine, wait for it (bounded) instead of failing.
    auto health = *health_;
    const auto until = std::chrono::steady_clock::now() + kEngineRestartWait;
    while (health.get() == engine::EngineState::Restarting &&
           std::chrono::steady_clock::now() < until) {
      auto changed = co_await platform::async::with_deadline(until, health.changed());
      if (!changed || !*changed) break;
    }
    if (health.get() != engine::EngineState::Serving) {
      co_return std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(
          std::string(gw::texts::kCodeEngineUnavailable)));
    }
  }
  const auto prompt_text = render_chatml(request.messages);
  auto prompt = co_await runtime_->tokenize(prompt_text);
  if (!prompt) {
    co_return std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(
        std::string(texts::kTokenizeFailed)));
  }
  auto handle = co_await runtime_->load(*profile_id_);
  if (!handle) {
    co_return std::unexpected(
        gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(std::string(texts::kLoadFailed)));
  }
  EngineTask task{
      runtime_,
      std::move(*handle),
      std::move(*prompt),
      rt::SamplingParams{request.temperature, request.top_p, request.top_k, request.seed},
      request.max_tokens,
      std::chrono::milliseconds(std::max<std::uint32_t>(request.deadline_ms, 1)),
      telemetry_};
  co_return std::make_unique<EngineStream>(std::move(task));
}

}  // namespace corvane_node::executor
