// The testbed program end to end: started on a system-chosen port, one chat completion through
// its gateway, then SIGTERM and a clean exit with its engine gone; and one network with two
// nodes joining it.
#include "testbed/launcher/launcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"
#include "platform/http/client.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testbed/raw_http/raw_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;

// OpenSSL is set up before the shared run time exists (its clean-up at exit must come after the
// run time's workers are gone).
[[maybe_unused]] const bool kTlsFirst = platform::http::Client::builder().build().has_value();

// The program with its standard output on a pipe.
class Launched {
 public:
  explicit Launched(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Launched() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  // Output up to and including the first line matching `pattern`; nothing when the output
  // ends first.
  std::optional<std::smatch> until(const std::regex& pattern) {
    for (;;) {
      const auto end = text_.find('\n', scanned_);
      if (end != std::string::npos) {
        line_ = text_.substr(scanned_, end - scanned_);
        scanned_ = end + 1;
        std::smatch m;
        if (std::regex_search(line_, m, pattern)) return m;
        continue;
      }
      if (!read_more()) return std::nullopt;
    }
  }
  // All output until the program closes it.
  const std::string& rest() {
    while (read_more()) {
    }
    return text_;
  }
  // The exit status once it has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  bool read_more() {
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  std::size_t scanned_ = 0;
  std::string line_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first column of the first row `sql` gives, read beside the hub's own connection.
std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

std::string post_chat(std::uint16_t port, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: "
                                          "127.0.0.1\r\nConnection: close\r\nContent-Length: "
                                          "{}\r\n\r\n{}",
                                          body.size(), body)));
  std::string reply;
  boost::system::error_code ec;
  char buf[4096];
  while (!ec) reply.append(buf, s.read_some(asio::buffer(buf), ec));
  return reply;
}

// A short greedy turn for `profile_id`: the reply, head and body.
std::string post_hello(std::uint16_t port, const std::string& profile_id) {
  return post_chat(port,
                   fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"hello"}}],)"
                               R"("max_tokens":8,"temperature":0}})",
                               profile_id));
}

json::object body_of(const std::string& reply) {
  return json::parse(reply.substr(reply.find("\r\n\r\n") + 4)).as_object();
}

TEST(Testbed, ServesAChatCompletionAndStopsCleanlyOnSigterm) {
  std::string pattern = (fs::temp_directory_path() / "corvane-testbed-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    Launched run({CORVANE_TESTBED_BINARY, "--port", "0", "--threads", "1", "--data-dir",
                  (dir / "data").string()});
    ASSERT_GT(run.pid(), 0);
    auto profile = run.until(std::regex(R"(profile (cvp1:[0-9a-f]{64}) )"));
    ASSERT_TRUE(profile) << run.rest();
    const std::string profile_id = (*profile)[1];
    auto engine = run.until(std::regex(R"(engine: 127\.0\.0\.1:(\d+) \(cpu\))"));
    ASSERT_TRUE(engine) << run.rest();
    const auto engine_port = static_cast<std::uint16_t>(std::stoul((*engine)[1]));
    auto gateway = run.until(std::regex(R"(gateway: http://127\.0\.0\.1:(\d+)$)"));
    ASSERT_TRUE(gateway) << run.rest();
    const auto port = static_cast<std::uint16_t>(std::stoul((*gateway)[1]));
    ASSERT_TRUE(run.until(std::regex("serving;"))) << run.rest();

    const auto reply = post_hello(port, profile_id);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    const auto body = body_of(reply);
    EXPECT_EQ(body.at("model").as_string(), profile_id);
    EXPECT_EQ(body.at("choices").as_array().at(0).at("message").at("role").as_string(),
              "assistant");

    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const std::string out = run.rest();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    EXPECT_NE(out.find("corvane-testbed: stopped"), std::string::npos) << out;
    EXPECT_TRUE(testbed::raw_http::refuses_connections(port));
    EXPECT_TRUE(testbed::raw_http::refuses_connections(engine_port));
  }
  // The model came from the model-hub stand-in into the data directory, and the node logged.
  std::ifstream log(dir / "data" / "logs" / "node.jsonl");
  const std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("\"event\":\"node.started\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"event\":\"tracker.configured\""), std::string::npos) << lines;
  EXPECT_TRUE(fs::exists(dir / "data" / "models"));
  fs::remove_all(dir);
}

TEST(TestbedOptions, UnknownFlagsAreNamedAsSuch) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--bogus"}, "unknown flag --bogus"}, {{"--bogus", "1"}, "unknown flag --bogus"},
      {{"--port"}, "--port needs a value"},  {{"--port", "x"}, "--port: not a port: x"},
      {{"-x"}, "unknown flag -x"},           {{"--via-relay"}, "--via-relay goes with --served-by"},
  };
  for (const auto& [args, error] : cases) {
    auto parsed = testbed::launcher::parse_options(args, "/engine");
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error(), error);
  }
  auto fine = testbed::launcher::parse_options(
      std::vector<std::string_view>{"--port", "0", "--approve", "--threads", "2"}, "/engine");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->port, 0);
}

TEST(Testbed, ABusyGatewayPortIsReportedBeforeTheModelIsFetched) {
  std::string pattern = (fs::temp_directory_path() / "corvane-testbed-busy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(taken.local_endpoint().port());
  {
    Launched run({CORVANE_TESTBED_BINARY, "--port", port, "--threads", "1", "--data-dir",
                  (dir / "data").string()});
    ASSERT_GT(run.pid(), 0);
    const std::string out = run.rest();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << out;
    EXPECT_EQ(out.find("verified"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(dir / "data" / "models"));
  fs::remove_all(dir);
}

TEST(Testbed, ASignalDuringTheStartUpStopsItCleanly) {
  std::string pattern = (fs::temp_directory_path() / "corvane-testbed-int-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    Launched run({CORVANE_TESTBED_BINARY, "--port", "0", "--threads", "1", "--data-dir",
                  (dir / "data").string()});
    ASSERT_GT(run.pid(), 0);
    auto first = run.until(std::regex("corvane-testbed: .*"));
    ASSERT_TRUE(first) << run.rest();
    EXPECT_NE((*first)[0].str().find("random text by design"), std::string::npos)
        << (*first)[0].str();
    // The model is there; the engine is starting.
    ASSERT_TRUE(run.until(std::regex(R"(profile cvp1:[0-9a-f]{64} )"))) << run.rest();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    const std::string out = run.rest();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    EXPECT_EQ(out.find("serving;"), std::string::npos) << out;
    EXPECT_NE(out.find("corvane-testbed: stopped"), std::string::npos) << out;
  }
  fs::remove_all(dir);
}

asio::awaitable<std::string> get_text(platform::http::Client client, std::string url) {
  auto sent = co_await client.send(platform::http::Request::get(std::move(url)));
  if (!sent) co_return std::string();
  co_return (co_await sent->text()).value_or("");
}

// What the hub's public census says, asked over TLS with the testbed's CA.
json::value census(const std::string& tracker, const fs::path& ca) {
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto client = platform::http::Client::builder().timeout(std::chrono::seconds(30)).build();
  if (!client) return {};
  asio::io_context io;
  auto future =
      asio::co_spawn(io, get_text(std::move(*client), tracker + "/api/v1/stats"), asio::use_future);
  io.run();
  boost::system::error_code ec;
  auto v = json::parse(future.get(), ec);
  return ec ? json::value() : v;
}

// One testbed, two nodes joining it from their own data directories and ports: each enrolls
// through the approval page, registers and is counted; a node that comes back after the whole
// testbed restarted finds its session still good.
TEST(Testbed, TwoNodesJoinOneNetworkAndAStoppedHubKeepsTheirSessions) {
  std::string pattern = (fs::temp_directory_path() / "corvane-testbed-net-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string bed = (dir / "testbed").string();
  auto network = std::make_unique<Launched>(std::vector<std::string>{
      CORVANE_TESTBED_BINARY, "--network-only", "--dir", bed, "--model-seed", "1"});
  auto tracker = network->until(std::regex(R"(tracker \(config\.json "tracker"\): (\S+))"));
  ASSERT_TRUE(tracker) << network->rest();
  const std::string hub = (*tracker)[1];
  ASSERT_TRUE(network->until(std::regex("network up;"))) << network->rest();

  auto join = [&](const std::string& name) {
    return std::make_unique<Launched>(
        std::vector<std::string>{CORVANE_TESTBED_BINARY, "--join", bed, "--port", "0", "--threads",
                                 "1", "--approve", "--data-dir", (dir / name).string()});
  };
  auto a = join("a");
  auto b = join("b");
  for (auto* node : {a.get(), b.get()}) {
    ASSERT_TRUE(node->until(
        std::regex("hub: approve this node at https://127\\.0\\.0\\.1:\\d+/verify\\?code=")))
        << node->rest();
    ASSERT_TRUE(node->until(std::regex("hub: registered, lease lease-[0-9a-f]{32}")))
        << node->rest();
  }
  const auto counted = census(hub, fs::path(bed) / "ca.pem");
  ASSERT_TRUE(counted.is_object()) << counted;
  EXPECT_EQ(counted.at("peersOnline"), json::value(2)) << counted;

  auto stop = [](std::unique_ptr<Launched>& p) {
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    const std::string out = p->rest();
    const int status = p->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    p.reset();
  };
  stop(a);
  stop(b);
  stop(network);

  // The same directory again: the hub's state is still there, so node a registers at once.
  network = std::make_unique<Launched>(
      std::vector<std::string>{CORVANE_TESTBED_BINARY, "--network-only", "--dir", bed});
  ASSERT_TRUE(network->until(std::regex("network up;"))) << network->rest();
  a = join("a");
  auto again = a->until(std::regex("hub: (registered|approve)"));
  ASSERT_TRUE(again) << a->rest();
  EXPECT_EQ((*again)[1], "registered");
  stop(a);
  stop(network);
  fs::remove_all(dir);
}

// A hub client as a desktop holds one: its own identity, enrolled through the approval page.
std::shared_ptr<corvane_tracker_api::TrackerClient> enrolled_client(const std::string& tracker,
                                                                    const fs::path& ca) {
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto identity = corvane_identity::installation::InstallationIdentity::generate();
  auto client = corvane_tracker_api::TrackerClient::create(tracker, identity);
  if (!client) return nullptr;
  auto enrolled = platform::async::block_on(testbed::hub::steps::enroll(**client, identity));
  if (!enrolled || !*enrolled) return nullptr;
  return *client;
}

// The lookup's record of `peer_id` once it lists every address `wanted` holds; none when the
// hub has not listed them within the bound.
std::optional<corvane_tracker_api::PeerEntry> listed_with(
    const corvane_tracker_api::TrackerClient& client, const std::string& profile,
    const std::string& peer_id,
    const std::function<bool(const std::vector<std::string>&)>& wanted) {
  std::optional<corvane_tracker_api::PeerEntry> listed;
  // Each look is a hub request: two a second.
  (void)platform::async::testing::eventually(
      [&] {
        auto found = platform::async::block_on(client.lookup(profile, 20));
        if (found && *found) {
          for (const auto& entry : **found)
            if (entry.peer_id == peer_id && wanted(entry.addresses)) {
              listed = entry;
              break;
            }
        }
        return listed.has_value();
      },
      std::chrono::minutes(4), std::chrono::milliseconds(500));
  return listed;
}

// A joined node hosts as the desktop does: the hub lists the serving listener's real address and,
// once the first heartbeat's ticket got it a reservation on the relay the hub names, its circuit
// address there, so another node finds it through the hub's lookup; a node served by it through
// that circuit (--via-relay) is answered over the relay.
TEST(Testbed, AJoinedNodeIsFoundThroughTheHubWithItsListenerAndCircuitAddresses) {
  std::string pattern = (fs::temp_directory_path() / "corvane-testbed-find-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string bed = (dir / "testbed").string();
  auto network = std::make_unique<Launched>(
      std::vector<std::string>{CORVANE_TESTBED_BINARY, "--network-only", "--dir", bed});
  auto tracker = network->until(std::regex(R"(tracker \(config\.json "tracker"\): (\S+))"));
  ASSERT_TRUE(tracker) << network->rest();
  const std::string hub = (*tracker)[1];
  auto relay = network->until(std::regex(R"(relay address \(relay\.addr\): +(\S+))"));
  ASSERT_TRUE(relay) << network->rest();
  const std::string relay_addr = (*relay)[1];
  ASSERT_TRUE(network->until(std::regex("network up;"))) << network->rest();

  auto node = std::make_unique<Launched>(
      std::vector<std::string>{CORVANE_TESTBED_BINARY, "--join", bed, "--port", "0", "--threads",
                               "1", "--approve", "--data-dir", (dir / "a").string()});
  auto profile = node->until(std::regex(R"(profile (cvp1:[0-9a-f]{64}) )"));
  ASSERT_TRUE(profile) << node->rest();
  const std::string profile_id = (*profile)[1];
  auto peers = node->until(std::regex(R"(peers: (/ip4/[0-9.]+/udp/(\d+)/quic-v1)$)"));
  ASSERT_TRUE(peers) << node->rest();
  const std::string listener = (*peers)[1];
  EXPECT_NE(std::stoul((*peers)[2]), 0u);
  EXPECT_EQ(listener.find("/ip4/0.0.0.0/"), std::string::npos) << listener;
  std::ifstream described(dir / "a" / "peer.json");
  const auto peer = json::parse(
      std::string((std::istreambuf_iterator<char>(described)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(peer.at("addr").as_string(), listener);
  const std::string peer_id(peer.at("peerId").as_string());

  auto client = enrolled_client(hub, fs::path(bed) / "ca.pem");
  ASSERT_TRUE(client);
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + peer_id;
  auto entry = listed_with(*client, profile_id, peer_id, [&](const auto& addresses) {
    return std::find(addresses.begin(), addresses.end(), circuit) != addresses.end();
  });
  ASSERT_TRUE(entry) << node->rest();
  EXPECT_EQ(entry->addresses, (std::vector<std::string>{listener, circuit}));

  // A node served by it through that circuit, never its listener, is answered.
  auto served = std::make_unique<Launched>(std::vector<std::string>{
      CORVANE_TESTBED_BINARY, "--join", bed, "--port", "0", "--approve", "--data-dir",
      (dir / "s").string(), "--served-by", (dir / "a").string(), "--via-relay"});
  ASSERT_TRUE(served->until(std::regex("served by " + peer_id + " at its circuit on /ip4/")))
      << served->rest();
  auto gateway = served->until(std::regex(R"(gateway: http://127\.0\.0\.1:(\d+)$)"));
  ASSERT_TRUE(gateway) << served->rest();
  const auto port = static_cast<std::uint16_t>(std::stoul((*gateway)[1]));
  ASSERT_TRUE(served->until(std::regex("hub: lease earned for cvp1:"))) << served->rest();
  const auto reply = post_hello(port, profile_id);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  const auto body = body_of(reply);
  EXPECT_EQ(body.at("usage").at("completion_tokens"), json::value(8)) << body;
  ASSERT_EQ(::kill(served->pid(), SIGTERM), 0);
  (void)served->rest();
  served->wait();

  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  const std::string out = node->rest();
  const int status = node->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  ASSERT_EQ(::kill(network->pid(), SIGTERM), 0);
  (void)network->rest();
  network->wait();
  fs::remove_all(dir);
}

// Node a has no engine: its gateway is served by node b over QUIC, with a lease a earned from the
// testbed's hub, and b acknowledges a's countersigned receipt; b restarted on a new port is
// reached again.
TEST(Testbed, ANodeServedByAnotherAnswersThroughItsOwnGateway) {
  std::string pattern = (fs::temp_directory_path() / "corvane-testbed-served-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string bed = (dir / "testbed").string();
  auto network = std::make_unique<Launched>(
      std::vector<std::string>{CORVANE_TESTBED_BINARY, "--network-only", "--dir", bed});
  ASSERT_TRUE(network->until(std::regex("network up;"))) << network->rest();
  const std::vector<std::string> join = {
      CORVANE_TESTBED_BINARY, "--join", bed, "--port", "0", "--threads", "1", "--approve"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = join;
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Launched>(args);
  };
  auto b = with({"--data-dir", (dir / "b").string()});
  auto profile = b->until(std::regex(R"(profile (cvp1:[0-9a-f]{64}) )"));
  ASSERT_TRUE(profile) << b->rest();
  const std::string profile_id = (*profile)[1];  // the match points into the next line read
  ASSERT_TRUE(b->until(std::regex(R"(peers: /ip4/[0-9.]+/udp/\d+/quic-v1)"))) << b->rest();

  auto a = with({"--data-dir", (dir / "a").string(), "--served-by", (dir / "b").string()});
  auto gateway = a->until(std::regex(R"(gateway: http://127\.0\.0\.1:(\d+)$)"));
  ASSERT_TRUE(gateway) << a->rest();
  const auto port = static_cast<std::uint16_t>(std::stoul((*gateway)[1]));
  ASSERT_TRUE(a->until(std::regex("hub: lease earned for cvp1:"))) << a->rest();

  const auto reply = post_hello(port, profile_id);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  const auto body = body_of(reply);
  EXPECT_EQ(body.at("usage").at("completion_tokens"), json::value(8)) << body;

  // b comes back on another port (its listener takes any free one): a follows it there.
  const auto before = json::parse(read_text(dir / "b" / "peer.json")).at("addr");
  ASSERT_EQ(::kill(b->pid(), SIGTERM), 0);
  (void)b->rest();
  b->wait();
  b = with({"--data-dir", (dir / "b").string()});
  ASSERT_TRUE(b->until(std::regex(R"(peers: /ip4/[0-9.]+/udp/\d+/quic-v1)"))) << b->rest();
  EXPECT_NE(json::parse(read_text(dir / "b" / "peer.json")).at("addr"), before);
  const auto again = post_hello(port, profile_id);
  ASSERT_TRUE(again.starts_with("HTTP/1.1 200 OK")) << again;
  const auto second = body_of(again);
  EXPECT_EQ(second.at("choices"), body.at("choices")) << second;

  auto stop = [](std::unique_ptr<Launched>& p) {
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    const std::string out = p->rest();
    const int status = p->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
    p.reset();
  };
  stop(a);
  stop(b);
  stop(network);
  // b served the request and had its receipt acknowledged; a ran no engine.
  std::ifstream log(dir / "b" / "logs" / "node.jsonl");
  const std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(lines.find("\"event\":\"receipt.acked\""), std::string::npos) << lines;
  EXPECT_FALSE(fs::exists(dir / "a" / "models"));
  EXPECT_TRUE(fs::exists(dir / "a" / "state.sqlite"));
  // a reported each countersigned receipt to the hub, as the chat side does, and the hub took
  // them as b's.
  const auto b_peer = json::parse(read_text(dir / "b" / "peer.json")).at("peerId").as_string();
  EXPECT_EQ(count_rows(fs::path(bed) / "hub.sqlite",
                       "SELECT COUNT(*) FROM job_results WHERE server_peer_id = '" +
                           std::string(b_peer) + "'"),
            2);
  fs::remove_all(dir);
}

}  // namespace
