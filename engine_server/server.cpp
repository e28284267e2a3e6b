/*
 * Serves the engine over HTTP with blocking calls: one thread accepts, and each connection gets a
 * detached thread that reads requests in turn. A request must pass the key, route and method
 * checks and find an engine before its JSON is parsed, so 503 is the answer while the model loads.
 * A completion registers a cancel flag under a task number, calls the engine from the connection's
 * thread and answers with one JSON object or an event stream. The threads share Impl, where
 * /cancel finds the flags of running completions. The order is bind, start, then set_engine once.
 */
#include "engine_server/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/codec/utf8.hpp"
#include "engine_server/engine.hpp"
#include "engine_server/stream_events.hpp"
#include "engine_server/texts.hpp"

namespace engine_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace utf8 = platform::codec::utf8;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

// Counts the body of one request, 16777216 bytes; serve answers 413 to a longer one and ends the
// connection.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kMaxConnections = 256;
// Used when max_tokens and n_predict are both absent or null.
constexpr std::uint32_t kDefaultMaxTokens = 16;

// The one shape of error, {"error":{"code":...,"message":...}}, used for refused requests and for
// a failure reported inside an event stream.
json::object error_body(std::string_view code, std::string_view message) {
  return json::object{{"error", json::object{{"code", code}, {"message", message}}}};
}

// Equal length and bytes, without an early exit that would time the key byte by byte.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Collects the differing bits of all positions, so it ends as zero only when every byte matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The peer closed its side or the connection broke; a request it sends early is not counted.
bool peer_gone(int fd) {
  // The timeout of 0 makes this a look, not a wait. POLLHUP, POLLERR and POLLNVAL are reported
  // without being asked for; a poll that fails or finds nothing counts as a peer still there.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Cuts a byte stream into valid UTF-8 text, holding back a multi-byte character until it is
// complete; what cannot be decoded becomes U+FFFD.
class Utf8Holdback {
 public:
  // The text that is ready, into `out` (whose storage is reused).
  void push_into(std::string& out, std::string_view bytes) {
    // A character can be split between tokens: after "a" E2 82, `out` is "a" and two bytes stay
    // pending; when AC follows, `out` becomes the whole euro sign. `out` may be empty when nothing
    // is complete yet.
    pending_ += bytes;
    const std::size_t n = pending_.size();
    const std::size_t keep = utf8::incomplete_tail(pending_);
    const std::string_view ready = std::string_view(pending_).substr(0, n - keep);
    if (utf8::is_valid(ready)) {
      out.assign(ready);
    } else {
      out = utf8::lossy(ready, utf8::Replacement::per_byte);
    }
    // `ready` points into pending_, so the bytes may go only after `out` has been filled.
    pending_.erase(0, n - keep);
  }
  // For the end of the stream, when no further byte can complete what is held: the rest comes out
  // as replacement characters, or as an empty string if nothing was pending.
  std::string flush() {
    std::string out = utf8::lossy(pending_, utf8::Replacement::per_byte);
    pending_.clear();
    return out;
  }

 private:
  std::string pending_;
};

// Milliseconds in, a rate per second out: 50 tokens in 250 ms give 1000 * 50 / 250 = 200. A time
// of zero gives 0 instead of an infinity, which JSON cannot express.
double per_second(std::uint64_t n, double ms) {
  return ms > 0.0 ? 1000.0 * static_cast<double>(n) / ms : 0.0;
}
// The inverse view, 250 ms for 50 tokens being 5 ms each; no tokens give 0 rather than a division
// by zero.
double per_token(std::uint64_t n, double ms) {
  return n > 0 ? ms / static_cast<double>(n) : 0.0;
}

json::object timings_json(const GenerateResult& r) {
  return json::object{
      {"predicted_ms", r.predicted_ms},
      {"predicted_n", r.predicted_n},
      {"predicted_per_second", per_second(r.predicted_n, r.predicted_ms)},
      {"predicted_per_token_ms", per_token(r.predicted_n, r.predicted_ms)},
      {"prompt_ms", r.prompt_ms},
      {"prompt_n", r.prompt_n},
      {"prompt_per_second", per_second(r.prompt_n, r.prompt_ms)},
      {"prompt_per_token_ms", per_token(r.prompt_n, r.prompt_ms)},
  };
}

// The prompt count here is prompt_tokens, while timings_json works with prompt_n; the two are
// separate fields of the result and should not be swapped.
json::object usage_json(const GenerateResult& r) {
  return json::object{{"completion_tokens", r.predicted_n},
                      {"prompt_tokens", r.prompt_tokens},
                      {"total_tokens", r.prompt_tokens + r.predicted_n}};
}

// Both completion paths leave before this call when the client is gone, so in practice "cancelled"
// reports a /cancel request. The return after the switch serves values that no case names.
std::string_view finish_reason(StopReason s) {
  switch (s) {
    case StopReason::EndOfGeneration:
      return "stop";
    case StopReason::Length:
      return "length";
    case StopReason::Cancelled:
    case StopReason::ClientGone:
      return "cancelled";
  }
  return "stop";
}

json::object logprob_entry(const GeneratedToken& t) {
  json::array bytes;
  // The unsigned type matters: byte E2 must be listed as 226, not as a negative number where char
  // is signed. The raw bytes let a reader rebuild a character whose parts lie in different tokens,
  // which the lossy "token" text cannot show.
  for (unsigned char c : t.bytes) {
    bytes.emplace_back(static_cast<std::uint64_t>(c));
  }
  return json::object{{"bytes", std::move(bytes)},
                      {"id", t.id},
                      {"logprob", t.logprob},
                      {"token", utf8::lossy(t.bytes, utf8::Replacement::per_byte)},
                      {"top_logprobs", json::array{}}};
}

// Sends a stream's bytes. On loopback every write also runs the reader's side of the network
// stack and wakes the reader, which costs both sides more than a step of a small model, and
// more still on a loaded machine, where the woken reader takes its CPU from the generating
// thread; so while tokens come fast, the events of many go out in one write. An event is held
// only when, judging by the time the last token took, the next one will come before the oldest
// held event is kMaxHold old; a token slower than that (every token of a large model) goes out
// at once. A few milliseconds are far below what a reader of the text can tell.
class EventSink {
 public:
  static constexpr auto kMaxHold = std::chrono::microseconds(4000);
  using Clock = std::chrono::steady_clock;

  explicit EventSink(int fd) : fd_(fd) {}

  // Queues the bytes of one token's event; false once the peer is gone or a write failed.
  bool push_token(std::string_view bytes) {
    if (gone_) return false;
    const auto now = Clock::now();
    // Without an earlier token the step is the largest duration. The first comparison in the test
    // below then fails and short-circuits, which keeps the sum from overflowing.
    const auto step = last_ ? now - *last_ : Clock::duration::max();
    last_ = now;
    // Bytes queued through hold do not set this time. If the stream's head is already pending, the
    // first token leaves it unset, which does no harm because that token is flushed without
    // reading it.
    if (pending_.empty()) oldest_ = now;
    pending_ += bytes;
    if (step < kMaxHold && (now - oldest_) + step < kMaxHold) return true;
    return flush();
  }

  // Sends the bytes at once, with whatever is held.
  bool push(std::string_view bytes) {
    if (gone_) return false;
    pending_ += bytes;
    return flush();
  }

  // Holds the bytes for the next write, whatever the time: the stream's closing events go out
  // together with its end.
  bool hold(std::string_view bytes) {
    if (gone_) return false;
    pending_ += bytes;
    return true;
  }

  // The peer hung up or a write failed; checked at every write.
  [[nodiscard]] bool gone() const { return gone_; }

 private:
  // Looks at the peer before writing, since a send to a peer that has hung up can still succeed. A
  // failure is final: gone_ is never reset, the pending bytes are dropped, and every later push or
  // hold returns false.
  bool flush() {
    if (peer_gone(fd_) || !write_all(pending_)) gone_ = true;
    pending_.clear();
    return !gone_;
  }

  // A send may take only part of the bytes, so the loop goes on with the rest, and a signal during
  // the call just repeats it. MSG_NOSIGNAL turns a broken connection into an error return instead
  // of SIGPIPE.
  bool write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string pending_;
  std::optional<Clock::time_point> last_;
  Clock::time_point oldest_;
  bool gone_ = false;
};

// A request turned down, with the HTTP status and the two fields of error_body; the parsing
// helpers return it so that their callers can write the reply.
struct Refusal {
  unsigned status;
  std::string code;
  std::string message;
};

// Accepts integers as well, because Boost.JSON keeps 1 and 1.0 as different kinds and a client may
// send either for a temperature. Anything else, including a numeric string, gives nullopt.
std::optional<double> number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

std::expected<json::object, Refusal> parse_object(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) {
    return std::unexpected(Refusal{400, std::string(texts::kCodeInvalidJson),
                                   fmt::format(texts::kInvalidJson, ec.message())});
  }
  if (!v.is_object()) {
    return std::unexpected(
        Refusal{400, std::string(texts::kCodeInvalidJson), std::string(texts::kNotAnObject)});
  }
  return std::move(v.get_object());
}

// Takes the list whole or not at all: a missing value, a non-array or the first bad element
// refuses the request. An empty array passes here, and completion_request turns it down itself by
// the prompt's length.
std::expected<std::vector<Token>, Refusal> token_list(const Engine& engine, const json::value* v,
                                                      std::string_view name) {
  if (v == nullptr || !v->is_array()) {
    return std::unexpected(Refusal{400, std::string(texts::kCodeInvalidRequest),
                                   fmt::format(texts::kNotTokenList, name)});
  }
  std::vector<Token> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    std::int64_t id = 0;
    if (e.is_int64()) {
      id = e.get_int64();
    } else if (e.is_uint64()) {
      // An id above INT64_MAX would not survive the cast, so it becomes -1 and is refused by the
      // range check below like any other id outside 0 to n_vocab - 1.
      id = e.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
               ? -1
               : static_cast<std::int64_t>(e.get_uint64());
    } else {
      return std::unexpected(Refusal{400, std::string(texts::kCodeInvalidRequest),
                                     fmt::format(texts::kNotTokenList, name)});
    }
    if (id < 0 || id >= engine.n_vocab()) {
      return std::unexpected(Refusal{400, std::string(texts::kCodeInvalidToken),
                                     fmt::format(texts::kInvalidToken, id, engine.n_vocab())});
    }
    out.push_back(static_cast<Token>(id));
  }
  return out;
}

// Turns the body into a request, stopping at the first field that is wrong. Optional fields that
// are absent or null keep their defaults, and unknown fields are ignored. "stream" is not read
// here but in completion.
std::expected<GenerateRequest, Refusal> completion_request(const Engine& engine,
                                                           const json::object& o) {
  GenerateRequest r;
  const json::value* prompt = o.if_contains("prompt");
  if (prompt != nullptr && prompt->is_string()) {
    // The second argument is the one /tokenize fills from add_special, so a text prompt is
    // tokenized without it. Anything but a string goes to token_list, which also reports a missing
    // prompt.
    r.prompt = engine.tokenize(prompt->get_string(), false);
  } else {
    auto ids = token_list(engine, prompt, "prompt");
    if (!ids) return std::unexpected(ids.error());
    r.prompt = std::move(*ids);
  }
  // A prompt of exactly n_ctx tokens still passes; one more is refused.
  if (r.prompt.empty() || r.prompt.size() > engine.n_ctx()) {
    return std::unexpected(
        Refusal{400, std::string(texts::kCodePromptLength),
                fmt::format(texts::kPromptLength, r.prompt.size(), engine.n_ctx())});
  }
  auto bad = [](std::string_view key, std::string_view what) {
    return std::unexpected(Refusal{400, std::string(texts::kCodeInvalidRequest),
                                   fmt::format(texts::kMustBe, key, what)});
  };
  r.max_tokens = kDefaultMaxTokens;
  // Both names set the same limit, and n_predict is read last, so it wins: max_tokens 5 with
  // n_predict -1 means no limit. A number with a fraction or exponent is a double to the parser
  // and is refused.
  for (std::string_view key : {"max_tokens", "n_predict"}) {
    if (const auto* v = o.if_contains(key); v != nullptr && !v->is_null()) {
      if (v->is_int64() && v->get_int64() < 0) {
        r.max_tokens.reset();  // until the context is full
      } else if (v->is_int64() || v->is_uint64()) {
        const auto n = v->is_int64() ? static_cast<std::uint64_t>(v->get_int64()) : v->get_uint64();
        // Clamped rather than cut: 4294967296 becomes 4294967295, where a plain cast would give 0.
        r.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
      } else {
        return bad(key, texts::kAnInteger);
      }
    }
  }
  if (const auto* v = o.if_contains("cache_prompt"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return bad("cache_prompt", texts::kABoolean);
    r.cache_prompt = v->get_bool();
  }
  if (const auto* v = o.if_contains("logprobs"); v != nullptr && !v->is_null()) {
    if (v->is_bool()) {
      r.logprobs = v->get_bool();
    } else if (v->is_int64() || v->is_uint64()) {
      // An integer only switches the output on or off: 0 is off, 5 is the same as true.
      r.logprobs = !(v->is_int64() ? v->get_int64() == 0 : v->get_uint64() == 0);
    } else {
      return bad("logprobs", texts::kABoolean);
    }
  }
  // An absent or null temperature is the default 1.0; zero or below is greedy.
  r.sampling.temperature = 1.0F;
  if (const auto* v = o.if_contains("temperature"); v != nullptr && !v->is_null()) {
    auto t = number(*v);
    if (!t) return bad("temperature", texts::kANumber);
    r.sampling.temperature = static_cast<float>(*t);
  }
  if (const auto* v = o.if_contains("top_p"); v != nullptr && !v->is_null()) {
    auto t = number(*v);
    if (!t) return bad("top_p", texts::kANumber);
    r.sampling.top_p = static_cast<float>(*t);
  }
  if (const auto* v = o.if_contains("top_k"); v != nullptr && !v->is_null()) {
    if (!v->is_int64() && !v->is_uint64()) return bad("top_k", texts::kAnInteger);
    // Negative values become 0 and large ones stop at INT32_MAX, so -1 gives 0 and 5000000000
    // gives 2147483647. The unsigned branch is clamped before its cast, as it can exceed int64.
    const auto k =
        v->is_int64()
            ? std::max<std::int64_t>(v->get_int64(), 0)
            : static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), INT32_MAX));
    r.sampling.top_k = static_cast<std::uint32_t>(std::min<std::int64_t>(k, INT32_MAX));
  }
  if (const auto* v = o.if_contains("seed"); v != nullptr && !v->is_null()) {
    if (v->is_uint64()) {
      r.sampling.seed = v->get_uint64();
    } else if (v->is_int64()) {
      // A negative seed is taken modulo 2^64, so -1 is a valid seed, 18446744073709551615, and
      // repeats like any other.
      r.sampling.seed = static_cast<std::uint64_t>(v->get_int64());
    } else {
      return bad("seed", texts::kAnInteger);
    }
  }
  // Written as a negation so that a NaN would also count as greedy.
  r.greedy = !(r.sampling.temperature > 0.0F);
  if (!r.greedy && !r.sampling.seed) {
    // Without a seed the draw is random; a seed keeps the sampler from taking the greedy path.
    r.sampling.seed = std::random_device{}();
  }
  return r;
}

}  // namespace

// State shared by the accept thread and all connection threads. Each of them holds a plain pointer
// to it, so it has to outlive them.
struct Server::Impl {
  // Nothing runs this context, as the socket calls are all blocking. It stands before the
  // acceptor, which is built on it and must be destroyed first.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string expected_auth;
  std::unique_ptr<Engine> owned;
  // What the handlers read; it stays null until set_engine, while `owned` only keeps the engine
  // alive.
  std::atomic<Engine*> current{nullptr};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> next_task{1};
  // Guards the map. The flags themselves are atomic, so a completion polls its own without this
  // lock.
  std::mutex tasks_mutex;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> tasks;  // task id -> cancel flag
  std::thread accept_thread;

  void accept_loop();
  void serve(tcp::socket socket);
  bool handle(tcp::socket& socket, const Request& req, bool keep_alive);
  bool write_json(tcp::socket& socket, const Request& req, unsigned status, const json::value& body,
                  bool keep_alive);
  bool completion(tcp::socket& socket, const Request& req, Engine& engine, bool keep_alive);
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  if (impl_->accept_thread.joinable()) {
    impl_->accept_thread.join();
  }
}

// Leaves the socket listening, so clients can already connect and queue in the kernel before start
// is called. The host must be a literal IP address: make_address does no name lookup, and
// "localhost" gives NotAnAddress.
std::expected<std::unique_ptr<Server>, StartError> Server::bind(const std::string& host,
                                                                std::uint16_t port,
                                                                std::string api_key) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) {
    return std::unexpected(StartError::make<StartError::Kind::NotAnAddress>(host));
  }
  const tcp::endpoint ep(address, port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure at the
  // end. The reuse option must precede bind to have effect; it lets a restarted server take a port
  // whose old connections are still in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(listen_error(host, port, ec.message()));
  }
  // The complete header value is kept, so handle compares the Authorization field as a whole,
  // scheme included.
  impl->expected_auth = "Bearer " + api_key;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Call it once: assigning to a thread that is still joinable ends the program.
void Server::start() {
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

void Server::set_engine(std::unique_ptr<Engine> engine) {
  impl_->owned = std::move(engine);
  // The release store pairs with the acquire load in handle, so a thread that sees the pointer
  // also sees the finished engine. Requests go on using the plain pointer, so the engine must not
  // be replaced while any is running.
  impl_->current.store(impl_->owned.get(), std::memory_order_release);
}

void Server::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      // A closed acceptor ends the loop. Other errors, such as running out of descriptors, can
      // last, so the pause keeps the loop from spinning on them.
      if (!acceptor.is_open()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // fetch_add returns the count before the increment: the 256th connection sees 255 and is
    // served, the 257th sees 256, takes its increment back and is closed without a reply.
    if (connections.fetch_add(1) >= kMaxConnections) {
      connections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    std::thread([this, s = std::move(socket)]() mutable {
      serve(std::move(s));
      connections.fetch_sub(1);
    }).detach();
  }
}

void Server::Impl::serve(tcp::socket socket) {
  // Events are small writes that must go out at once, not wait for the peer's delayed ack.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  // Lives across requests because a read can take in the start of the next one, and those bytes
  // must not be lost. The parser, in contrast, handles a single message and is made anew each
  // time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      // The rest of the body is still unread on the socket and would be taken for the next
      // request, so the connection ends after this reply.
      Request head = parser.release();
      write_json(socket, head, 413, error_body(texts::kCodeBodyTooLarge, texts::kBodyTooLarge),
                 false);
      break;
    }
    // Covers the ordinary end too, when the client closes between requests, as well as malformed
    // input; no reply is sent.
    if (ec) {
      break;
    }
    const Request& req = parser.get();
    const bool keep_alive = req.keep_alive();
    if (!handle(socket, req, keep_alive) || !keep_alive) {
      break;
    }
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Returns whether the reply was written, whatever its status. The body must be set before
// prepare_payload, which derives the Content-Length from it.
bool Server::Impl::write_json(tcp::socket& socket, const Request& req, unsigned status,
                              const json::value& body, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.keep_alive(keep_alive);
  res.body() = json::serialize(body);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
  return !ec;
}

// The result says whether the connection can still be used, not whether the request succeeded: a
// 401 or 404 that was written returns true, and serve then reads the next request.
bool Server::Impl::handle(tcp::socket& socket, const Request& req, bool keep_alive) {
  auto reply = [&](unsigned status, const json::value& body) {
    return write_json(socket, req, status, body, keep_alive);
  };
  if (!same_secret(req[http::field::authorization], expected_auth)) {
    return reply(401, error_body(texts::kCodeUnauthorized, texts::kUnauthorized));
  }
  std::string_view path = req.target();
  // Drops a query, so "/health?x=1" matches "/health"; without a '?' find gives npos and the whole
  // target stays.
  path = path.substr(0, path.find('?'));
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;

  struct Route {
    std::string_view path;
    bool post;
  };
  static constexpr Route kRoutes[] = {{"/health", false},        {"/v1/models", false},
                                      {"/tokenize", true},       {"/detokenize", true},
                                      {"/v1/completions", true}, {"/cancel", true}};
  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    if (r.path == path) route = &r;
  }
  if (route == nullptr) {
    return reply(404, error_body(texts::kCodeNotFound, texts::kNotFound));
  }
  if (route->post ? !post : !get) {
    return reply(405, error_body(texts::kCodeMethod, texts::kMethod));
  }

  // Checked after the route and method, so a wrong path gets 404 and a wrong method 405 even
  // during loading. This makes /health a test of readiness: 503 until the engine is set, then 200.
  Engine* engine = current.load(std::memory_order_acquire);
  if (engine == nullptr) {
    return reply(503, error_body(texts::kCodeLoading, texts::kLoading));
  }
  if (path == "/health") {
    return reply(200, json::object{{"status", "ok"}});
  }
  if (path == "/v1/models") {
    return reply(200,
                 json::object{{"data", json::array{json::object{
                                           {"id", engine->model_name()},
                                           {"object", "model"},
                                           {"owned_by", "llamacpp"},
                                           {"meta", json::object{{"n_ctx", engine->n_ctx()},
                                                                 {"n_vocab", engine->n_vocab()}}},
                                       }}},
                              {"object", "list"}});
  }
  // Leaves before the common parsing below, as completion parses the body itself.
  if (path == "/v1/completions") {
    return completion(socket, req, *engine, keep_alive);
  }

  auto body = parse_object(req.body());
  if (!body) {
    return reply(body.error().status, error_body(body.error().code, body.error().message));
  }
  if (path == "/tokenize") {
    const auto* content = body->if_contains("content");
    if (content == nullptr || !content->is_string()) {
      return reply(400, error_body(texts::kCodeInvalidRequest,
                                   fmt::format(texts::kMustBe, "content", texts::kAString)));
    }
    bool add_special = false;
    // A value that is not a boolean is ignored here and leaves the default, unlike the options of
    // a completion.
    if (const auto* v = body->if_contains("add_special"); v != nullptr && v->is_bool()) {
      add_special = v->get_bool();
    }
    json::array ids;
    for (auto t : engine->tokenize(content->get_string(), add_special)) {
      ids.emplace_back(t);
    }
    return reply(200, json::object{{"tokens", std::move(ids)}});
  }
  if (path == "/detokenize") {
    auto ids = token_list(*engine, body->if_contains("tokens"), "tokens");
    if (!ids) {
      return reply(ids.error().status, error_body(ids.error().code, ids.error().message));
    }
    return reply(200, json::object{{"content",
                                    utf8::lossy(engine->detokenize(*ids), utf8::Replacement::per_byte)}});
  }
  // /cancel
  const auto* id = body->if_contains("task_id");
  if (id == nullptr || !(id->is_uint64() || (id->is_int64() && id->get_int64() >= 0))) {
    return reply(400, error_body(texts::kCodeInvalidRequest,
                                 fmt::format(texts::kMustBe, "task_id", texts::kAnInteger)));
  }
  const std::uint64_t task =
      id->is_uint64() ? id->get_uint64() : static_cast<std::uint64_t>(id->get_int64());
  bool found = false;
  {
    // Only sets the flag; the generating thread notices it when the engine next asks its stop
    // function. A task that has finished or never existed still gets 200, with "cancelled" false.
    std::lock_guard lock(tasks_mutex);
    if (auto it = tasks.find(task); it != tasks.end()) {
      it->second->store(true);
      found = true;
    }
  }
  return reply(200, json::object{{"cancelled", found}, {"task_id", task}});
}

bool Server::Impl::completion(tcp::socket& socket, const Request& req, Engine& engine,
                              bool keep_alive) {
  auto refuse = [&](const Refusal& r) {
    return write_json(socket, req, r.status, error_body(r.code, r.message), keep_alive);
  };
  auto body = parse_object(req.body());
  if (!body) return refuse(body.error());
  auto request = completion_request(engine, *body);
  if (!request) return refuse(request.error());
  bool stream = false;
  if (const auto* v = body->if_contains("stream"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) {
      return refuse(Refusal{400, std::string(texts::kCodeInvalidRequest),
                            fmt::format(texts::kMustBe, "stream", texts::kABoolean)});
    }
    stream = v->get_bool();
  }

  // Taken only after the request has been accepted, so refused ones use up no number and never
  // appear in the map.
  const std::uint64_t task = next_task.fetch_add(1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(tasks_mutex);
    tasks.emplace(task, cancel);
  }
  // Removes the entry on every way out of the function, early returns included, so the map holds
  // running completions only.
  struct Unregister {
    Impl* self;
    std::uint64_t task;
    ~Unregister() {
      std::lock_guard lock(self->tasks_mutex);
      self->tasks.erase(task);
    }
  } unregister{this, task};

  const int fd = socket.native_handle();
  auto stop = [&]() -> std::optional<StopReason> {
    if (cancel->load()) return StopReason::Cancelled;
    if (peer_gone(fd)) return StopReason::ClientGone;
    return std::nullopt;
  };
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string id = fmt::format("cmpl-{}", task);
  auto envelope = [&](json::object choice) {
    return json::object{{"choices", json::array{std::move(choice)}},
                        {"created", created},
                        {"id", id},
                        {"model", engine.model_name()},
                        {"object", "text_completion"},
                        {"task_id", task}};
  };

  if (!stream) {
    // Collects raw bytes and converts them once at the end, so characters split between tokens
    // come out whole without a Utf8Holdback.
    std::string text;
    json::array entries;
    auto result = engine.generate(
        *request,
        [&](const GeneratedToken& t) {
          text += t.text;
          if (request->logprobs) entries.emplace_back(logprob_entry(t));
          return true;
        },
        stop);
    if (!result) {
      return refuse(Refusal{result.error().status, result.error().code, result.error().message});
    }
    // Nobody is left to read a reply; false makes serve close the connection.
    if (result->stop == StopReason::ClientGone) {
      return false;
    }
    json::object choice{{"finish_reason", finish_reason(result->stop)},
                        {"index", 0},
                        {"text", utf8::lossy(text, utf8::Replacement::per_byte)}};
    if (request->logprobs) {
      choice["logprobs"] = json::object{{"content", std::move(entries)}};
    }
    auto out = envelope(std::move(choice));
    out["timings"] = timings_json(*result);
    out["usage"] = usage_json(*result);
    return write_json(socket, req, 200, out, keep_alive);
  }

  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(keep_alive);
  res.chunked(true);
  // The head goes out with the first event (or the error), not in a write and a wake-up of
  // its own while the prompt is evaluated.
  std::string head_bytes;
  {
    http::response_serializer<http::empty_body> head{res};
    // Has the serializer stop after the header. Each round must consume the bytes it copied, or
    // the header would never count as done and the loop would not end.
    head.split(true);
    boost::system::error_code ec;
    while (!ec && !head.is_header_done()) {
      head.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (const auto& b : beast::buffers_range_ref(buffers)) {
          head_bytes.append(static_cast<const char*>(b.data()), b.size());
        }
        head.consume(beast::buffer_bytes(buffers));
      });
    }
    if (ec) return false;
  }

  // The envelope's members after "choices" are the same in every event.
  std::string tail = json::serialize(envelope(json::object{}));
  // Boost.JSON writes members in insertion order, so the text starts {"choices":[{}],"created":...
  // and its first comma is the one after the choices. What remains starts at "created" and keeps
  // the closing brace.
  tail.erase(0, tail.find(',') + 1);
  TokenEvents events(std::move(tail));
  EventSink writer(fd);
  writer.hold(head_bytes);
  // The peer is looked at whenever events are written: at once for a slow token, within a
  // few milliseconds while tokens come fast.
  auto stream_stop = [&]() -> std::optional<StopReason> {
    if (cancel->load(std::memory_order_relaxed)) return StopReason::Cancelled;
    if (writer.gone()) return StopReason::ClientGone;
    return std::nullopt;
  };
  // Wraps a value as one server-sent event. It is only held, so the closing events leave with the
  // final push below.
  auto event = [&](const json::value& v) {
    return writer.hold(events.frame(fmt::format("data: {}\n\n", json::serialize(v))));
  };

  // A stream names every token by id and bytes, asked for or not: that is how its reader
  // counts them.
  request->logprobs = true;
  Utf8Holdback utf8;
  std::string text;
  auto result = engine.generate(
      *request,
      [&](const GeneratedToken& t) {
        // Fills `text` with what is complete so far; the storage is shared by all tokens of the
        // stream.
        utf8.push_into(text, t.text);
        return writer.push_token(events.chunk(t, text, request->logprobs));
      },
      stream_stop);
  if (!result) {
    // The prepared head already says 200, so a failure can only be told as an event. No [DONE]
    // follows it, but the chunked body is still ended properly below.
    event(error_body(result.error().code, result.error().message));
  } else if (result->stop != StopReason::ClientGone) {
    // flush adds what a last, unfinished character left behind; without it those bytes would
    // vanish from the text.
    auto last = envelope(json::object{
        {"finish_reason", finish_reason(result->stop)}, {"index", 0}, {"text", utf8.flush()}});
    last["timings"] = timings_json(*result);
    last["usage"] = usage_json(*result);
    if (!event(last) || !writer.hold(events.frame("data: [DONE]\n\n"))) return false;
  } else {
    return false;
  }
  // The zero-length chunk ends the body, so the client knows where the next response starts. This
  // push also sends everything held, including the head if no token ever came.
  return writer.push("0\r\n\r\n");
}

}  // namespace engine_server
