/*
 * Runs a real gateway on a loopback port and talks to it over plain blocking sockets, comparing
 * status lines, headers and bodies, often as exact text. The fixture holds the gateway and the
 * runner that drives its coroutines, while executors with fixed scripts or their own timing stand
 * in for the engine behind it. A test calls start() first, because connect() and exchange() read
 * the port of a gateway that does not exist before then. Later tests cover what needs two sides at
 * once: floods of slow connections, clients that leave, shutdown during a stream, and outside
 * clients run as separate processes.
 */
#include "corvane_gateway/http.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "corvane_gateway/testsupport/scripted_executor.hpp"
#include "corvane_gateway/testsupport/wire.hpp"
#include "platform/async/test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"

namespace corvane_gateway::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using testing::read_reply;
using testing::Reply;
using testing::run_command;
using testing::ScriptedExecutor;
using ::testing::StartsWith;
using testing::tok;

const std::string kModel = "cvp1:" + std::string(64, 'c');

// The creation time differs on each run, so it is flattened before a body is compared as text:
// "created":1712 becomes "created":0. The model list needs no such step, since its entries already
// carry 0.
std::string zero_created(std::string text) {
  return std::regex_replace(text, std::regex(R"("created":\d+)"), R"("created":0)");
}

class GatewayTest : public ::testing::Test {
 public:
  // Port 0 lets the system choose a free port, which connect() then asks the gateway for. The
  // ASSERT leaves only this helper when bind fails, so the calling test would go on with an empty
  // gateway_.
  void start(std::shared_ptr<InferenceExecutor> executor, std::vector<ModelInfo> profiles = {}) {
    auto g = Gateway::bind(
        io_.executor(), "127.0.0.1", 0,
        GatewayState{std::move(executor), std::make_shared<StaticProfiles>(std::move(profiles))});
    ASSERT_TRUE(g) << g.error().to_string();
    gateway_.emplace(std::move(*g));
    gateway_->start();
  }
  // A test that has shut the gateway down itself must reset gateway_, or shutdown would run a
  // second time here.
  void TearDown() override {
    if (gateway_) io_.run(gateway_->shutdown(std::chrono::seconds(5)));
  }

  // The connect and the later reads and writes are synchronous, so client_io_ is never run. The
  // socket refers to it and must be gone before the fixture is destroyed.
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect({asio::ip::make_address("127.0.0.1"), gateway_->port()});
    return s;
  }

  // Uses a fresh connection for one request and closes it on return. Tests that need keep-alive
  // hold the socket and the buffer themselves.
  Reply exchange(const std::string& request) {
    auto s = connect();
    asio::write(s, asio::buffer(request));
    std::string buf;
    return read_reply(s, buf);
  }

  // extra_headers goes into the head as it stands, so each header in it must end with its own
  // \r\n. It lands after the Host line, and Content-Length counts the bytes of the body.
  static std::string post(std::string_view body, std::string_view extra_headers = "") {
    return fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}",
        extra_headers, body.size(), body);
  }

  // Members are destroyed in reverse order, so the gateway goes before the runner whose executor
  // it was bound to. Keep gateway_ below io_.
  platform::http::testsupport::IoRunner io_;
  asio::io_context client_io_;
  std::optional<Gateway> gateway_;
};

TEST_F(GatewayTest, ModelListAndFrameworkDefaults) {
  start(std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{}), {{kModel, 2048}});
  auto s = connect();
  std::string buf;
  // Keep-alive: several requests on one connection.
  asio::write(s, asio::buffer(std::string("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  // The same buffer goes into each read on this connection, so anything received beyond one reply
  // is still there for the next.
  auto models = read_reply(s, buf);
  EXPECT_EQ(models.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(models.header("Content-Type"), "application/json");
  EXPECT_EQ(models.body, R"({"data":[{"created":0,"id":")" + kModel +
                             R"(","object":"model","owned_by":"corvane"}],"object":"list"})");
  asio::write(s, asio::buffer(std::string("POST /v1/models HTTP/1.1\r\nHost: localhost\r\n"
                                          "Content-Length: 0\r\n\r\n")));
  auto not_allowed = read_reply(s, buf);
  EXPECT_THAT(not_allowed.status_line(), HasSubstr(" 405 "));
  EXPECT_EQ(not_allowed.header("Allow"), "GET,HEAD");
  // The Host here is not a loopback name, yet the answer is 405 and not 403: a wrong method is
  // refused before the host check has its say.
  asio::write(s, asio::buffer(std::string("GET /v1/chat/completions HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_THAT(read_reply(s, buf).status_line(), HasSubstr(" 405 "));
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  auto missing = read_reply(s, buf);
  EXPECT_THAT(missing.status_line(), HasSubstr(" 404 "));
  EXPECT_EQ(missing.body, "");
}

TEST_F(GatewayTest, ModelListWithoutProfileIsEmpty) {
  start(std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{}));
  // The Host names a fixed port while the gateway listens on one the system chose. Only the name
  // has to be loopback; the port is not matched.
  auto r = exchange("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:11435\r\n\r\n");
  EXPECT_EQ(r.body, R"({"data":[],"object":"list"})");
}

TEST_F(GatewayTest, PlainReplyWithClampHeader) {
  auto ex = std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{
      std::vector<ExecutorEvent>{tok("Hi"), UsageEvent{3, 1, 0, 0}, DoneEvent{}}});
  start(ex);
  // 5000 is above the ceiling of 2048, so the run goes ahead with the lower value and the
  // x-cvp-clamped header reports it.
  const std::string body = R"({"model":"cvp1:x","messages":[{"role":"user","content":"q"}],)"
                           R"("max_tokens":5000})";
  // The body is read as JSON although its declared type is text/plain.
  auto r = exchange(post(body, "Content-Type: text/plain\r\n"));
  EXPECT_EQ(r.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("x-cvp-clamped"), "max_tokens=2048");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Stops here if no run reached the executor, since the expected id below is built from
  // seen()[0].
  ASSERT_EQ(ex->seen().size(), 1U);
  EXPECT_EQ(
      zero_created(r.body),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi","role":"assistant"}}],"created":0,"id":"chatcmpl-)" +
          ex->seen()[0].request_id +
          R"(","model":"cvp1:x","object":"chat.completion","usage":{"completion_tokens":1,"prompt_tokens":3}})");

  // Refusals carry no clamp header and are plain JSON even when a stream was asked for.
  auto bad = exchange(post(R"({"model":"m","messages":[],"stream":true,"max_tokens":0})"));
  // This body has two faults, an empty message list and max_tokens 0; the message list is the one
  // reported.
  EXPECT_THAT(bad.status_line(), HasSubstr(" 400 "));
  EXPECT_EQ(bad.header("x-cvp-clamped"), std::nullopt);
  EXPECT_EQ(
      bad.body,
      R"({"error":{"code":"invalid_body","message":"messages must not be empty","retryable":false}})");
}

// Two tokens, usage and done; with `ready_together` the executor has them all at once, and the
// reply's bytes must not differ.
void expect_two_token_stream(GatewayTest& t, bool ready_together) {
  // One script serves one run. ready_together changes just how the events become available, so
  // both callers share the same expected bytes.
  auto ex = std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{
      std::vector<ExecutorEvent>{tok("Hel"), tok("lo"), UsageEvent{5, 2, 0, 0}, DoneEvent{}}},
      ready_together);
  t.start(ex);
  // The doubled braces are fmt escapes for single ones. A deadline of 5 is below the minimum and
  // is raised to 1000, so clamping works upwards too, and the header must already say so when the
  // stream starts.
  auto r = t.exchange(t.post(fmt::format(R"({{"model":"{}","messages":[["user","q"]],"stream":true,)"
                                     R"("deadline_ms":5}})",
                                     kModel)));
  EXPECT_EQ(r.status_line(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("x-cvp-clamped"), "deadline_ms=1000");
  const std::string id = "chatcmpl-" + ex->seen().at(0).request_id;
  // These fields close each chunk of the stream, so the id and model must stay the same from the
  // first chunk to the last.
  const std::string tail = R"(,"created":0,"id":")" + id + R"(","model":")" + kModel +
                           R"(","object":"chat.completion.chunk")";
  // The order is fixed: a chunk with the role and empty content, one chunk per token, a chunk with
  // an empty delta that carries the finish reason and the usage, then the [DONE] line. The two
  // tokens must not be merged even when they were ready at the same moment.
  EXPECT_EQ(
      zero_created(r.body),
      R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}])" +
          tail + "}\n\n" +
          R"(data: {"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0}])" +
          tail + "}\n\n" +
          R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":null,"index":0}])" + tail +
          "}\n\n" + R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}])" + tail +
          R"(,"usage":{"completion_tokens":2,"prompt_tokens":5}})" + "\n\n" + "data: [DONE]\n\n");
}

TEST_F(GatewayTest, StreamedReplyIsChunkedServerSentEvents) { expect_two_token_stream(*this, false); }

TEST_F(GatewayTest, EventsReadyTogetherGoOutAsTheSameEvents) { expect_two_token_stream(*this, true); }

TEST_F(GatewayTest, BodyLimitIsTwoMebibytes) {
  start(std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{}));
  // A valid body padded with trailing spaces to exactly the limit reaches the handler, whose
  // own prompt check then answers.
  const std::string json = R"({"model":"m","messages":[{"role":"user","content":")" +
                           std::string(40000, 'a') + R"("}]})";
  // 2,097,152 is 2 * 1024 * 1024. Subtracting the JSON's own length makes the padded body exactly
  // that long, and trailing spaces keep it valid JSON.
  std::string body = json + std::string(2'097'152 - json.size(), ' ');
  auto at_limit = exchange(post(body));
  EXPECT_THAT(at_limit.status_line(), HasSubstr(" 400 "));
  // This code comes from the handler's check of the 40,000-character prompt, which proves that the
  // whole body was let through.
  EXPECT_THAT(at_limit.body, HasSubstr("payload_too_large"));
  // One byte more crosses the limit. The refusal is then plain text with status 413 instead of the
  // gateway's JSON error, as the body never gets to the handler.
  body.push_back(' ');
  auto over = exchange(post(body));
  EXPECT_THAT(over.status_line(), HasSubstr(" 413 "));
  EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(ForeignRequest, OnlyLoopbackHostsAndOrigins) {
  struct Case {
    std::optional<std::string_view> host, origin;
    bool foreign;
  };
  // The names must match as a whole, in either letter case: a loopback name followed by more
  // labels is foreign. A port may be left out, but a colon with nothing after it is refused. An
  // Origin is a scheme, a name and an optional port, so one with a path, the literal "null" or a
  // file scheme is foreign.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"127.0.0.1:11435", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"LOCALHOST:1", std::nullopt, false},
      {"[::1]:8080", std::nullopt, false},
      {"127.0.0.1", "http://127.0.0.1:3000", false},
      {"127.0.0.1", "https://localhost", false},
      {"evil.example:11435", std::nullopt, true},
      {"127.0.0.1.evil.example", std::nullopt, true},
      {"localhost.evil", std::nullopt, true},
      {"127.0.0.1:", std::nullopt, true},
      {"127.0.0.1", "http://evil.example", true},
      {"127.0.0.1", "null", true},
      {"127.0.0.1", "http://127.0.0.1.evil.example", true},
      {"127.0.0.1", "http://localhost:80/x", true},
      {"127.0.0.1", "file://", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foreign_request(c.host, c.origin), c.foreign)
        << c.host.value_or("-") << " " << c.origin.value_or("-");
  }
}

TEST_F(GatewayTest, BrowserPagesAreRefused) {
  auto ex = std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{});
  start(ex);
  const std::string body = R"({"model":"m","messages":[["user","q"]]})";
  // The first round keeps the loopback Host and adds a foreign Origin; the second swaps the Host
  // itself.
  for (const std::string headers : {"Origin: http://evil.example\r\n", "Host: evil.example\r\n"}) {
    auto req = post(body, headers);
    // post() has already written its own Host line, 17 bytes with its line end (6 + 9 + 2). It has
    // to go, because two Host headers would be answered with 400 invalid_host and the 403 would
    // never be tested.
    if (headers.starts_with("Host")) req.replace(req.find("Host: 127.0.0.1\r\n"), 17, "");
    auto r = exchange(req);
    EXPECT_THAT(r.status_line(), HasSubstr(" 403 "));
    EXPECT_THAT(r.body, StartsWith(R"({"error":{"code":"forbidden_origin")"));
  }
  // Refused requests must not start a run, even though their bodies were valid.
  EXPECT_TRUE(ex->seen().empty());
  auto models =
      exchange("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a.b\r\n\r\n");
  EXPECT_THAT(models.status_line(), HasSubstr(" 403 "));
}

TEST_F(GatewayTest, HostMustBeSingleAndOriginSingle) {
  auto ex = std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{});
  start(ex);
  struct Case {
    std::string request;
    std::string status;
    std::string code;
  };
  // The two Hosts come in both orders, so a check that looked at just the first or just the last
  // would fail one of the rows. Repeats are refused even when both values are equal and loopback,
  // and the HTTP/1.0 row also mixes the case of the header name.
  const Case cases[] = {
      {"GET /v1/models HTTP/1.1\r\n\r\n", " 400 ", "invalid_host"},
      {"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", " 400 ",
       "invalid_host"},
      {"GET /v1/models HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", " 400 ",
       "invalid_host"},
      {"GET /v1/models HTTP/1.0\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", " 400 ",
       "invalid_host"},
      {"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
       "Origin: http://evil.example\r\n\r\n",
       " 403 ", "forbidden_origin"},
      {"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
       "Origin: http://localhost\r\n\r\n",
       " 403 ", "forbidden_origin"},
  };
  for (const auto& c : cases) {
    auto r = exchange(c.request);
    EXPECT_THAT(r.status_line(), HasSubstr(c.status)) << c.request;
    EXPECT_THAT(r.body, StartsWith(R"({"error":{"code":")" + c.code + "\"")) << c.request;
  }
  // HTTP/1.0 needs no Host; one Host and one loopback Origin pass.
  EXPECT_THAT(exchange("GET /v1/models HTTP/1.0\r\n\r\n").status_line(), HasSubstr(" 200 "));
  EXPECT_THAT(exchange("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
                       "\r\n")
                  .status_line(),
              HasSubstr(" 200 "));
}

// A program on the same machine opening 3000 connections and sending each request head a byte
// at a time, from a process of its own; only system calls in the child. Reconnects what the
// gateway closes. Writes one byte to `ready` once every connection is open.
[[noreturn]] void slow_clients(std::uint16_t port, int ready, int count) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  // The child inherits the soft limit that the test lowered before the fork, too few descriptors
  // for its connections. The hard limit was left alone, so the soft one can be raised back up to
  // it.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking, so connect returns before the handshake is done and its result
  // says little; the poll loop below learns the outcome. A failed socket() gives -1, which the
  // sending loop treats as a connection to reopen.
  const auto open_one = [&addr]() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return fd;
  };
  // Static storage needs no allocation after the fork, where another thread of the parent may have
  // held the allocator's lock. The size must stay above count, which the caller caps at 3000.
  static int fds[4096];
  static std::size_t sent[4096];
  static pollfd pending[4096];
  for (int i = 0; i < count; ++i) {
    fds[i] = open_one();
    sent[i] = 0;
    pending[i] = pollfd{fds[i], POLLOUT, 0};
  }
  // Until every connection is established or queued, for at most 30 s (a listener that stops
  // accepting leaves the rest waiting).
  timespec t0{};
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  // Each pass counts again how many connections are still pending, waiting up to 100 ms for news.
  for (int left = count; left > 0;) {
    (void)::poll(pending, static_cast<nfds_t>(count), 100);
    left = 0;
    for (int i = 0; i < count; ++i) {
      if (pending[i].fd < 0) continue;
      // Errors and hang-ups count as settled just like success. Setting fd to -1 makes poll skip
      // the entry; otherwise a writable socket would end each later poll at once.
      if (pending[i].revents != 0) {
        pending[i].fd = -1;
      } else {
        ++left;
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - t0.tv_sec > 30) break;
  }
  const char one = 1;
  (void)::write(ready, &one, 1);
  // A head that never ends: header lines, one byte at a time, far below the header limit.
  static const char start[] = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  static const char more[] = "X-Slow: yes\r\n";
  for (;;) {
    for (int i = 0; i < count; ++i) {
      // A replacement connection starts its head from the first byte, and its sending begins on
      // the next round.
      if (fds[i] < 0) {
        fds[i] = open_one();
        sent[i] = 0;
        continue;
      }
      // start holds 42 characters and more holds 13, without their closing zeros. So k = 41 sends
      // the last byte of start, k = 42 the X of more, k = 54 its final \n and k = 55 the X again.
      // The blank line that would end the head never comes.
      const std::size_t k = sent[i];
      const char* next = k < sizeof start - 1 ? start + k
                                              : more + (k - (sizeof start - 1)) % (sizeof more - 1);
      // Without MSG_NOSIGNAL, a write to a connection the gateway has closed would raise SIGPIPE
      // and end the whole child.
      const ssize_t n = ::send(fds[i], next, 1, MSG_NOSIGNAL);
      // The position advances only when the byte was taken. EAGAIN, from a full buffer or an
      // unfinished connect, leaves it alone so the same byte is tried next round; other errors
      // close the socket for reopening.
      if (n == 1) {
        ++sent[i];
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    // With 200 ms between rounds, a connection sends at most about five bytes a second, so the 42
    // bytes of start alone take over eight seconds.
    const timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

TEST_F(GatewayTest, ManySlowConnectionsDoNotStarveRequests) {
  start(std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{}), {{kModel, 2048}});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Leaves 200 descriptors under the hard limit for other uses: a hard limit of 2000 gives 1800
  // connections, one of 4096 gives the full 3000. Fewer than 1501 would be too mild a flood, and
  // the next line fails the test.
  const int count = static_cast<int>(std::min<rlim_t>(3000, saved.rlim_max - 200));
  ASSERT_GT(count, 1500);
  // The well-behaved client's sockets exist before the gateway can use up the descriptors.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back(client_io_);
    clients.back().open(tcp::v4());
  }
  // The usual soft limit of a desktop session, far below the number of connections.
  rlimit low = saved;
  // The minimum keeps an already lower soft limit as it is. Only rlim_cur changes, so the child
  // can raise its own and this process can restore the saved value.
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // slow_clients never returns, so the child cannot run on into the rest of the test.
  if (child == 0) slow_clients(gateway_->port(), pipe_fds[1], count);
  ::close(pipe_fds[1]);
  pollfd ready{pipe_fds[0], POLLIN, 0};
  // Waits far longer than the child's own limit on connecting, so a child that gives up on some
  // connections still gets its byte through.
  const bool opened = ::poll(&ready, 1, 120'000) == 1;
  ::close(pipe_fds[0]);

  int answered = 0;
  // Until the gateway holds hundreds of them (the process's descriptors tell).
  const auto open_fds = [] {
    std::size_t n = 0;
    // The flood's client sockets belong to the child, so growth here comes from connections the
    // gateway has accepted.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // The result is dropped on purpose: the requests below are sent even if the count is never
  // reached.
  if (opened) (void)platform::async::testing::eventually([&] { return open_fds() >= 500; });
  if (opened) {
    // Over ten seconds of the attack: connections keep coming as the clients' systems resend.
    for (int i = 0; i < 10; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      // A failed request is recorded and the loop goes on, so the child is still killed and the
      // descriptor limit restored below.
      try {
        auto& s = clients[static_cast<std::size_t>(i)];
        s.connect({asio::ip::make_address("127.0.0.1"), gateway_->port()});
        // A request nobody answers fails here instead of hanging the test.
        const timeval wait{30, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        asio::write(s, asio::buffer(std::string("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        std::string buf;
        if (read_reply(s, buf).status_line() == "HTTP/1.1 200 OK") ++answered;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "request " << i << ": " << e.what();
      }
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Checked after the clean-up because a failing ASSERT returns from the test at once.
  ASSERT_TRUE(opened);
  EXPECT_EQ(answered, 10);
}


// Produces a token every few milliseconds until its stream is dropped.
class EndlessExecutor final : public InferenceExecutor {
 public:
  // A promise takes one value, so an executor of this type serves one run: a second stream would
  // set it again on destruction.
  std::promise<void> dropped;
  std::promise<void> first;
  std::atomic<int> produced{0};

  class Stream final : public EventStream {
   public:
    explicit Stream(EndlessExecutor& owner) : owner_(owner) {}
    // Destroying the stream is how the gateway gives up a run, so this is the signal the tests
    // wait for.
    ~Stream() override { owner_.dropped.set_value(); }
    asio::awaitable<std::optional<ExecutorEvent>> next() override {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
      // Increment and test are one atomic step, so `first` is set for the first token alone;
      // setting it again would throw.
      if (++owner_.produced == 1) owner_.first.set_value();
      co_return tok("x");
    }

   private:
    EndlessExecutor& owner_;
  };

  asio::awaitable<std::expected<EventStreamPtr, ExecutorError>> execute(
      NormalizedRequest) override {
    co_return std::make_unique<Stream>(*this);
  }
};

TEST_F(GatewayTest, AClientThatDisconnectsStopsTheRun) {
  auto ex = std::make_shared<EndlessExecutor>();
  auto dropped = ex->dropped.get_future();
  start(ex);
  {
    auto s = connect();
    asio::write(s, asio::buffer(post(R"({"model":"m","messages":[["user","q"]],"stream":true})")));
    std::string buf;
    // Waits until a token has arrived, so the close below hits a stream that is already running.
    while (buf.find("\"content\":\"x\"") == std::string::npos) {
      char tmp[1024];
      // The read returns the number of bytes placed in tmp, and only those are appended.
      buf.append(tmp, s.read_some(asio::buffer(tmp)));
    }
  }  // the client goes away mid-stream
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(GatewayTest, AClientThatLeavesAPlainRequestStopsTheRun) {
  auto ex = std::make_shared<EndlessExecutor>();
  auto dropped = ex->dropped.get_future();
  auto first = ex->first.get_future();
  start(ex);
  {
    auto s = connect();
    asio::write(s, asio::buffer(post(R"({"model":"m","messages":[["user","q"]]})")));
    // A plain reply sends nothing until the run ends, so the client cannot see progress and the
    // executor reports it instead. This run never ends by itself, so the gateway has to notice the
    // closed connection while it has nothing to write.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }  // the client goes away while the reply is being collected
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Holds its one run until released.
class GatedExecutor final : public InferenceExecutor {
 public:
  // The timer is set to the end of time and serves as a signal: cancelling it is what wakes a
  // waiter.
  explicit GatedExecutor(asio::any_io_executor ex)
      : gate_(ex, asio::steady_timer::time_point::max()) {}
  // Called from the test's thread, so the work is posted to the gate's strand, where wait_open()
  // also runs. The flag remembers an early call: if nobody waits yet, the cancel wakes no one, and
  // a later run passes straight through.
  void open() {
    asio::post(gate_.get_executor(), [this] {
      opened_ = true;
      gate_.cancel();
    });
  }
  asio::awaitable<std::expected<EventStreamPtr, ExecutorError>> execute(
      NormalizedRequest) override {
    // The flag and the timer belong to the gate's strand: waiting from the connection's own
    // executor could miss the cancel that opens it.
    co_await asio::co_spawn(gate_.get_executor(), wait_open(), asio::use_awaitable);
    co_return std::make_unique<testing::ScriptedStream>(
        std::vector<ExecutorEvent>{tok("late"), DoneEvent{}});
  }

 private:
  asio::awaitable<void> wait_open() {
    while (!opened_) {
      // The cancel ends the wait with an error, which goes into ec instead of being thrown; the
      // loop then looks at the flag, not at the error.
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::steady_timer gate_;
  bool opened_ = false;
};

TEST_F(GatewayTest, ShutdownLetsOpenStreamsFinish) {
  auto strand = asio::make_strand(io_.context());
  auto ex = std::make_shared<GatedExecutor>(strand);
  start(ex);
  auto s = connect();
  asio::write(s, asio::buffer(post(R"({"model":"m","messages":[["user","q"]],"stream":true})")));
  std::string buf;
  // The reply head arrives while the gate is still closed, so the stream is open but unfinished
  // when shutdown begins.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[1024];
    buf.append(tmp, s.read_some(asio::buffer(tmp)));
  }
  // Started without waiting, because the stream shutdown waits for cannot end before open() is
  // called below.
  auto done =
      asio::co_spawn(io_.context(), gateway_->shutdown(std::chrono::seconds(60)), asio::use_future);
  ex->open();
  std::string rest = buf;
  for (;;) {
    char tmp[1024];
    boost::system::error_code ec;
    const auto n = s.read_some(asio::buffer(tmp), ec);
    // The gateway closing the connection after the last chunk is what ends this loop.
    if (ec) break;
    rest.append(tmp, n);
  }
  done.get();
  EXPECT_THAT(rest, HasSubstr("\"content\":\"late\""));
  // Beyond the last event, the zero-length chunk must be there: it shows that the reply ended
  // properly and was not cut off.
  EXPECT_THAT(rest, HasSubstr("data: [DONE]\n\n\r\n0\r\n\r\n"));
  // Leaves nothing for TearDown to shut down again.
  gateway_.reset();
}

TEST_F(GatewayTest, CurlReadsBothReplyForms) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  auto ex = std::make_shared<ScriptedExecutor>(
      std::vector<testing::Script>{std::vector<ExecutorEvent>{tok("a\xc3\xa9"), DoneEvent{}},
                                   std::vector<ExecutorEvent>{tok("b"), DoneEvent{}}});
  start(ex);
  // The body is placed between single quotes in a shell command, so it must not contain one
  // itself.
  const auto run = [&](std::string_view body) {
    int status = 0;
    auto out = run_command(
        fmt::format(
            "curl -sS -N -H 'Authorization: Bearer any' -H 'Content-Type: application/json' "
            "-d '{}' http://127.0.0.1:{}/v1/chat/completions",
            body, gateway_->port()),
        &status);
    EXPECT_EQ(status, 0);
    return out;
  };
  EXPECT_THAT(run(R"({"model":"m","messages":[{"role":"user","content":"q"}]})"),
              HasSubstr("\"content\":\"a\xc3\xa9\""));
  const auto streamed =
      run(R"({"model":"m","messages":[{"role":"user","content":"q"}],"stream":true})");
  EXPECT_THAT(streamed, HasSubstr("\"delta\":{\"content\":\"b\"}"));
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n"));
}

TEST_F(GatewayTest, StockOpenAiClientListsCompletesAndStreams) {
  const std::string clients = CORVANE_NODE_CLIENTS_DIR;
  if (std::system(("test -f " + clients + "/node_modules/openai/package.json").c_str()) != 0) {
    GTEST_SKIP() << "the stock client is installed by scripts/install-deps";
  }
  // The scripts are used up in order by the plain request, the streamed one and one that fails
  // before any event. The client sees the general text "executor stream failed", and the detail
  // profile_mismatch does not show in its output.
  auto ex = std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{
      std::vector<ExecutorEvent>{tok("plain "), tok("reply"), UsageEvent{4, 2, 0, 0}, DoneEvent{}},
      std::vector<ExecutorEvent>{tok("str"), tok("eamed"), DoneEvent{FinishReason::Length}},
      ExecutorError::make<ExecutorError::Kind::Fatal>("profile_mismatch")});
  start(ex, {{kModel, 2048}});
  int status = 0;
  const auto out =
      run_command(fmt::format("NODE_PATH={}/node_modules node {}/testdata/stock_client.js {}",
                              clients, CORVANE_GATEWAY_SOURCE_DIR, gateway_->port()),
                  &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(
      out,
      R"({"ids":[")" + kModel +
          R"("],"plain":"plain reply","plain_finish":"stop","usage":{"completion_tokens":2,"prompt_tokens":4},"streamed":"streamed","finish":"length","failure":"executor stream failed"})"
          "\n");
  // Three runs for three scripts: the failed request reached the executor once and was not
  // repeated.
  ASSERT_EQ(ex->seen().size(), 3U);
  EXPECT_EQ(ex->seen()[0].max_tokens, 2048U);
}

TEST(GatewayBind, RefusesNonLoopbackAddresses) {
  platform::http::testsupport::IoRunner io(1);
  GatewayState state{std::make_shared<ScriptedExecutor>(std::vector<testing::Script>{}),
                     std::make_shared<StaticProfiles>(std::vector<ModelInfo>{})};
  // The expected text is the gateway's own refusal with the address in it, not a system error from
  // trying to bind.
  auto g = Gateway::bind(io.executor(), "10.0.0.1", 0, state);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(),
            "refusing to bind non-loopback address 10.0.0.1; the gateway is 127.0.0.1-only");
  EXPECT_EQ(fmt::format("{}", GatewayError::make<GatewayError::Kind::Io>("boom")),
            "gateway io error: boom");
}

}  // namespace
}  // namespace corvane_gateway::http
