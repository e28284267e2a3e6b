/*
 * Runs servers on loopback for the client's tests. TestServer wraps the project's Server around a
 * router such as echo_router, which copies requests to /echo into a Recorder and sends them back
 * as JSON. RawServer instead hands each accepted socket to a callback that decides what, if
 * anything, to answer. Its socket list is touched only on its strand, so other threads post work
 * there and wait for the result.
 */
#include "platform/http/client_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <future>
#include <utility>

namespace platform::http::client_test {

Client make_client(std::optional<std::chrono::milliseconds> timeout,
                   std::shared_ptr<Resolver> resolver) {
  auto b = Client::builder();
  if (timeout) b.timeout(*timeout);
  if (resolver) b.resolver(std::move(resolver));
  auto c = b.build();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The peer is stored as address:port, which tells apart connections from the same host.
void Recorder::add(const ServerRequest& r) {
  std::lock_guard lock(m);
  seen.push_back(Seen{r.method, r.target, r.body,
                      r.peer_address + ":" + std::to_string(r.peer_port), r.headers});
}

// Returns a copy, so callers can read it while the server still adds.
std::vector<Seen> Recorder::all() {
  std::lock_guard lock(m);
  return seen;
}

// The handlers keep a reference to rec, so it must outlive the server.
Router echo_router(Recorder& rec) {
  Router router;
  auto echo = [&rec](ServerRequest r) -> asio::awaitable<ServerResponse> {
    rec.add(r);
    boost::json::object o;
    o["method"] = r.method;
    o["target"] = r.target;
    o["body"] = r.body;
    co_return ServerResponse::json(200, o);
  };
  router.route("GET", "/echo", echo).route("POST", "/echo", echo);
  router.route("GET", "/big", [](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::text(200, std::string(100000, 'x'));
  });
  return router;
}

TestServer::TestServer(IoRunner& io, Router router, bool tls,
                       std::optional<testsupport::CertKey> cert)
    : server([&] {
        ServerOptions o;
        if (tls) {
          o.tls = TestCa::server_context(cert ? *cert : TestCa::shared().issue_localhost());
        }
        // Port 0 lets the system pick a free port; url() reads it back from the server.
        auto s = Server::bind(io.executor(), "127.0.0.1", 0, std::move(router), o);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
      }()),
      scheme(tls ? "https" : "http") {
  server.start();
}

std::string TestServer::url(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", scheme, host, server.port(), path);
}

RawServer::RawServer(IoRunner& io, Behave behave)
    : strand(asio::make_strand(io.executor())), acceptor(strand) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  asio::co_spawn(
      strand,
      [this, behave]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(kTuple);
          if (ec) co_return;
          // Shared by the list and the running callback, so the destructor can still close the
          // socket while the callback uses it.
          auto held = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
          sockets.push_back(held);
          asio::co_spawn(
              strand, [held, behave]() -> asio::awaitable<void> { co_await behave(*held); },
              asio::detached);
        }
      },
      asio::detached);
}

// The strand must still be served by another thread, or this wait never ends. Closing the acceptor
// makes the accept loop finish with an error.
RawServer::~RawServer() {
  std::promise<void> closed;
  asio::post(strand, [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : sockets) s->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

// Counts connections accepted so far, closed ones included, since entries are never removed.
std::size_t RawServer::connections() {
  std::promise<std::size_t> n;
  asio::post(strand, [&] { n.set_value(sockets.size()); });
  return n.get_future().get();
}

std::string RawServer::url(std::string_view scheme, std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
}

asio::awaitable<void> read_request_head(asio::ip::tcp::socket& s) {
  std::string data;
  char buf[1024];
  // Searches all data read so far, so a blank line split across two reads is still found. Bytes
  // after it are dropped.
  while (data.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    data.append(buf, n);
  }
}

asio::awaitable<void> stall(asio::ip::tcp::socket& s) {
  asio::steady_timer t(s.get_executor(), 60s);
  co_await t.async_wait(kTuple);
}

asio::awaitable<void> write_all(asio::ip::tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
}

// The sequence shifts by one letter every 251 bytes, so misplaced blocks show: index 251 gives
// (1757 + 1) % 26 = 16, 'q', where the unshifted run would give 'p'.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

}  // namespace platform::http::client_test
