#include "platform/http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/http/deadlines.hpp"
#include "platform/http/ready_io.hpp"
#include "platform/http/texts.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Where an exchange runs: a serial executor (its I/O completions and its deadline timer never run
// at once) and the executor its sockets are made on.
struct Serial {
  asio::any_io_executor strand;
  asio::any_io_executor io;
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A byte below 0x20 other than tab, or 0x7F, cannot travel in a header value.
bool valid_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Request& Request::header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), false});
  return *this;
}

Request& Request::sensitive_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value), true});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return sensitive_header("Authorization", fmt::format("Bearer {}", token));
}

Request& Request::json(const boost::json::value& value) {
  body = boost::json::serialize(value);
  return header("Content-Type", "application/json");
}

Request& Request::text(std::string text_body, std::string content_type) {
  body = std::move(text_body);
  return header("Content-Type", std::move(content_type));
}

std::string describe(const Request& request) {
  std::string out = request.method;
  out.push_back(' ');
  if (auto url = parse_url(request.url)) {
    out += url->text();
  } else {
    out += texts::kDescribeInvalidUrl;
  }
  for (const auto& h : request.headers) {
    out += fmt::format(texts::kDescribeHeader, h.name,
                       h.is_sensitive() ? texts::kDescribeRedacted : std::string_view(h.value));
  }
  return out;
}

namespace detail {

// One TCP or TLS connection, with the bytes read past the last response.
struct ClientConnection {
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
  bool reused = false;

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // An idle connection is usable only if the peer has neither closed it nor sent anything.
  bool still_open() {
    auto& s = lowest();
    if (!s.is_open()) return false;
    char c;
    const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct ClientShared {
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<Resolver> resolver;
  std::size_t max_redirects = 10;
  std::size_t max_idle = 8;
  std::shared_ptr<ssl::context> tls;

  std::mutex pool_mutex;  // held only to move a connection in or out
  std::unordered_map<std::string, std::vector<std::unique_ptr<ClientConnection>>> pool;

  static constexpr auto kIdleLimit = std::chrono::seconds(90);

  // A client asks the same few URLs again and again: each is parsed once. Forgotten all at
  // once when full, which only costs parsing again.
  std::mutex urls_mutex;
  std::unordered_map<std::string, Url> urls;
  static constexpr std::size_t kUrlsKept = 64;

  std::expected<Url, HttpError> url(const std::string& text) {
    {
      std::lock_guard lock(urls_mutex);
      if (auto it = urls.find(text); it != urls.end()) return it->second;
    }
    auto parsed = parse_url(text);
    if (!parsed) return parsed;
    std::lock_guard lock(urls_mutex);
    if (urls.size() >= kUrlsKept) urls.clear();
    urls.emplace(text, *parsed);
    return parsed;
  }

  std::unique_ptr<ClientConnection> take(const std::string& key) {
    std::vector<std::unique_ptr<ClientConnection>> stale;
    std::unique_ptr<ClientConnection> found;
    {
      std::lock_guard lock(pool_mutex);
      auto it = pool.find(key);
      if (it == pool.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty() && !found) {
        auto conn = std::move(list.back());
        list.pop_back();
        if (Clock::now() - conn->idle_since < kIdleLimit && conn->still_open()) {
          found = std::move(conn);
        } else {
          stale.push_back(std::move(conn));
        }
      }
    }
    return found;  // stale ones close here, outside the lock
  }

  void put(const std::string& key, std::unique_ptr<ClientConnection> conn) {
    if (max_idle == 0) return;
    conn->idle_since = Clock::now();
    conn->reused = true;
    std::unique_ptr<ClientConnection> evicted;
    std::lock_guard lock(pool_mutex);
    auto& list = pool[key];
    if (list.size() >= max_idle) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(conn));
  }
};

// The state of one request on one connection: from writing the request to the end of the
// response body. Runs on one serial executor; when its deadline passes, the socket is closed
// there.
class Exchange final : public std::enable_shared_from_this<Exchange>, public DeadlineHolder {
 public:
  Exchange(Serial serial, std::shared_ptr<ClientShared> shared, std::string pool_key,
           std::string label, std::optional<Clock::time_point> deadline,
           std::optional<std::chrono::milliseconds> budget,
           std::optional<std::chrono::milliseconds> progress = std::nullopt)
      : strand_(std::move(serial.strand)),
        io_(std::move(serial.io)),
        shared_(std::move(shared)),
        pool_key_(std::move(pool_key)),
        label_(std::move(label)),
        deadline_(deadline),
        budget_(budget),
        progress_(progress),
        deadline_slot_(Deadlines::of(io_)) {}

  const asio::any_io_executor& strand() const { return strand_; }

  void arm() {
    disarm();
    if (!deadline_) return;
    deadline_slot_.set(*deadline_, weak_from_this(), 0, strand_, io_);
  }

  void disarm() { deadline_slot_.clear(); }

  // Progress only moves `deadline_`; the ticket catches up when it comes due, so a body read in
  // many pieces costs no deadline change per piece.
  void on_deadline(std::uint64_t /*tag*/) override {
    if (done_) return;
    if (deadline_ && Clock::now() < *deadline_) {
      arm();
      return;
    }
    expire();
  }

  void expire() {
    if (done_) return;
    timed_out_ = true;
    if (conn_) {
      boost::system::error_code ignored;
      conn_->lowest().close(ignored);
    }
  }

  // Bytes arrived: a request with a progress time-out gets a new deadline from now.
  void progressed() {
    if (!progress_ || done_ || timed_out()) return;
    deadline_ = Clock::now() + *progress_;
    budget_ = progress_;
  }

  bool timed_out() const { return timed_out_ || (deadline_ && Clock::now() >= *deadline_); }

  HttpError timeout_error() const {
    return HttpError(
        ErrorKind::Timeout,
        budget_ ? fmt::format(texts::kTimedOutAfter, label_, budget_->count())
                : fmt::format(texts::kTimedOut, label_));
  }

  HttpError fail(ErrorKind kind, std::string_view what, const boost::system::error_code& ec) {
    if (timed_out()) return timeout_error();
    return HttpError(kind, fmt::format(texts::kExchangeFailed, what, label_, ec.message()));
  }

  // Connects (resolving first) unless a pooled connection is at hand.
  asio::awaitable<std::expected<void, HttpError>> connect(const Url& url);

  asio::awaitable<std::expected<Response, HttpError>> exchange(
      const Url& url, bhttp::request<bhttp::string_body>& req, bool head, bool idempotent);

  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>> read_chunk();
  // Body bytes into `into` (not empty) as soon as any arrive; 0 at the end of the body.
  asio::awaitable<std::expected<std::size_t, HttpError>> read_some(std::span<std::uint8_t> into);

  // Reads and drops the rest of a small body so the connection can serve the next request.
  asio::awaitable<void> drain(std::size_t limit) {
    std::size_t total = 0;
    while (!done_ && conn_) {
      auto chunk = co_await read_chunk();
      if (!chunk || !*chunk) break;
      total += (*chunk)->size();
      if (total > limit) break;
    }
  }

  // The rest of the body in bytes or in a string (no copy from one to the other).
  template <class Bytes>
  asio::awaitable<std::expected<Bytes, HttpError>> read_all(std::size_t limit) {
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
        co_return std::unexpected(
            HttpError(ErrorKind::BodyTooLarge,
                      fmt::format(texts::kBodyTooLarge, label_, limit)));
      }
      // A body that ended with these bytes needs no further read to tell.
      if (done_) {
        out.resize(used);
        co_return out;
      }
    }
  }

  void close() {
    done_ = true;
    disarm();
    if (conn_) {
      boost::system::error_code ignored;
      conn_->lowest().close(ignored);
      conn_.reset();
    }
  }

 private:
  void finish_body() {
    done_ = true;
    disarm();
    auto& p = *parser_;
    const bool reusable =
        conn_ && p.keep_alive() && !p.need_eof() && conn_->buffer.size() == 0 && !timed_out_;
    if (reusable) {
      shared_->put(pool_key_, std::move(conn_));
    } else {
      close();
    }
  }

  asio::any_io_executor strand_;
  asio::any_io_executor io_;
  std::shared_ptr<ClientShared> shared_;
  std::string pool_key_;
  std::string label_;  // host:port, for error texts
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> budget_;
  std::optional<std::chrono::milliseconds> progress_;
  DeadlineSlot deadline_slot_;
  std::unique_ptr<ClientConnection> conn_;
  // A chunked body goes through the parser; a body with a length, or one ended by the close,
  // is read straight from the connection into the caller's buffer.
  enum class Framing : std::uint8_t { Parser, Length, UntilClose };

  asio::awaitable<std::expected<std::size_t, HttpError>> read_parsed(std::span<std::uint8_t> into);
  // One step of the parser on the connection: the whole head, or the next body bytes.
  asio::awaitable<boost::system::error_code> parse_more(bool head);
  asio::awaitable<std::expected<std::size_t, HttpError>> read_direct(std::span<std::uint8_t> into);

  static constexpr std::size_t kChunkSize = 64 * 1024;

  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::vector<std::uint8_t> scratch_;
  bool timed_out_ = false;
  bool done_ = false;
  bool close_delimited_ = false;
  Framing framing_ = Framing::Parser;
  std::uint64_t remaining_ = 0;  // Framing::Length
};

namespace {

struct ResolveSlot {
  explicit ResolveSlot(const asio::any_io_executor& s) : wake(s) {}
  std::optional<std::expected<AddressList, ResolveError>> result;
  asio::steady_timer wake;
};

asio::awaitable<void> resolve_into(std::shared_ptr<ResolveSlot> slot,
                                   std::shared_ptr<Resolver> resolver, std::string host) {
  std::expected<AddressList, ResolveError> r =
      std::unexpected(ResolveError{std::string(texts::kNoResolver)});
  try {
    if (resolver) r = co_await resolver->resolve(host);
  } catch (const std::exception& e) {
    r = std::unexpected(ResolveError{e.what()});
  }
  slot->result = std::move(r);
  slot->wake.cancel();
}

struct AbortOnExit {
  explicit AbortOnExit(platform::async::AbortHandle h) : task(std::move(h)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { task.abort(); }

  platform::async::AbortHandle task;
};

// Malformed HTTP is a protocol error; a connection that ends early is an I/O error.
ErrorKind body_error_kind(const boost::system::error_code& ec) {
  const bool http_category =
      ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
  if (!http_category || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return ErrorKind::Io;
  }
  return ErrorKind::Protocol;
}

std::string verify_detail(SSL* ssl) {
  const long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return {};
  return fmt::format(" ({})", X509_verify_cert_error_string(v));
}

}  // namespace

asio::awaitable<std::expected<void, HttpError>> Exchange::connect(const Url& url) {
  if (auto pooled = shared_->take(pool_key_)) {
    conn_ = std::move(pooled);
    co_return std::expected<void, HttpError>{};
  }

  AddressList addresses;
  if (url.host_is_ip) {
    addresses.push_back(asio::ip::make_address(url.host));
  } else {
    // The resolver runs on its own so that a resolver that ignores cancellation cannot hold the
    // request past its deadline.
    auto slot = std::make_shared<ResolveSlot>(strand_);
    slot->wake.expires_at(deadline_ ? *deadline_ : Clock::time_point::max());
    auto resolver = shared_->resolver;
    // Aborted when the request leaves this step, so a resolver that honours cancellation stops
    // with it.
    const AbortOnExit resolving{
        platform::async::spawn_on(strand_, resolve_into(slot, resolver, url.host)).abort_handle()};
    if (!slot->result) co_await slot->wake.async_wait(kTuple);
    if (!slot->result) co_return std::unexpected(timeout_error());
    if (!*slot->result) {
      co_return std::unexpected(HttpError(
          ErrorKind::Resolve, fmt::format(texts::kResolveFailed, url.host, slot->result->error())));
    }
    addresses = std::move(**slot->result);
    if (addresses.empty()) {
      co_return std::unexpected(
          HttpError(ErrorKind::Resolve, fmt::format(texts::kResolveEmpty, url.host)));
    }
  }

  auto conn = std::make_unique<ClientConnection>();
  const auto& io = io_;
  if (url.tls) {
    conn->tls = std::make_unique<ssl::stream<tcp::socket>>(io, *shared_->tls);
  } else {
    conn->plain = std::make_unique<tcp::socket>(io);
  }
  conn_ = std::move(conn);
  if (timed_out()) co_return std::unexpected(timeout_error());

  // One address after the other; the deadline covers them all.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& address : addresses) {
    if (timed_out()) co_return std::unexpected(timeout_error());
    boost::system::error_code ignored;
    conn_->lowest().close(ignored);
    auto [cec] = co_await conn_->lowest().async_connect(tcp::endpoint(address, url.port), kTuple);
    ec = cec;
    if (!ec) break;
  }
  if (ec) co_return std::unexpected(fail(ErrorKind::Connect, texts::kStepConnect, ec));
  boost::system::error_code ignored;
  conn_->lowest().set_option(tcp::no_delay(true), ignored);

  if (url.tls) {
    SSL* native = conn_->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (url.host_is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
        co_return std::unexpected(HttpError(ErrorKind::Tls, std::string(texts::kTlsBadAddress)));
      }
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set_tlsext_host_name(native, url.host.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1) {
        co_return std::unexpected(HttpError(ErrorKind::Tls, std::string(texts::kTlsBadHost)));
      }
    }
    conn_->tls->set_verify_mode(ssl::verify_peer);
    auto [hec] = co_await conn_->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      if (timed_out()) co_return std::unexpected(timeout_error());
      co_return std::unexpected(
          HttpError(ErrorKind::Tls, fmt::format(texts::kTlsHandshake, label_,
                                                hec.message(), verify_detail(native))));
    }
  }
  co_return std::expected<void, HttpError>{};
}

asio::awaitable<std::expected<Response, HttpError>> Exchange::exchange(
    const Url& url, bhttp::request<bhttp::string_body>& req, bool head, bool idempotent) {
  for (int attempt = 0;; ++attempt) {
    arm();
    if (auto c = co_await connect(url); !c) co_return std::unexpected(std::move(c.error()));
    const bool reused = conn_->reused;

    bhttp::request_serializer<bhttp::string_body> sr(req);
    const auto wec = co_await write_serialized(conn_->plain.get(), conn_->tls.get(), sr, false);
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
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(boost::none);
        if (head) parser_->skip(true);
        const auto rec = co_await parse_more(true);
        if (rec) {
          const bool nothing = rec == bhttp::error::end_of_stream ||
                               rec == asio::error::connection_reset || rec == asio::error::eof;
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
    if (parser_->is_done()) {
      finish_body();
    } else {
      progressed();
    }
    response.exchange_ = shared_from_this();
    co_return response;
  }
}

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
  if (!conn_) co_return std::unexpected(HttpError(ErrorKind::Io, std::string(texts::kBodyAbandoned)));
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

}  // namespace detail

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

// The last holder of an exchange closes its connection; the deadline timer holds no reference.
Response::~Response() = default;

namespace {

// Runs `read` on the exchange's serial executor: in place when the caller already runs there (a
// task reading the response it sent), otherwise hopped over and back.
template <class F>
auto on_exchange(const std::shared_ptr<detail::Exchange>& ex, F read) -> decltype(read()) {
  try {
    const auto here = co_await asio::this_coro::executor;
    if (here == ex->strand()) co_return co_await read();
    co_return co_await platform::async::run_on(ex->strand(), read());
  } catch (const std::exception& e) {
    co_return std::unexpected(HttpError(ErrorKind::Io, e.what()));
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>>
Response::chunk() {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>;
  if (!exchange_) co_return Result{std::nullopt};
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  auto read = [ex = exchange_]() { return ex->read_chunk(); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

asio::awaitable<std::expected<std::size_t, HttpError>> Response::read_some(
    std::span<std::uint8_t> into) {
  if (!exchange_) co_return std::size_t{0};
  auto read = [ex = exchange_, into]() { return ex->read_some(into); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, HttpError>> Response::bytes(
    std::size_t limit) {
  if (!exchange_) co_return std::vector<std::uint8_t>{};
  auto read = [ex = exchange_, limit]() { return ex->read_all<std::vector<std::uint8_t>>(limit); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

asio::awaitable<std::expected<std::string, HttpError>> Response::text(std::size_t limit) {
  if (!exchange_) co_return std::string{};
  auto read = [ex = exchange_, limit]() { return ex->read_all<std::string>(limit); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

std::expected<Client, HttpError> ClientBuilder::build() const {
  auto shared = std::make_shared<detail::ClientShared>();
  shared->timeout = timeout_;
  shared->resolver = resolver_ ? resolver_ : system_resolver();
  shared->max_redirects = max_redirects_;
  shared->max_idle = max_idle_;
  try {
    shared->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return std::unexpected(HttpError(ErrorKind::Tls, fmt::format(texts::kTlsSetUp, e.what())));
  }
  boost::system::error_code ec;
  shared->tls->set_default_verify_paths(ec);
  if (ec) {
    return std::unexpected(HttpError(ErrorKind::Tls, fmt::format(texts::kTlsSetUp, ec.message())));
  }
  SSL_CTX* ctx = shared->tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return std::unexpected(HttpError(ErrorKind::Tls, std::string(texts::kTlsNoMinimum)));
  }
  shared->tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  shared->tls->set_verify_mode(ssl::verify_peer);
  return Client(std::move(shared));
}

namespace {

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// Takes the body; a redirect that sends it again takes it back from the message.
std::expected<bhttp::request<bhttp::string_body>, HttpError> build_message(
    const std::string& method, const Url& url, const std::vector<Header>& headers,
    std::string& body) {
  if (!valid_token(method)) {
    return std::unexpected(HttpError(ErrorKind::InvalidHeader, std::string(texts::kInvalidMethod)));
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(url.target);
  req.version(11);
  bool has_host = false;
  for (const auto& h : headers) {
    if (!valid_token(h.name)) {
      return std::unexpected(HttpError(ErrorKind::InvalidHeader, std::string(texts::kInvalidHeaderName)));
    }
    // The name is ours to show; the value never is.
    if (!valid_header_value(h.value)) {
      return std::unexpected(
          HttpError(ErrorKind::InvalidHeader, fmt::format(texts::kInvalidHeaderValue, h.name)));
    }
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) continue;
    if (iequals(h.name, "host")) has_host = true;
    req.insert(h.name, h.value);
  }
  if (!has_host) req.set(bhttp::field::host, url.host_header());
  const bool no_body = body.empty();
  req.body() = std::move(body);
  if (!no_body || method != "GET") req.prepare_payload();
  if (method == "GET" && no_body) req.erase(bhttp::field::content_length);
  return req;
}

}  // namespace

namespace {

asio::awaitable<std::expected<Response, HttpError>> send_on_strand(
    std::shared_ptr<detail::ClientShared> shared, Request request, Serial serial) {
  const auto budget = request.timeout ? request.timeout : shared->timeout;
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
    const auto key =
        fmt::format("{}|{:p}", url->origin(),
                    static_cast<const void*>(&asio::query(serial.io, asio::execution::context)));
    auto ex = std::make_shared<detail::Exchange>(serial, shared, key, url->host_header(), deadline,
                                                 budget, request.progress_timeout);
    auto response = co_await ex->exchange(*url, *msg, method == "HEAD", is_idempotent(method));
    if (!response) co_return response;
    const unsigned status = response->status();
    const auto location = response->header("location");
    if (!is_redirect(status) || !location || shared->max_redirects == 0) co_return response;
    auto next = resolve_location(*url, *location);
    if (!next) co_return response;  // not somewhere we can follow: the caller sees the 3xx
    if (hop >= shared->max_redirects) {
      co_return std::unexpected(
          HttpError(ErrorKind::TooManyRedirects,
                    fmt::format(texts::kTooManyRedirects, shared->max_redirects)));
    }
    co_await ex->drain(64 * 1024);
    ex->close();
    body = std::move(msg->body());
    if (status == 303 ? method != "HEAD" : (status <= 302 && method == "POST")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    }
    // Credentials are for the origin they were given to.
    if (next->origin() != url->origin()) {
      std::erase_if(headers, [](const Header& h) { return h.is_sensitive(); });
    }
    std::erase_if(headers, [](const Header& h) { return iequals(h.name, "host"); });
    url = std::move(next);
  }
}

// The caller's own executor when it is already serial (every spawned task runs on a strand of
// the io_context); otherwise a strand made for the request.
Serial serial_for(const asio::any_io_executor& executor) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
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
    auto strand = serial.strand;
    auto task = wrapped(shared_, std::move(request), std::move(serial));
    auto result = co_await platform::async::run_on(strand, std::move(task));
    co_return std::move(*result);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        HttpError(ErrorKind::Io, fmt::format(texts::kRequestFailed, e.what())));
  }
}

}  // namespace platform::http
