// The reply's body: a chunked one through the parser, one with a declared length or ended by
// the close read straight into the caller's buffer; a body read to its end hands the connection
// back to the pool.
#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>

#include "platform/http/exchange.hpp"
#include "platform/http/ready_io.hpp"
#include "platform/http/texts.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> Exchange::drain(std::size_t limit) {
  std::size_t total = 0;
  while (!done_ && conn_) {
    auto chunk = co_await read_chunk();
    if (!chunk || !*chunk) break;
    total += (*chunk)->size();
    if (total > limit) break;
  }
}

template <class Bytes>
asio::awaitable<std::expected<Bytes, HttpError>> Exchange::read_all(std::size_t limit) {
  // Room for one byte past the limit tells a body at the limit from a larger one.
  const std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
  Bytes out;
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      std::size_t want = std::max<std::size_t>(used * 2, kChunkSize);
      // A body of a declared length gets room for just that (and the byte past it), not a
      // block to clear per small reply.
      if (used == 0 && framing_ == Framing::Length) {
        want = remaining_ < cap ? static_cast<std::size_t>(remaining_) + 1 : cap;
      }
      out.resize(std::min(cap, want));
    }
    auto n = co_await read_some(
        std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()).subspan(used));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      out.resize(used);
      co_return out;
    }
    used += *n;
    if (used > limit) {
      close();
      co_return std::unexpected(HttpError::make<ErrorKind::BodyTooLarge>(
          fmt::format(texts::kBodyTooLarge, label_, limit)));
    }
    // A body that ended with these bytes needs no further read to tell.
    if (done_) {
      out.resize(used);
      co_return out;
    }
  }
}

template asio::awaitable<std::expected<std::vector<std::uint8_t>, HttpError>>
    Exchange::read_all<std::vector<std::uint8_t>>(std::size_t);
template asio::awaitable<std::expected<std::string, HttpError>> Exchange::read_all<std::string>(
    std::size_t);

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>>
Exchange::read_chunk() {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>;
  if (done_ || !parser_) co_return Result{std::nullopt};
  // One scratch block per exchange; each piece is handed out at its own size.
  if (scratch_.empty()) scratch_.resize(kChunkSize);
  auto n = co_await read_some(scratch_);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return Result{std::nullopt};
  co_return Result{std::vector<std::uint8_t>(scratch_.begin(),
                                             scratch_.begin() + static_cast<std::ptrdiff_t>(*n))};
}

asio::awaitable<std::expected<std::size_t, HttpError>> Exchange::read_some(
    std::span<std::uint8_t> into) {
  if (done_ || !parser_ || into.empty()) co_return std::size_t{0};
  if (!conn_)
    co_return std::unexpected(HttpError::make<ErrorKind::Io>(std::string(texts::kBodyAbandoned)));
  if (framing_ == Framing::Parser) co_return co_await read_parsed(into);
  co_return co_await read_direct(into);
}

asio::awaitable<boost::system::error_code> Exchange::parse_more(bool head) {
  if (conn_->plain) {
    auto read = [&](boost::system::error_code& ec) {
      if (head) {
        bhttp::read_header(*conn_->plain, conn_->buffer, *parser_, ec);
      } else {
        bhttp::read_some(*conn_->plain, conn_->buffer, *parser_, ec);
      }
    };
    co_return co_await now_or_when_ready(*conn_->plain, tcp::socket::wait_read, read);
  }
  if (head) {
    auto [ec, n] = co_await bhttp::async_read_header(*conn_->tls, conn_->buffer, *parser_, kTuple);
    (void)n;
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_read_some(*conn_->tls, conn_->buffer, *parser_, kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<std::expected<std::size_t, HttpError>> Exchange::read_parsed(
    std::span<std::uint8_t> into) {
  for (;;) {
    auto& body = parser_->get().body();
    body.data = into.data();
    body.size = into.size();
    auto ec = co_await parse_more(false);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      auto err = fail(body_error_kind(ec), texts::kStepReadBody, ec);
      close();
      co_return std::unexpected(std::move(err));
    }
    const std::size_t got = into.size() - parser_->get().body().size;
    if (parser_->is_done()) {
      finish_body();
    } else if (got > 0) {
      progressed();
    }
    if (got > 0 || done_) co_return got;
  }
}

asio::awaitable<std::expected<std::size_t, HttpError>> Exchange::read_direct(
    std::span<std::uint8_t> into) {
  std::size_t want = into.size();
  if (framing_ == Framing::Length) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_));
  }
  std::size_t got = 0;
  // Bytes that came in with the head go first.
  if (const std::size_t buffered = conn_->buffer.size(); buffered > 0) {
    got = std::min(want, buffered);
    std::memcpy(into.data(), conn_->buffer.data().data(), got);
    conn_->buffer.consume(got);
  }
  boost::system::error_code ec;
  if (got == 0 && want > 0) {
    if (conn_->plain) {
      // One read takes whatever is already here, up to `want`.
      auto read = [&](boost::system::error_code& rec) {
        got = conn_->plain->read_some(asio::buffer(into.data(), want), rec);
      };
      ec = co_await now_or_when_ready(*conn_->plain, tcp::socket::wait_read, read);
    } else {
      auto [rec, n] = co_await conn_->tls->async_read_some(asio::buffer(into.data(), want), kTuple);
      ec = rec;
      got = n;
    }
  }
  const bool closed = ec == asio::error::eof || ec == ssl::error::stream_truncated;
  if (framing_ == Framing::Length) {
    remaining_ -= got;
    // A connection that ends before the declared length is a body cut short.
    if (closed && remaining_ > 0) ec = bhttp::error::partial_message;
  } else if (closed && !timed_out()) {
    ec = {};
    close();
  }
  if (ec) {
    auto err = fail(body_error_kind(ec), texts::kStepReadBody, ec);
    close();
    co_return std::unexpected(std::move(err));
  }
  if (framing_ == Framing::Length && remaining_ == 0) {
    finish_body();
  } else if (got > 0 && !done_) {
    progressed();
  }
  co_return got;
}

}  // namespace platform::http::detail
