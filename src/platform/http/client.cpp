/*
 * Sends one request and follows its redirects, with a new exchange for each hop but one deadline
 * for them all. Client::send first settles on a serial executor: it runs in place when the
 * caller's own is a strand, and otherwise runs the work on a new strand. send_on_strand then
 * loops, building the message and exchanging it, and either returns the response or rewrites the
 * method, body and headers for the next URL. Failures come back as HttpError values.
 */
#include "platform/http/client.hpp"

#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "platform/async/run_on.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/texts.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using detail::Clock;
using detail::Serial;

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) becomes 'a' (0x61). Bytes from
  // 0x80 up keep their high bit and stay out of the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Space, colon, CR and LF are not token characters, so a name that passes cannot end the request
// line or header early.
bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A byte below 0x20 other than tab, or 0x7F, cannot travel in a header value.
bool valid_header_value(std::string_view s) {
  // The loop variable is unsigned so that bytes from 0x80 up pass; as negative chars they would
  // count as below 0x20.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

namespace {

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The match is exact, so a lower-case "get" counts as not idempotent.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// Takes the body; a redirect that sends it again takes it back from the message.
std::expected<bhttp::request<bhttp::string_body>, HttpError> build_message(
    const std::string& method, const Url& url, const std::vector<Header>& headers,
    std::string& body) {
  if (!valid_token(method)) {
    return std::unexpected(
        HttpError::make<ErrorKind::InvalidHeader>(std::string(texts::kInvalidMethod)));
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(url.target);
  req.version(11);
  bool has_host = false;
  for (const auto& h : headers) {
    if (!valid_token(h.name)) {
      return std::unexpected(
          HttpError::make<ErrorKind::InvalidHeader>(std::string(texts::kInvalidHeaderName)));
    }
    // The name is ours to show; the value never is.
    if (!valid_header_value(h.value)) {
      return std::unexpected(HttpError::make<ErrorKind::InvalidHeader>(
          fmt::format(texts::kInvalidHeaderValue, h.name)));
    }
    // The framing is worked out from the body below, so lengths and encodings given by the caller
    // are dropped.
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) continue;
    if (iequals(h.name, "host")) has_host = true;
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    req.insert(h.name, h.value);
  }
  if (!has_host) req.set(bhttp::field::host, url.host_header());
  // Read before the move, which leaves body in an unspecified state.
  const bool no_body = body.empty();
  req.body() = std::move(body);
  // An empty POST still announces a length of zero, while a GET without a body announces none.
  if (!no_body || method != "GET") req.prepare_payload();
  if (method == "GET" && no_body) req.erase(bhttp::field::content_length);
  return req;
}

}  // namespace

namespace {

asio::awaitable<std::expected<Response, HttpError>> send_on_strand(
    std::shared_ptr<detail::ClientShared> shared, Request request, Serial serial) {
  const auto budget = request.timeout ? request.timeout : shared->timeout;
  // Fixed once before the first hop, so redirects use up the same time and do not restart it.
  // Without a budget there is no deadline.
  const std::optional<Clock::time_point> deadline =
      budget ? std::optional(Clock::now() + *budget) : std::nullopt;

  auto url = shared->url(request.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::string method = request.method;
  std::string body = std::move(request.body);
  std::vector<Header> headers = std::move(request.headers);

  for (std::size_t hop = 0;; ++hop) {
    auto msg = build_message(method, *url, headers, body);
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    // The execution context's address is part of the key because a socket belongs to one
    // io_context; the same origin reached from another context gets a different key.
    const auto key =
        fmt::format("{}|{:p}", url->origin(),
                    static_cast<const void*>(&asio::query(serial.io, asio::execution::context)));
    auto ex = std::make_shared<detail::Exchange>(serial, shared, key, url->host_header(), deadline,
                                                 budget, request.progress_timeout);
    auto response = co_await ex->exchange(*url, *msg, method == "HEAD", is_idempotent(method));
    if (!response) co_return response;
    const unsigned status = response->status();
    const auto location = response->header("location");
    // With max_redirects at 0 the 3xx goes back to the caller and is not an error.
    if (!is_redirect(status) || !location || shared->max_redirects == 0) co_return response;
    auto next = resolve_location(*url, *location);
    if (!next) co_return response;  // not somewhere we can follow: the caller sees the 3xx
    // hop equals the redirects already followed: with a limit of 2, hops 0 and 1 are followed and
    // a redirect at hop 2 fails.
    if (hop >= shared->max_redirects) {
      co_return std::unexpected(HttpError::make<ErrorKind::TooManyRedirects>(
          fmt::format(texts::kTooManyRedirects, shared->max_redirects)));
    }
    // An HTTP/1.1 connection can carry another request only after the current body has ended, so
    // the rest is read, bounded by 64 KiB, before the close.
    co_await ex->drain(64 * 1024);
    ex->close();
    body = std::move(msg->body());
    // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST; 307 and 308
    // repeat the method and body. A PUT thus stays a PUT after 302 but becomes a GET after 303.
    if (status == 303 ? method != "HEAD" : (status <= 302 && method == "POST")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    }
    // Credentials are for the origin they were given to.
    if (next->origin() != url->origin()) {
      // They are gone for the remaining hops too, even if a later redirect leads back to the first
      // origin.
      std::erase_if(headers, [](const Header& h) { return h.is_sensitive(); });
    }
    // A Host given by the caller was meant for the first URL; without it build_message sets one
    // from the next URL.
    std::erase_if(headers, [](const Header& h) { return iequals(h.name, "host"); });
    url = std::move(next);
  }
}

// The caller's own executor when it is already serial (every spawned task runs on a strand of
// the io_context); otherwise a strand made for the request.
Serial serial_for(const asio::any_io_executor& executor) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  // target() gives null unless the executor holds exactly that type, so each kind of strand is
  // tried in turn.
  if (const auto* s = executor.target<IoStrand>()) return Serial{executor, s->get_inner_executor()};
  if (const auto* s = executor.target<AnyStrand>())
    return Serial{executor, s->get_inner_executor()};
  auto strand = asio::make_strand(executor);
  return Serial{strand, strand.get_inner_executor()};
}

}  // namespace

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  try {
    const auto executor = co_await asio::this_coro::executor;
    Serial serial = serial_for(executor);
    // Equal executors mean that this coroutine already runs on the strand, so nothing has to be
    // spawned.
    if (serial.strand == executor) {
      co_return co_await send_on_strand(shared_, std::move(request), std::move(serial));
    }
    // co_spawn needs a default-constructible result.
    auto wrapped =
        [](std::shared_ptr<detail::ClientShared> shared, Request req,
           Serial s) -> asio::awaitable<std::optional<std::expected<Response, HttpError>>> {
      auto r = co_await send_on_strand(std::move(shared), std::move(req), std::move(s));
      co_return std::optional(std::move(r));
    };
    // Copied first, because serial is moved into the task on the next line and run_on still needs
    // the strand.
    auto strand = serial.strand;
    auto task = wrapped(shared_, std::move(request), std::move(serial));
    auto result = co_await platform::async::run_on(strand, std::move(task));
    co_return std::move(*result);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        HttpError::make<ErrorKind::Io>(fmt::format(texts::kRequestFailed, e.what())));
  }
}

}  // namespace platform::http
