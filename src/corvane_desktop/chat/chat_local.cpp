/*
 * Sends one chat turn to the gateway over HTTP and turns the event stream that comes back into a
 * reply. local_gateway_chat posts the body from request_body and feeds the response chunks to a
 * LocalStreamReader, which emits text pieces as they arrive and collects text, token count and
 * error. finish_local_turn then builds the ChatReply from that. A response outside 2xx is read as
 * a JSON error body instead. The turn is handed to keep_turn whenever a reply is made, but not
 * when a TurnError is returned.
 */
#include <fmt/core.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "corvane_desktop/chat/chat_texts.hpp"
#include "corvane_desktop/chat/chat_turn.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_dns/resolver.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/http/client.hpp"

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace tc = texts;
using boost::asio::awaitable;

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(180);
constexpr std::uint32_t kDefaultMaxTokens = 256;
constexpr std::size_t kCodeStrChars = 200;

// Null both when the key is absent and when its value is not a string, so callers need one check.
const json::string* text_at(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// {code, message} of an "error" member: a text code or none.
std::optional<ChatReplyError> error_of(const json::value& body) {
  // A body that is not an object, such as the null left by an unreadable response, gives no error.
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* error = object->if_contains("error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const auto* code = text_at(error->get_object(), "code");
  // Without a text code there is no error to report here, unlike in handle_line, which falls back
  // to kStreamError. A missing message only becomes empty.
  if (code == nullptr) return std::nullopt;
  const auto* message = text_at(error->get_object(), "message");
  return ChatReplyError{std::string(*code), message != nullptr ? std::string(*message) : std::string()};
}

json::object request_body(const LocalTurn& turn) {
  json::array messages;
  messages.reserve(turn.messages.size());
  for (const auto& m : turn.messages) messages.push_back(json::object{{"content", m.content}, {"role", m.role}});
  json::object body;
  body["max_tokens"] = turn.max_tokens.value_or(kDefaultMaxTokens);
  body["messages"] = std::move(messages);
  body["model"] = turn.profile_id;
  body["stream"] = true;
  const double temperature = turn.temperature;
  // JSON has no form for NaN or infinity, so such a temperature is sent as null.
  if (std::isfinite(temperature)) {
    body["temperature"] = temperature;
  } else {
    body["temperature"] = nullptr;
  }
  return body;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
}

// The content is left empty; finish_local_turn fills it in when text had streamed before the
// error.
ChatReply local_error_reply(ChatReplyError error, std::chrono::steady_clock::time_point start) {
  ChatReply reply;
  reply.elapsed_ms = elapsed_ms_since(start);
  reply.mode = tc::kModeLocalError;
  reply.served_by = std::string(tc::kServedByLocal);
  reply.error = std::move(error);
  return reply;
}

void log_local_error(const ChatState& state, const ChatReplyError& error) {
  const std::pair<std::string, std::string> fields[] = {{"code", error.code}, {"message", error.message}};
  log_event(*state.telemetry(), "warn", tc::kEventLocalError, fields);
}

}  // namespace

// Chunks may be cut anywhere, so an unfinished line waits in buffer_ and the lines of an
// unfinished event in event_ until a later call. An event whose blank line never comes is not
// handled. Returns false once an error event was read; the caller must then stop feeding, because
// the reader does not refuse further bytes itself.
bool LocalStreamReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  // Whole lines only, each ended by LF or CR LF; a blank one ends the event, whose lines are
  // handled then.
  std::size_t from = 0;
  bool going = true;
  for (auto eol = buffer_.find('\n'); going && eol != std::string::npos;
       eol = buffer_.find('\n', from)) {
    // The line is a view into buffer_, so consumed bytes are erased only after the loop.
    std::string_view line(buffer_.data() + from, eol - from);
    from = eol + 1;
    // Just one CR is removed: a line of two CRs before the LF is not blank and does not end the
    // event.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) {
      event_.emplace_back(line);
      continue;
    }
    for (const auto& l : event_) {
      // After an error the remaining lines of the event are skipped, and the outer loop stops as
      // well.
      going = handle_line(l);
      if (!going) break;
    }
    event_.clear();
  }
  // What stays is the start of a line whose LF has not arrived.
  buffer_.erase(0, from);
  return going;
}

// Handles one line of a finished event and returns false only for an error. Lines without the data
// prefix, and payloads that are not a JSON object, are passed over so that they do not end the
// stream.
bool LocalStreamReader::handle_line(std::string_view line) {
  if (line.size() < tc::kDataPrefix.size() || !line.starts_with(tc::kDataPrefix)) return true;
  const auto payload = line.substr(tc::kDataPrefix.size());
  // The done marker does not stop the reading; events after it still count.
  if (payload == tc::kDone) return true;
  boost::system::error_code ec;
  const auto value = json::parse(payload, ec);
  if (ec) return true;
  const auto* object = value.if_object();
  if (object == nullptr) return true;
  // Checked before the text and the usage, so a payload with an error adds neither. An error that
  // is no object, or has no text code, still ends the stream, under kStreamError.
  if (const auto* error = object->if_contains("error")) {
    const json::object* members = error->if_object();
    const auto* code = members != nullptr ? text_at(*members, "code") : nullptr;
    const auto* message = members != nullptr ? text_at(*members, "message") : nullptr;
    stream_.error = ChatReplyError{code != nullptr ? std::string(*code) : std::string(tc::kStreamError),
                                   message != nullptr ? std::string(*message) : std::string()};
    return false;
  }
  if (const auto* choices = object->if_contains("choices"); choices != nullptr && choices->is_array() &&
                                                             !choices->get_array().empty()) {
    // Only the first choice is read.
    const auto* first = choices->get_array()[0].if_object();
    const auto* delta = first != nullptr ? first->if_contains("delta") : nullptr;
    const auto* content = delta != nullptr && delta->is_object() ? text_at(delta->get_object(), "content") : nullptr;
    if (content != nullptr && !content->empty()) {
      if (delta_) delta_(*content);
      stream_.text.append(content->data(), content->size());
    }
  }
  // Not an alternative to choices: one payload can carry both text and usage, and the last valid
  // count wins.
  if (const auto* usage = object->if_contains("usage"); usage != nullptr && usage->is_object()) {
    const auto* tokens = usage->get_object().if_contains("completion_tokens");
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds are looked at. A negative count leaves the earlier one in place.
    if (tokens != nullptr && tokens->is_uint64()) stream_.completion_tokens = tokens->get_uint64();
    if (tokens != nullptr && tokens->is_int64() && tokens->get_int64() >= 0) {
      stream_.completion_tokens = static_cast<std::uint64_t>(tokens->get_int64());
    }
  }
  return true;
}

// The limit counts characters of the serialized text, quotes included, and prefix_bytes turns it
// into a byte length, so no UTF-8 character is split.
std::string code_str_of(const json::value& value) {
  const auto text = json::serialize(value);
  return text.substr(0, platform::codec::utf8::prefix_bytes(text, kCodeStrChars));
}

awaitable<ChatReply> finish_local_turn(ChatState& state, LocalStream stream,
                                       std::chrono::steady_clock::time_point start,
                                       PendingTurn pending) {
  if (stream.error) {
    // Logged first, because the error is moved into the reply below.
    log_local_error(state, *stream.error);
    // What streamed before the error stays: the reply carries it beside the error, which marks
    // it as cut, and the history keeps it.
    auto reply = local_error_reply(std::move(*stream.error), start);
    reply.content = std::string(corvane_telemetry::white_space::trim(stream.text));
    std::optional<std::string> answer;
    if (!reply.content.empty()) answer = reply.content;
    (void)co_await state.keep_turn(std::move(pending), std::move(answer));
    co_return reply;
  }
  ChatReply reply;
  reply.content = std::string(corvane_telemetry::white_space::trim(stream.text));
  reply.completion_tokens = stream.completion_tokens;
  // Taken before keep_turn is awaited, so that wait is not part of the reported time.
  reply.elapsed_ms = elapsed_ms_since(start);
  reply.tokens_per_second = tokens_per_second(reply.completion_tokens, reply.elapsed_ms);
  std::optional<std::string> answer;
  // Blank text is passed as no answer; add_finished_turn would store an assistant turn even for an
  // empty string.
  if (!reply.content.empty()) answer = reply.content;
  // The result also names the server: a label means the reply is marked as served by the cloud,
  // with that label as its mode; none means local.
  const auto cloud_label = co_await state.keep_turn(std::move(pending), std::move(answer));
  if (cloud_label) {
    reply.mode = *cloud_label;
    reply.served_by = std::string(tc::kServedByCloud);
  } else {
    reply.mode = tc::kModeLocalSingle;
    reply.served_by = std::string(tc::kServedByLocal);
  }
  co_return reply;
}

// Ends in one of three ways: a TurnError when the exchange fails or an error status has no usable
// error body, a LocalReply flagged true for a gateway error body, or one flagged false after a
// stream. An error inside the stream belongs to the last kind, since it travels in the reply
// itself.
awaitable<std::expected<LocalReply, TurnError>> local_gateway_chat(ChatState& state,
                                                                   LocalTurn turn) {
  const auto start = std::chrono::steady_clock::now();
  auto client = corvane_dns::apply(platform::http::Client::builder()).timeout(kExchangeTimeout).build();
  if (!client)
    co_return std::unexpected(
        TurnError::make<TurnError::Kind::Gateway>(client.error().to_string()));
  auto request = platform::http::Request::post(fmt::format(tc::kGatewayUrl, turn.gateway_addr));
  request.json(request_body(turn));
  auto response = co_await client->send(std::move(request));
  if (!response)
    co_return std::unexpected(
        TurnError::make<TurnError::Kind::Gateway>(response.error().to_string()));

  if (response->status() < 200 || response->status() > 299) {
    auto text = co_await response->text();
    // Stays null if the text cannot be read or is not JSON; error_of then finds nothing and the
    // TurnError carries "null".
    json::value body = nullptr;
    if (text) {
      boost::system::error_code ec;
      auto parsed = json::parse(*text, ec);
      if (!ec) body = std::move(parsed);
    }
    auto error = error_of(body);
    if (!error)
      co_return std::unexpected(
          TurnError::make<TurnError::Kind::GatewayNoErrorBody>(code_str_of(body)));
    log_local_error(state, *error);
    auto reply = local_error_reply(std::move(*error), start);
    (void)co_await state.keep_turn(std::move(turn.pending), std::nullopt);
    co_return LocalReply{reply.to_object(), true};
  }

  LocalStreamReader reader(turn.delta);
  // Ends at the end of the body or when feed reports an error event; both go on to
  // finish_local_turn. A failed read returns from here, without keep_turn.
  for (;;) {
    auto chunk = co_await response->chunk();
    if (!chunk)
      co_return std::unexpected(
          TurnError::make<TurnError::Kind::Gateway>(chunk.error().to_string()));
    if (!*chunk) break;
    const auto& bytes = **chunk;
    if (!reader.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) break;
  }
  auto reply = co_await finish_local_turn(state, reader.take(), start, std::move(turn.pending));
  co_return LocalReply{reply.to_object(), false};
}

}  // namespace corvane_desktop::chat
