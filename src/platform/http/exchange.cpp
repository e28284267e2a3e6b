// One request on one connection: the request written, the reply's head read (interim replies
// skipped), a reused connection that failed before any reply byte tried once more on a fresh
// one, and the body's framing chosen.
#include "platform/http/exchange.hpp"

#include <fmt/core.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>

#include "platform/http/ready_io.hpp"
#include "platform/http/texts.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

ErrorKind body_error_kind(const boost::system::error_code& ec) {
  // All of Beast's HTTP codes share one category, so any of them serves to fetch it. A reset
  // connection lies outside it and gives Io; partial_message lies inside but means an early end,
  // so it is Io too; a malformed status line gives Protocol.
  const bool http_category =
      ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
  if (!http_category || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return ErrorKind::Io;
  }
  return ErrorKind::Protocol;
}

HttpError Exchange::timeout_error() const {
  // progressed() replaces budget_ along with the deadline, so the text names the limit that ran
  // out.
  return HttpError::make<ErrorKind::Timeout>(
      budget_ ? fmt::format(texts::kTimedOutAfter, label_, budget_->count())
              : fmt::format(texts::kTimedOut, label_));
}

HttpError Exchange::fail(ErrorKind kind, std::string_view what,
                         const boost::system::error_code& ec) {
  // expire() closes the socket, which makes the pending operation fail with an error of its own.
  // Asking for the time-out first reports the cause instead.
  if (timed_out()) return timeout_error();
  return HttpError::make(kind, fmt::format(texts::kExchangeFailed, what, label_, ec.message()));
}

asio::awaitable<std::expected<Response, HttpError>> Exchange::exchange(
    const Url& url, bhttp::request<bhttp::string_body>& req, bool head, bool idempotent) {
  // Runs twice at most, since both retry conditions require attempt 0.
  for (int attempt = 0;; ++attempt) {
    // The deadline is a fixed point in time, so a second attempt gets only what is left of it.
    arm();
    if (auto c = co_await connect(url); !c) co_return std::unexpected(std::move(c.error()));
    const bool reused = conn_->reused;

    bhttp::request_serializer<bhttp::string_body> sr(req);
    const auto wec = co_await write_message(conn_->plain.get(), conn_->tls.get(), sr);
    bool retry = false;
    if (wec) {
      if (reused && attempt == 0 && !timed_out()) {
        retry = true;
      } else {
        co_return std::unexpected(fail(ErrorKind::Io, texts::kStepSend, wec));
      }
    }

    if (!retry) {
      for (;;) {
        // A Beast parser handles one message, so each interim reply needs a new one. Bytes already
        // read past it stay in the connection's buffer.
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(boost::none);
        // A reply to HEAD may declare a length yet carry no body; without the skip the parser
        // would wait for it.
        if (head) parser_->skip(true);
        const auto rec = co_await parse_more(true);
        if (rec) {
          const bool nothing = rec == bhttp::error::end_of_stream ||
                               rec == asio::error::connection_reset || rec == asio::error::eof;
          // The server may have acted on the request before the connection ended, so only an
          // idempotent one is sent again.
          if (reused && attempt == 0 && nothing && idempotent && !timed_out()) {
            retry = true;
            break;
          }
          if (timed_out()) co_return std::unexpected(timeout_error());
          co_return std::unexpected(fail(body_error_kind(rec), texts::kStepReadResponse, rec));
        }
        const unsigned status = parser_->get().result_int();
        // Interim replies (100 Continue and the like) precede the real one.
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
      }
    }
    if (retry) {
      close();
      // close() marked the exchange done, and a done exchange ignores its deadline.
      done_ = false;
      continue;
    }

    auto& msg = parser_->get();
    Response response;
    response.status_ = static_cast<std::uint16_t>(msg.result_int());
    for (const auto& field : msg) {
      response.headers_.push_back(
          Header{std::string(field.name_string()), std::string(field.value()), false});
    }
    if (auto len = parser_->content_length()) response.content_length_ = *len;
    response.url_ = url.text();
    close_delimited_ = !parser_->chunked() && !parser_->content_length();
    if (parser_->chunked()) {
      framing_ = Framing::Parser;
    } else if (auto len = parser_->content_length()) {
      framing_ = Framing::Length;
      remaining_ = *len;
    } else {
      framing_ = Framing::UntilClose;
    }
    // With Content-Length: 0 or a HEAD request nothing is left to read, so the connection is given
    // up here.
    if (parser_->is_done()) {
      finish_body();
    } else {
      progressed();
    }
    response.exchange_ = shared_from_this();
    co_return response;
  }
}

}  // namespace platform::http::detail
