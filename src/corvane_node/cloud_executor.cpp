/*
 * Sends a chat request to a cloud provider and turns its streamed reply into gateway events.
 * CloudApiExecutor::execute posts the body, maps a bad status to an error, and otherwise hands the
 * response to a StreamTask running on its own strand. That task cuts the bytes into lines, decodes
 * each one and puts events into a channel, from which the caller pulls them through ChannelStream.
 * Ownership decides shutdown: the task owns the response and the only sender, so the channel
 * closes when it ends, and destroying ChannelStream aborts the task.
 */
#include "corvane_node/cloud_executor.hpp"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "corvane_dns/resolver.hpp"
#include "corvane_node/texts.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/write.hpp"

namespace corvane_node::cloud_executor {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gw = corvane_gateway;
using Clock = std::chrono::steady_clock;

std::string_view default_base_url(CloudProviderId provider) {
  switch (provider) {
    case CloudProviderId::deepseek:
      return texts::kDeepseekBaseUrl;
    case CloudProviderId::openrouter:
      return texts::kOpenrouterBaseUrl;
  }
  // Reached only when the value matches neither case above.
  return texts::kDeepseekBaseUrl;
}

// Trailing slashes are removed first, so a configured base ending in "v1//" gives the same URL as
// one ending in "v1".
std::string chat_completions_url(const CloudApiConfig& config) {
  std::string base(config.base_url ? std::string_view(*config.base_url)
                                   : default_base_url(config.provider));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format(texts::kChatCompletionsUrl, base);
}

namespace {

json::value widened(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

}  // namespace

std::string request_body(const CloudApiConfig& config, const gw::NormalizedRequest& request) {
  json::array messages;
  for (const auto& m : request.messages) {
    messages.push_back(json::object{{"role", m.role}, {"content", m.content}});
  }
  json::object body;
  body["max_tokens"] = request.max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = config.model;
  body["stream"] = true;
  // Asks the provider to report token counts within the stream; on_line turns them into a
  // UsageEvent.
  body["stream_options"] = json::object{{"include_usage", true}};
  body["temperature"] = widened(request.temperature);
  body["top_p"] = widened(request.top_p);
  platform::json::WriteOptions options;
  // Sorting makes the text independent of insertion order: each message is written with content
  // before role, though it is built the other way round.
  options.order = platform::json::KeyOrder::sorted;
  options.floats = platform::json::FloatPolicy::write_non_finite_as_null;
  auto text = platform::json::to_text(body, options);
  return text ? std::move(*text) : std::string();
}

namespace {

// Whole seconds and the remainder are converted separately: 1,234,567,890 ns gives 1 * 1000.0 +
// 234.56789 = 1234.56789 ms.
double ms_between(Clock::time_point from, Clock::time_point to) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(d / 1'000'000'000) * 1000.0 +
         static_cast<double>(d % 1'000'000'000) / 1'000'000.0;
}

// Reads a token count without ever failing. A missing, negative or non-integer value gives 0, and
// one too large is capped: 5,000,000,000 becomes 4,294,967,295. Both integer kinds are tried
// because a JSON value may hold a number as signed or unsigned.
std::uint32_t count_of(const json::object& usage, std::string_view key) {
  const auto* v = usage.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v->as_uint64(), std::numeric_limits<std::uint32_t>::max()));
  }
  if (v->is_int64() && v->as_int64() >= 0) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(
        v->as_int64(), static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())));
  }
  return 0;
}

// Dropping the stream ends the reading task at once: its wait for the provider ends, and the
// provider's connection is closed instead of being read to its end (its tokens are billed).
class ChannelStream final : public gw::EventStream {
 public:
  ChannelStream(platform::async::Receiver<gw::ExecutorEvent> rx,
                platform::async::JoinHandle<void> reader)
      : rx_(std::move(rx)), reader_(std::move(reader)) {}
  ~ChannelStream() override { reader_.abort(); }
  ChannelStream(const ChannelStream&) = delete;
  ChannelStream& operator=(const ChannelStream&) = delete;
  // Passes events on until recv yields none, then joins the reader once to learn how it ended. A
  // reader that threw produces one last ErrorEvent; calls after that return nullopt.
  asio::awaitable<std::optional<gw::ExecutorEvent>> next() override {
    auto op = rx_.recv();
    auto event = co_await std::move(op);
    if (event || reported_) co_return event;
    // The reader is done. One that failed ended without its terminal event: the stream ends
    // as a broken provider stream does.
    reported_ = true;
    auto joined = co_await reader_.join();
    // A normal return means run sent its own terminal event or found the receiver gone, and a
    // cancelled reader was stopped on purpose, so neither adds an error.
    if (joined || joined.error().kind() == platform::async::JoinError::Kind::Cancelled) {
      co_return std::nullopt;
    }
    co_return gw::ExecutorEvent(
        gw::ErrorEvent{std::string(texts::kCloudStreamEnded), false, std::nullopt});
  }

 private:
  platform::async::Receiver<gw::ExecutorEvent> rx_;
  platform::async::JoinHandle<void> reader_;
  bool reported_ = false;
};

// Reads the provider's event stream into executor events; holds the only sender.
class StreamTask {
 public:
  StreamTask(platform::http::Response response, Clock::time_point start,
             platform::async::Sender<gw::ExecutorEvent> tx)
      : response_(std::move(response)), start_(start), tx_(std::move(tx)) {}

  // Reads until the completion marker, the end of the body, a failed read or an overlong line.
  // Only the marker counts as success; the other three end with an ErrorEvent carrying end_code.
  asio::awaitable<void> run() {
    std::string_view end_code = texts::kCloudStreamEnded;
    for (;;) {
      auto read = response_.chunk();
      auto chunk = co_await std::move(read);
      // A read error and the end of the body are treated alike, since either one before "[DONE]"
      // means the answer was cut short.
      if (!chunk || !*chunk) break;
      // Bytes are kept until their line is whole, so a character split across two reads is
      // decoded whole.
      buffer_.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
      std::size_t start = 0;
      std::size_t lf;
      // One read may hold several lines or none. The offset moves past each line while the buffer
      // stays untouched, so positions remain valid throughout the loop.
      while ((lf = buffer_.find('\n', start)) != std::string::npos) {
        std::string_view bytes(buffer_.data() + start, lf - start);
        start = lf + 1;
        while (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
        auto handle = on_line(platform::codec::utf8::lossy(
            bytes, platform::codec::utf8::Replacement::per_run));
        // Either the terminal event has been sent or nobody is listening, so no closing error
        // follows.
        if (co_await std::move(handle) || gone_) co_return;
      }
      // Removes all handled lines at once and leaves just the unfinished tail for the next read to
      // complete.
      buffer_.erase(0, start);
      // Measured after whole lines are gone, so many short lines in one read do not add up to the
      // limit. It bounds the memory a provider can take by never sending a newline.
      if (buffer_.size() > texts::kCloudLineLimit) {
        end_code = texts::kCloudLineTooLong;
        break;
      }
    }
    auto ended = send(gw::ErrorEvent{std::string(end_code), false, std::nullopt});
    co_await std::move(ended);
  }

 private:
  // True once the stream is complete.
  asio::awaitable<bool> on_line(std::string line) {
    constexpr std::string_view prefix = "data: ";
    // Blank separators, comments and other event-stream fields carry no payload and are passed
    // over.
    if (!line.starts_with(prefix)) co_return false;
    std::string_view payload = std::string_view(line).substr(prefix.size());
    while (!payload.empty() && std::isspace(static_cast<unsigned char>(payload.front()))) {
      payload.remove_prefix(1);
    }
    while (!payload.empty() && std::isspace(static_cast<unsigned char>(payload.back()))) {
      payload.remove_suffix(1);
    }
    if (payload == "[DONE]") {
      // If no usage arrived, one is sent before the DoneEvent with timings only. With the request
      // at 0 ms, the first token at 200 ms and the marker at 1200 ms, prefill is 200 and decode is
      // 1000.
      if (!usage_sent_) {
        gw::UsageEvent usage;
        if (first_) {
          usage.prefill_ms = ms_between(start_, *first_);
          usage.decode_ms = ms_between(*first_, Clock::now());
        }
        usage_sent_ = true;
        auto s = send(usage);
        co_await std::move(s);
      }
      auto done = send(gw::DoneEvent{length_ ? gw::FinishReason::Length : gw::FinishReason::Stop});
      co_await std::move(done);
      co_return true;
    }
    auto parsed = platform::json::parse(payload);
    // A payload that is not a JSON object is skipped and the stream goes on.
    if (!parsed || !parsed->is_object()) co_return false;
    const auto& obj = parsed->as_object();
    std::optional<std::string> token;
    // The array may be empty, as in a closing chunk that carries only usage. Only the first choice
    // is read.
    if (const auto* choices = obj.if_contains("choices");
        choices != nullptr && choices->is_array() && !choices->as_array().empty()) {
      const auto& first = choices->as_array().front();
      if (first.is_object()) {
        const auto& c = first.as_object();
        if (const auto* fr = c.if_contains("finish_reason"); fr != nullptr && fr->is_string()) {
          // Remembered until "[DONE]", where it selects the finish reason. A null finish_reason in
          // a later chunk leaves it unchanged.
          length_ = fr->as_string() == "length";
        }
        if (const auto* delta = c.if_contains("delta"); delta != nullptr && delta->is_object()) {
          const auto* content = delta->as_object().if_contains("content");
          // Empty content, common in an opening chunk that only names the role, is no token and
          // must not stop the prefill clock.
          if (content != nullptr && content->is_string() && !content->as_string().empty()) {
            token = std::string(content->as_string());
          }
        }
      }
    }
    // Handled before usage, so that a chunk with both emits its token first and counts it in the
    // decode time.
    if (token) {
      const auto now = Clock::now();
      if (!first_) first_ = now;
      last_ = now;
      auto s = send(gw::TokenEvent{std::move(*token), 0});
      co_await std::move(s);
    }
    if (const auto* usage = obj.if_contains("usage"); usage != nullptr) {
      gw::UsageEvent u;
      if (usage->is_object()) {
        u.prompt_tokens = count_of(usage->as_object(), "prompt_tokens");
        u.completion_tokens = count_of(usage->as_object(), "completion_tokens");
      }
      if (first_) u.prefill_ms = ms_between(start_, *first_);
      // Runs from the first token to the last, not to now, so a late usage chunk does not lengthen
      // it. A single token gives 0.
      if (first_ && last_) u.decode_ms = ms_between(*first_, *last_);
      usage_sent_ = true;
      auto s = send(u);
      co_await std::move(s);
    }
    co_return false;
  }

  // A consumer that has gone away ends the reading: dropping the response closes the
  // provider's connection.
  asio::awaitable<void> send(gw::ExecutorEvent event) {
    auto op = tx_.send(std::move(event));
    auto sent = co_await std::move(op);
    // Only recorded here; run checks it after each line and stops reading.
    if (!sent) gone_ = true;
  }

  platform::http::Response response_;
  Clock::time_point start_;
  platform::async::Sender<gw::ExecutorEvent> tx_;
  // Raw bytes received but not yet ended by a newline.
  std::string buffer_;
  // Arrival of the first non-empty token; unset until then, which leaves the timings at their
  // defaults.
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> last_;
  bool length_ = false;
  bool usage_sent_ = false;
  bool gone_ = false;
};

// Takes the pointer by value so that the coroutine frame keeps the task alive while run uses its
// members.
asio::awaitable<void> stream_events(std::shared_ptr<StreamTask> task) {
  auto run = task->run();
  co_await std::move(run);
}

// Reduces a transport failure to one fixed word for the error message. The timeout test comes
// first, so a timeout is not reported as "connect".
std::string transport_word(const platform::http::HttpError& e) {
  if (e.kind() == platform::http::ErrorKind::Timeout) return "timeout";
  if (platform::http::connect_failure(e.kind())) return "connect";
  if (e.kind() == platform::http::ErrorKind::Protocol) return "decode";
  return "transport";
}

}  // namespace

CloudApiExecutor::CloudApiExecutor(CloudApiConfig config,
                                   std::shared_ptr<platform::http::Client> client)
    : config_(std::move(config)), client_(std::move(client)) {}

std::expected<std::shared_ptr<CloudApiExecutor>, platform::http::HttpError>
CloudApiExecutor::create(CloudApiConfig config) {
  // The client is built once and shared by every execute call. The timeout is read from config
  // before config is moved into the executor.
  auto builder = corvane_dns::apply(platform::http::Client::builder());
  builder.timeout(config.timeout);
  auto client = builder.build();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<CloudApiExecutor>(
      std::move(config), std::make_shared<platform::http::Client>(std::move(*client)));
}

asio::awaitable<std::expected<gw::EventStreamPtr, gw::ExecutorError>> CloudApiExecutor::execute(
    gw::NormalizedRequest request) {
  using Result = std::expected<gw::EventStreamPtr, gw::ExecutorError>;
  std::string body = request_body(config_, request);
  // Taken before the request is sent, so the prefill time includes connecting and the provider's
  // own wait.
  const auto start = Clock::now();
  auto http_request = platform::http::Request::post(chat_completions_url(config_));
  http_request.bearer(config_.api_key);
  http_request.text(std::move(body), "application/json");
  auto send = client_->send(std::move(http_request));
  auto response = co_await std::move(send);
  if (!response) {
    co_return std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(
        fmt::format(texts::kCloudTransport, transport_word(response.error()))));
  }
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    // Rate limiting and server faults may pass, so 429 and 503 are retryable. Others, such as 401
    // or 404, would fail the same way again and are fatal.
    if (status == 429 || (status >= 500 && status <= 599)) {
      co_return std::unexpected(gw::retryable_error());
    }
    co_return std::unexpected(gw::ExecutorError::make<gw::ExecutorError::Kind::Fatal>(
        fmt::format(texts::kCloudHttp, status)));
  }
  auto [tx, rx] = platform::async::channel<gw::ExecutorEvent>(64);
  // The response and the sender move into the task, so its destruction both closes the provider's
  // connection and ends the channel.
  auto task = std::make_shared<StreamTask>(std::move(*response), start, std::move(tx));
  const auto executor = co_await asio::this_coro::executor;
  // A strand of its own keeps the reader's steps from overlapping, even when several threads serve
  // the caller's executor.
  auto reader =
      platform::async::spawn_on(asio::make_strand(executor), stream_events(std::move(task)));
  co_return Result(std::make_unique<ChannelStream>(std::move(rx), std::move(reader)));
}

}  // namespace corvane_node::cloud_executor
