/*
 * Answers DNS queries sent by HTTP POST, from a table of names the test fills in, or misbehaves in
 * a chosen way. The route handler parses the question, records it, copies the settings under the
 * lock and then builds the reply bytes for the current behaviour. The handler and the DohServer
 * object meet in State, which also owns the HTTP server. Destruction raises a flag that ends
 * stalled replies and then closes the server.
 */
#include "testbed/doh/doh_server.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/http/server.hpp"

namespace testbed::doh {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr std::string_view kType = "application/dns-message";

// Name and type of the first question, and where the question ends.
struct Parsed {
  // Labels joined by dots, without a final dot; empty for the root name.
  std::string name;
  std::uint16_t type = 0;
  // The offset just past the question's class, so bytes 12 up to here are the whole question.
  std::size_t end = 0;
};

// Walks the length-prefixed labels after the 12-byte header. For "hub.test" the position goes from
// 12 to 16 to 21, where the zero byte stands; the type is at 22 and 23, the class at 24 and 25,
// and end is 26.
std::optional<Parsed> parse_question(const std::vector<std::uint8_t>& q) {
  if (q.size() < 12) return std::nullopt;
  Parsed p;
  std::size_t pos = 12;
  while (pos < q.size() && q[pos] != 0) {
    const std::size_t len = q[pos];
    // Lengths from 0xC0 up mark compression pointers, which are not followed here. A label that
    // runs past the end of the query is refused as well.
    if (len >= 0xC0 || pos + 1 + len > q.size()) return std::nullopt;
    if (!p.name.empty()) p.name += '.';
    p.name.append(q.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                  q.begin() + static_cast<std::ptrdiff_t>(pos + 1 + len));
    pos += 1 + len;
  }
  // Five bytes must remain: the closing zero, two for the type and two for the class. This also
  // refuses a name that ends without its zero byte.
  if (pos + 5 > q.size()) return std::nullopt;
  p.type = static_cast<std::uint16_t>((q[pos + 1] << 8) | q[pos + 2]);
  p.end = pos + 5;
  return p;
}

}  // namespace

// Builds a reply of header, echoed question and matching address records. Null addresses or a
// nonzero rcode give no records; a query that can't be parsed gives just the header.
std::vector<std::uint8_t> build_response(const std::vector<std::uint8_t>& query,
                                         const std::vector<asio::ip::address>* addresses,
                                         std::uint8_t rcode) {
  auto parsed = parse_question(query);
  // Byte 2 marks a response with recursion desired. Byte 3 sets recursion available and holds the
  // rcode in its low four bits, so rcode 3 gives 0x83.
  std::vector<std::uint8_t> out = {
      0, 0, 0x81, static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)), 0, 0, 0, 0, 0, 0, 0, 0};
  // The client matches a reply to its query by this id.
  if (query.size() >= 2) {
    out[0] = query[0];
    out[1] = query[1];
  }
  if (!parsed) {
    out[3] = 0x81;  // format error
    return out;
  }
  out[5] = 1;
  out.reserve(parsed->end + 512);
  // The question must start at offset 12, as in the query, because the answer records point back
  // to its name there.
  for (std::size_t i = 12; i < parsed->end; ++i) out.push_back(query[i]);
  std::uint16_t count = 0;
  if (addresses && rcode == 0) {
    for (const auto& a : *addresses) {
      std::vector<std::uint8_t> data;
      std::uint16_t type = 0;
      if (a.is_v4() && parsed->type == 1) {
        const auto b = a.to_v4().to_bytes();
        data.assign(b.begin(), b.end());
        type = 1;
      } else if (a.is_v6() && parsed->type == 28) {
        const auto b = a.to_v6().to_bytes();
        data.assign(b.begin(), b.end());
        type = 28;
      } else {
        // An address of the other family is left out. A name with only IPv4 addresses, asked for
        // type 28, thus gets a success reply with no answers.
        continue;
      }
      // The fixed part of a record: a pointer to the name at offset 12, the type, class 1, a
      // lifetime of 60 seconds and the data length, 4 or 16.
      out.insert(out.end(), {0xC0, 12, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                             static_cast<std::uint8_t>(data.size())});
      out.insert(out.end(), data.begin(), data.end());
      ++count;
    }
  }
  out[7] = static_cast<std::uint8_t>(count);
  return out;
}

struct DohServer::State {
  // Guards names, behaviour, rcode and questions. The stopping flag is atomic because a stalled
  // handler polls it without the lock.
  mutable std::mutex lock;
  std::map<std::string, std::vector<asio::ip::address>> names;
  Behaviour behaviour = Behaviour::Answer;
  std::uint8_t rcode = 0;
  std::vector<Question> questions;
  std::atomic<bool> stopping{false};
  bool tls = false;
  std::optional<http::Server> server;
};

std::expected<std::unique_ptr<DohServer>, http::HttpError> DohServer::start(
    asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, std::uint16_t port) {
  auto state = std::make_shared<State>();
  state->tls = tls != nullptr;
  // State owns the server, which holds the handler; a shared pointer in the handler would close a
  // cycle and State would never be freed.
  std::weak_ptr<State> weak = state;
  http::Router router;
  router.route(
      "POST", "/dns-query",
      [weak](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
        auto s = weak.lock();
        if (!s) co_return http::ServerResponse::empty(503);
        const std::vector<std::uint8_t> query(req.body.begin(), req.body.end());
        const auto parsed = parse_question(query);
        Behaviour behaviour;
        std::uint8_t rcode;
        // Stays empty for an unknown name, which differs from a known name with an empty list: the
        // first is answered with rcode 3, the second with rcode 0.
        std::optional<std::vector<asio::ip::address>> addresses;
        {
          std::lock_guard lock(s->lock);
          // A query that can't be parsed is recorded too, with an empty name and type 0.
          s->questions.push_back(Question{parsed ? parsed->name : std::string(),
                                          parsed ? parsed->type : std::uint16_t{0},
                                          std::string(req.header("content-type").value_or("")),
                                          std::string(req.header("accept").value_or(""))});
          behaviour = s->behaviour;
          rcode = s->rcode;
          if (parsed) {
            const auto it = s->names.find(parsed->name);
            if (it != s->names.end()) addresses = it->second;
          }
        }
        switch (behaviour) {
          case Behaviour::Fail:
            co_return http::ServerResponse::text(500, "<html>upstream failure</html>", "text/html");
          case Behaviour::Stall: {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Waits up to 600 times 50 ms, about 30 seconds, in short steps so that a stalled
            // reply notices the shutdown soon.
            for (int i = 0; i < 600 && !s->stopping; ++i) {
              timer.expires_after(50ms);
              co_await timer.async_wait(asio::use_awaitable);
            }
            co_return http::ServerResponse::empty(503);
          }
          case Behaviour::Malformed: {
            // One address of each family, so a query for either type gets exactly one record.
            const std::vector<asio::ip::address> one = {asio::ip::make_address("10.9.9.9"),
                                                        asio::ip::make_address("::9")};
            auto bytes = build_response(query, &one, 0);
            // Cuts into the address: an IPv4 record keeps one of its four bytes while its length
            // field still says 4. Even a bare 12-byte header keeps 9 bytes, so index 7 below
            // exists.
            if (bytes.size() > 3) bytes.resize(bytes.size() - 3);
            bytes[7] = 1;  // still claims its answer
            co_return http::ServerResponse::text(200, std::string(bytes.begin(), bytes.end()),
                                                 kType);
          }
          case Behaviour::Rcode: {
            auto bytes = build_response(query, nullptr, rcode);
            co_return http::ServerResponse::text(200, std::string(bytes.begin(), bytes.end()),
                                                 kType);
          }
          case Behaviour::Oversized: {
            auto bytes = build_response(query, addresses ? &*addresses : nullptr, 0);
            // More than the 65535 bytes a DNS message can have.
            bytes.resize(70000, 0);  // trailing bytes a parser would not even look at
            co_return http::ServerResponse::text(200, std::string(bytes.begin(), bytes.end()),
                                                 kType);
          }
          case Behaviour::Answer:
            break;
        }
        auto bytes = build_response(query, addresses ? &*addresses : nullptr, addresses ? 0 : 3);
        co_return http::ServerResponse::text(200, std::string(bytes.begin(), bytes.end()), kType);
      });
  http::ServerOptions options;
  options.tls = std::move(tls);
  auto server = http::Server::bind(executor, "127.0.0.1", port, std::move(router), options);
  if (!server) return std::unexpected(server.error());
  // Requests may arrive before the server is stored in State, which is fine because the handler
  // does not use that member.
  server->start();
  state->server.emplace(std::move(*server));
  auto out = std::unique_ptr<DohServer>(new DohServer());
  out->state_ = std::move(state);
  return out;
}

DohServer::~DohServer() {
  if (!state_) return;
  // Set before the server is reset, so stalled handlers can leave their wait.
  state_->stopping = true;
  state_->server.reset();  // closes the listener and every connection
}

std::uint16_t DohServer::port() const {
  return state_->server->port();
}

std::string DohServer::url() const {
  return std::string(state_->tls ? "https" : "http") + std::string("://127.0.0.1:") +
         std::to_string(port()) + "/dns-query";
}

// Replaces an earlier list for the name. The lookup is exact, so the name must be written as the
// client sends it, in the same case and without a final dot.
void DohServer::answer(std::string name, std::vector<asio::ip::address> addresses) {
  std::lock_guard lock(state_->lock);
  state_->names[std::move(name)] = std::move(addresses);
}

// Both values change under one lock, so a request sees them as a pair. The rcode matters only for
// Behaviour::Rcode.
void DohServer::behave(Behaviour b, std::uint8_t rcode) {
  std::lock_guard lock(state_->lock);
  state_->behaviour = b;
  state_->rcode = rcode;
}

std::vector<Question> DohServer::questions() const {
  std::lock_guard lock(state_->lock);
  return state_->questions;
}

}  // namespace testbed::doh
