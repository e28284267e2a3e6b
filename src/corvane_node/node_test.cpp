// Node start and stop over a real data directory, real sockets and our engine server on a tiny
// model.
#include "corvane_node/node.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane_gateway/testsupport/wire.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/cloud_executor.hpp"
#include "corvane_node/executor.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_store/sqlite.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/test_support.hpp"
#include "platform/http/client.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_node/tiny_model_suite.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using corvane_gateway::testing::read_reply;
using corvane_gateway::testing::Reply;
using corvane_node::testing::engine_pid;
using platform::async::testing::eventually;
using platform::async::testing::run;

// OpenSSL is set up before the shared run time exists (its clean-up at exit must come after the
// run time's workers are gone).
[[maybe_unused]] const bool kTlsFirst = platform::http::Client::builder().build().has_value();

const fs::path kEngine = fs::path(CORVANE_ENGINE_DIR) / "llama-server";
// The 64 digits make it as long as a build hash, which the log redacts; the log checks below show
// that the profile id is not redacted with it.
const std::string kProfile = "cvp1:" + std::string(64, '1');

// Tries the bind itself. Each step runs only if the one before had no error, and the acceptor
// closes on return, so the probe does not keep the port.
bool port_free(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  // As the gateway binds: closed connections of an earlier listener do not count.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Binding port 0 makes the system choose a free port. It is released on return so that the node
// can bind the same number.
std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The node's log, one parsed object per line.
std::vector<json::object> log_lines(const fs::path& data_dir) {
  std::vector<json::object> out;
  // A missing file gives an empty list, so a test that expects an empty log must check separately
  // that the file exists.
  std::ifstream in(data_dir / "logs" / "node.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
  return out;
}

std::vector<std::string> event_names(const fs::path& data_dir) {
  std::vector<std::string> out;
  for (const auto& o : log_lines(data_dir)) out.emplace_back(o.at("event").as_string());
  return out;
}

std::optional<json::object> event(const fs::path& data_dir, std::string_view name) {
  // Returns the first match, so on a log that spans two starts it finds the event of the earlier
  // one.
  for (auto& o : log_lines(data_dir)) {
    if (o.at("event").as_string() == name) return o;
  }
  return std::nullopt;
}

// The members after "ts", in order, as "key=value".
std::vector<std::string> members(const json::object& line) {
  // The JSON object keeps the order in which its members were parsed, so comparing these lists
  // also checks the order of the log's fields. The time is left out because it differs in each
  // run.
  std::vector<std::string> out;
  for (const auto& kv : line) {
    if (kv.key() == "ts") continue;
    out.push_back(fmt::format("{}={}", std::string_view(kv.key()), kv.value().as_string()));
  }
  return out;
}

std::vector<std::string> installation_rows(const fs::path& data_dir) {
  // Opened read-only so that the check cannot create or change the database it inspects. Each
  // value() throws on an error, which fails the test.
  auto db = corvane_store::sqlite::Connection::open((data_dir / "state.sqlite").string(),
                                                    SQLITE_OPEN_READONLY)
                .value();
  auto st = db.prepare("SELECT id FROM installations").value();
  std::vector<std::string> ids;
  while (st.step().value()) ids.push_back(st.column_text(0).value());
  return ids;
}

Reply exchange(std::uint16_t port, const std::string& method, const std::string& path,
               const std::string& body = {}) {
  // One blocking connection per request, so requests do not share any state. Content-Length is
  // sent for a GET as well, as 0.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(fmt::format(
                     "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", method,
                     path, body.size(), body)));
  std::string buf;
  return read_reply(s, buf);
}

std::string chat(std::string_view extra) {
  // The extra text is spliced in right after the temperature, so it must be empty or begin with a
  // comma: ,"max_tokens":8 gives "temperature":0,"max_tokens":8}. Doubled braces are fmt's escape
  // for single ones.
  return fmt::format(
      R"({{"model":"{}","messages":[{{"role":"user","content":"hello"}}],"temperature":0{}}})",
      kProfile, extra);
}

// Gives each test its own data directory and stop signal, while the tiny model comes from the base
// suite. Tests adjust the configuration and then run the start to its end on the calling thread.
class NodeStart : public corvane_node::testing::TinyModelSuite {
 protected:
  // With an engine, binary and model are set together, as the start demands. Port 0 lets the
  // system choose, so tests must read the port from the handle.
  NodeConfig config(bool with_engine) const {
    return NodeConfig{
        .tracker = std::nullopt,
        .data_dir = dir_.path() / "data",
        .profile_id = kProfile,
        .engine_binary = with_engine ? std::optional(kEngine) : std::nullopt,
        .engine_gpu_binary = std::nullopt,
        .engine_model = with_engine ? std::optional(model_->path()) : std::nullopt,
        .cloud = std::nullopt,
        .threads = 1,
        .gateway_port = 0,
        .mock = false,
    };
  }
  fs::path data() const { return dir_.path() / "data"; }

  std::expected<NodeHandle, NodeError> start(NodeConfig c) {
    // Passes a copy of the receiver, so the fixture keeps its own while the sender stays with the
    // test.
    return run(Node::start(std::move(c), rx_));
  }
  // Fires the stop signal and waits for the node to be released.
  void stop(NodeHandle node) {
    tx_->send(true);
    run(std::move(node).stopped());
  }

  // Clears both variables for the test, so that settings of the machine it runs on cannot change
  // which runtime is selected.
  testing::ScopedEnv no_url_{"CVP_LLAMACPP_URL", std::nullopt};
  testing::ScopedEnv no_token_{"CVP_LLAMACPP_TOKEN", std::nullopt};
  testing::TempDir dir_;
  std::optional<platform::async::WatchSender<bool>> tx_;  // before rx_, which fills it
  platform::async::WatchReceiver<bool> rx_ = make_signal();

 private:
  platform::async::WatchReceiver<bool> make_signal() {
    // Called from the initializer of rx_. The sender sits in an optional so that a test can also
    // drop it, the other way to stop a node.
    auto [tx, rx] = platform::async::watch(false);
    tx_.emplace(std::move(tx));
    return rx;
  }
};

// What shows the node (the desktop's status record) takes the engine's port from here: it is
// gone with the engine, so a node whose engine cannot come back never reports one.
TEST(NodeHandleEngine, AnEngineThatIsGoneHasNoPortToShow) {
  // The handle is filled by hand with no tasks and no engine process, so the port rule is tested
  // on its own, driven by the states sent here.
  auto [tx, rx] = platform::async::watch(engine::EngineState::Serving);
  auto [stop_tx, stop_rx] = platform::async::watch(false);
  NodeHandle node{.installation_id = {},
                  .profile_id = {},
                  .data_dir = {},
                  .tracker = nullptr,
                  .runtime = nullptr,
                  .engine_pin = {},
                  .executor = nullptr,
                  .shutdown = stop_rx,
                  .engine_backend = {},
                  .gateway_task = {},
                  .gateway_addr = {},
                  .engine_port = 4242,
                  .engine_health = {},
                  .mock = false};
  EXPECT_EQ(node.serving_engine_port(), std::optional<std::uint16_t>(4242));  // no supervisor
  // The receiver sees later sends on its channel, so the loop changes the state without touching
  // the node again.
  node.engine_health = rx;
  // A restart keeps the port, and the state Gone alone hides it, although engine_port itself still
  // holds 4242.
  const std::pair<engine::EngineState, std::optional<std::uint16_t>> cases[] = {
      {engine::EngineState::Serving, 4242},
      {engine::EngineState::Restarting, 4242},
      {engine::EngineState::Gone, std::nullopt},
  };
  for (const auto& [state, port] : cases) {
    tx.send(state);
    EXPECT_EQ(node.serving_engine_port(), port) << static_cast<int>(state);
  }
}

// Follows one node through its whole life: a GPU attempt that falls back, the handle's fields, the
// exact log, a plain reply and a streamed one that the stop signal cuts.
TEST_F(NodeStart, ServesChatOnItsEngineAndDrainsOnTheStopSignal) {
  auto c = config(true);
  // An existing GPU program that cannot start (this bundle pins no Vulkan build): the CPU
  // build takes over.
  c.engine_gpu_binary = kEngine;
  auto node = start(std::move(c));
  ASSERT_TRUE(node) << node.error().to_string();

  EXPECT_EQ(node->gateway_addr.ip, "127.0.0.1");
  // The configuration asked for port 0, so a nonzero value shows that the handle carries the port
  // really bound.
  ASSERT_NE(node->gateway_addr.port, 0);
  EXPECT_EQ(node->engine_backend, "cpu");
  ASSERT_TRUE(node->engine_port && node->engine_pin);
  // The log shows this hash redacted, so its length can be checked on the handle alone.
  EXPECT_EQ(node->engine_pin->second.size(), 64u);
  EXPECT_TRUE(node->runtime && node->executor);
  EXPECT_FALSE(node->tracker);
  EXPECT_EQ(node->profile_id, kProfile);
  EXPECT_EQ(node->data_dir, data());
  EXPECT_EQ(installation_rows(data()), std::vector{node->installation_id});
  // Goes through the selected runtime to the live engine, which shows that the handle still works
  // after the start has returned.
  auto ids = run(node->engine_tokenize("hello"));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_FALSE(ids->empty());

  // The full list in order pins the sequence of the start's steps: the store comes before the
  // identity, and the GPU fallback before the engine that replaced it. An added or reordered event
  // fails here.
  EXPECT_EQ(event_names(data()),
            (std::vector<std::string>{"store.opened", "identity.created", "identity.ready",
                                      "engine.gpu_fallback", "engine.started", "runtime.selected",
                                      "node.started"}));
  // Copied out now because the port, address and id differ from run to run and go into the
  // expected lines below.
  const auto id = node->installation_id;
  const auto port = std::to_string(*node->engine_port);
  const auto addr = fmt::format("127.0.0.1:{}", node->gateway_addr.port);
  EXPECT_EQ(members(*event(data(), "store.opened")),
            (std::vector<std::string>{"level=info", "event=store.opened", "file=state.sqlite"}));
  EXPECT_EQ(members(*event(data(), "identity.ready")),
            (std::vector<std::string>{"level=info", "event=identity.ready", "installation_id=" + id,
                                      "key=ed25519"}));
  // The fallback carries the failed attempt's own error text, so this also shows that it ended at
  // the pin check and not at a timeout.
  EXPECT_EQ(members(*event(data(), "engine.gpu_fallback")),
            (std::vector<std::string>{
                "level=warn", "event=engine.gpu_fallback", "variant=vulkan",
                "reason=engine pin verification failed: runtime-pins has no 'vulkan' variant for "
                "linux-x64"}));
  EXPECT_EQ(members(*event(data(), "engine.started")),
            (std::vector<std::string>{"level=info", "event=engine.started", "port=" + port,
                                      "version=" + node->engine_pin->first,
                                      "build_hash=[REDACTED:HEXBLOB]", "backend=cpu"}));
  EXPECT_EQ(members(*event(data(), "runtime.selected")),
            (std::vector<std::string>{"level=info", "event=runtime.selected", "name=llama.cpp",
                                      "version=" + node->engine_pin->first,
                                      "build_hash=[REDACTED:HEXBLOB]"}));
  EXPECT_EQ(members(*event(data(), "node.started")),
            (std::vector<std::string>{
                "level=info", "event=node.started", "installation_id=" + id, "gateway_addr=" + addr,
                // a profile id is a name, not a secret: the log keeps it whole
                "profile_id=" + kProfile, "mock=false", "tracker=false"}));

  const auto gw = node->gateway_addr.port;
  auto models = exchange(gw, "GET", "/v1/models");
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(models.body, fmt::format(R"({{"data":[{{"created":0,"id":"{}","object":"model",)"
                                     R"("owned_by":"corvane"}}],"object":"list"}})",
                                     kProfile));
  // Eight tokens keep the unstreamed run short.
  auto plain = exchange(gw, "POST", "/v1/chat/completions", chat(R"(,"max_tokens":8)"));
  ASSERT_EQ(plain.status_line(), "HTTP/1.1 200 OK") << plain.body;
  const auto reply = json::parse(plain.body).as_object();
  EXPECT_EQ(reply.at("choices").as_array().at(0).at("message").at("role").as_string(), "assistant");

  // A streamed reply under way when the signal fires still ends properly.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), gw});
  // A seed whose run on the tiny model goes on for hundreds of tokens: an unseeded draw can end
  // its text within a few tokens, before the signal fires.
  const auto body = chat(R"(,"seed":45,"max_tokens":2000,"stream":true)");
  asio::write(s, asio::buffer(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: "
                                          "127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                          body.size(), body)));
  std::string buf;
  // Reading up to the blank line that ends the head makes sure the reply has begun before the
  // signal fires. Body bytes that arrive with it stay in the buffer and are handed to read_reply
  // with the rest.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[1024];
    buf.append(tmp, s.read_some(asio::buffer(tmp)));
  }
  // Copied because the handle is moved into stopped() before the engine is looked up at the end.
  const std::uint16_t engine_port = *node->engine_port;
  // Reaches the gateway and the engine supervisor alike, so the engine goes away while the gateway
  // is still draining this reply.
  tx_->send(true);
  auto streamed = read_reply(s, buf);  // throws when the connection is cut
  EXPECT_EQ(streamed.status_line(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(streamed.chunked);
  // The cut stream ends with one error event and no closing chunk or [DONE]: the event counts
  // the tokens sent before it, and with none sent names the executor's failure.
  std::vector<json::object> events;
  // Splits the body at blank lines. An event without its closing blank line means that the stream
  // was cut in the middle of one.
  for (std::size_t at = 0; at < streamed.body.size();) {
    const auto end = streamed.body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << "unterminated event: " << streamed.body.substr(at);
    const auto event = streamed.body.substr(at, end - at);
    // Requiring the brace also rules out a closing [DONE], which is not JSON.
    ASSERT_TRUE(event.starts_with("data: {")) << event;
    // "data: " is six characters long, so the rest starts at the opening brace.
    events.push_back(json::parse(event.substr(6)).as_object());
    at = end + 2;
  }
  // At least one ordinary chunk and the final error event.
  ASSERT_GE(events.size(), 2u) << streamed.body;
  std::uint64_t sent = 0;
  // Leaves out the last event, which is checked by itself below. With three events, i takes the
  // values 0 and 1.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    // An event of another kind becomes an empty object, so the assertion below fails with its
    // index instead of an exception from a missing member.
    const auto& choice = events[i].at("object") == "chat.completion.chunk"
                             ? events[i].at("choices").as_array().at(0).as_object()
                             : json::object{};
    ASSERT_FALSE(choice.empty()) << i;
    // A finish reason would mean that the run had ended by itself before the signal cut it.
    EXPECT_TRUE(choice.at("finish_reason").is_null()) << i;
    // A chunk may come without text, for example with just a role, so the ones with non-empty
    // content are counted.
    if (const auto* content = choice.at("delta").as_object().if_contains("content");
        content && !content->as_string().empty()) {
      ++sent;
    }
  }
  // The error is the last event's single member, so it is not mixed with a chunk.
  ASSERT_EQ(events.back().size(), 1u) << streamed.body;
  const auto& failure = events.back().at("error").as_object();
  std::vector<std::string> keys;
  for (const auto& member : failure) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"code", "interrupted_after_tokens", "message", "retryable"}));
  // The signal can land before or after the first token, and both are correct endings. The count
  // in the event decides which set of checks applies.
  const auto after = failure.at("interrupted_after_tokens").to_number<std::uint64_t>();
  if (after == 0) {
    EXPECT_EQ(sent, 0u);
    EXPECT_NE(failure.at("code"), "interrupted");
    // The signal may cut the run before its stream (the tokenize or load request fails: the
    // executor's code alone) or once the engine's reply was asked for, before any text: then
    // the engine's transport failure follows in the executor's words.
    const std::string message(failure.at("message").as_string());
    if (failure.at("code") == "engine_transport") {
      EXPECT_TRUE(message.starts_with("executor stream failed (http transport failure: "))
          << message;
    } else {
      EXPECT_EQ(message, "executor stream failed");
    }
  } else {
    EXPECT_EQ(failure.at("code"), "interrupted");
    // One side counts tokens and the other chunks with text, which need not match one to one: 6
    // tokens against 5 chunks passes, 4 against 5 does not.
    EXPECT_GE(after, sent);
  }
  run(std::move(*node).stopped());

  // Checked once without polling, because stopped() has joined the gateway task, and with it the
  // listener, by now.
  EXPECT_TRUE(port_free(gw));
  // stopped() returns once the supervisor has killed and collected the engine.
  EXPECT_LT(engine_pid(engine_port), 0);
}

TEST_F(NodeStart, DroppingTheSenderStopsTheNodeAndItsEngine) {
  auto c = config(true);
  // A directory is no GPU program: skipped without a fallback event.
  c.engine_gpu_binary = dir_.path();
  auto node = start(std::move(c));
  ASSERT_TRUE(node) << node.error().to_string();
  // The start succeeds either way, so the missing event is what shows that the GPU attempt was
  // skipped rather than tried and failed.
  EXPECT_EQ(event(data(), "engine.gpu_fallback"), std::nullopt);
  EXPECT_EQ(node->engine_backend, "cpu");
  const auto engine_port = *node->engine_port;
  const auto gw = node->gateway_addr.port;
  // Shows that the lookup finds the running engine, so that a negative result after the stop means
  // something.
  ASSERT_GT(engine_pid(engine_port), 0);

  // Drops the sender without sending true. The value stays false, so the node has to end on the
  // lost sender itself.
  tx_.reset();
  run(std::move(*node).stopped());
  EXPECT_TRUE(port_free(gw));
  EXPECT_LT(engine_pid(engine_port), 0);
}

// The node owns its tasks: dropped without stopped(), it takes its gateway and engine with it,
// the stop signal untouched.
TEST_F(NodeStart, DroppingTheNodeEndsItsTasks) {
  auto node = start(config(true));
  ASSERT_TRUE(node) << node.error().to_string();
  const auto engine_port = *node->engine_port;
  const auto gw = node->gateway_addr.port;
  ASSERT_GT(engine_pid(engine_port), 0);
  EXPECT_EQ(node->tasks.size(), 2u);  // the gateway and the engine supervisor
  // A second handle to the same task, kept so that its state can still be asked once the node is
  // gone.
  auto gateway = node->gateway_task;
  {
    NodeHandle dropped = std::move(*node);  // off the workers: returns once both tasks ended
  }
  // Checked at once, since the destructor waits for the tasks. The port and the process are polled
  // below instead, as the system may take a moment longer to let go of them.
  EXPECT_TRUE(gateway.is_finished());
  EXPECT_TRUE(eventually([&] { return port_free(gw); }));
  EXPECT_TRUE(eventually([&] { return engine_pid(engine_port) < 0; }));
  // Still false, so it was the drop and not the signal that ended the tasks.
  EXPECT_FALSE(tx_->borrow().get());
}

// Covers a node with neither runtime nor profile, how stopped() behaves before the signal, and
// then a second start on the directory the first one left.
TEST_F(NodeStart, WithoutAnEngineTheGatewayServesNoRuntimeAndStoppedWaitsForTheSignal) {
  auto c = config(false);
  c.profile_id = std::nullopt;
  // The start does not depend on a hub answering at this address: what is checked is that a client
  // exists and carries the address.
  c.tracker = "http://127.0.0.1:9";
  c.engine_gpu_binary = dir_.path() / "missing-vulkan-server";  // no engine asked for anyway
  auto node = start(std::move(c));
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_FALSE(node->runtime);
  EXPECT_FALSE(node->engine_pin || node->engine_backend || node->engine_port);
  ASSERT_TRUE(node->tracker);
  EXPECT_EQ(node->tracker->base(), "http://127.0.0.1:9");
  // The handle holds the base type, so the cast is what tells which executor was chosen.
  EXPECT_NE(dynamic_cast<executor::SingleLocalExecutor*>(node->executor.get()), nullptr);
  EXPECT_EQ(run(node->engine_tokenize("hello")).error().to_string(), "no supervised engine");

  EXPECT_EQ(event_names(data()), (std::vector<std::string>{"store.opened", "identity.created",
                                                           "identity.ready", "runtime.unavailable",
                                                           "tracker.configured", "node.started"}));
  EXPECT_EQ(members(*event(data(), "runtime.unavailable")),
            (std::vector<std::string>{"level=info", "event=runtime.unavailable",
                                      "reason=no llama.cpp sidecar configured; gateway will "
                                      "answer no_peer until one is"}));
  EXPECT_EQ(members(*event(data(), "tracker.configured")),
            (std::vector<std::string>{"level=info", "event=tracker.configured",
                                      "base=http://127.0.0.1:9"}));
  const auto started = members(*event(data(), "node.started"));
  // The size is asserted first because fixed positions are read next: level, event, installation
  // id and address take 0 to 3, the profile is 4, mock 5 and the tracker 6.
  ASSERT_EQ(started.size(), 7u);
  EXPECT_EQ(started[4], "profile_id=(none)");
  EXPECT_EQ(started[6], "tracker=true");

  const auto gw = node->gateway_addr.port;
  EXPECT_EQ(exchange(gw, "GET", "/v1/models").body, R"({"data":[],"object":"list"})");

  // Copied before the handle moves into the waiting task, for comparison with the second start.
  const std::string first_id = node->installation_id;
  // stopped() waits while the signal has not fired: the gateway keeps answering meanwhile.
  auto waiting = platform::async::spawn(std::move(*node).stopped());
  // A full exchange while the task waits shows that the gateway is still serving; the request is
  // answered with no_peer because nothing can run it.
  auto refused = exchange(gw, "POST", "/v1/chat/completions", chat(""));
  EXPECT_NE(refused.body.find("no_peer"), std::string::npos) << refused.body;
  EXPECT_FALSE(waiting.is_finished());
  tx_->send(true);
  EXPECT_TRUE(waiting.join_blocking());
  EXPECT_TRUE(port_free(gw));

  // A second start on the same directory keeps the installation; a cloud profile serves
  // through the cloud executor.
  auto [tx2, rx2] = platform::async::watch(false);
  // This start gets its own channel, because the fixture's signal is already true.
  auto cloud = config(false);
  cloud.cloud =
      cloud_executor::CloudApiConfig{.provider = cloud_executor::CloudProviderId::deepseek,
                                     .model = "chat-model",
                                     .api_key = "sk-test",
                                     .base_url = "http://127.0.0.1:9",
                                     .timeout = std::chrono::seconds(5)};
  auto again = run(Node::start(std::move(cloud), rx2));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NE(dynamic_cast<cloud_executor::CloudApiExecutor*>(again->executor.get()), nullptr);
  EXPECT_EQ(again->installation_id, first_id);
  // Still a single row: the second start updated the installation instead of adding another.
  EXPECT_EQ(installation_rows(data()), std::vector{first_id});
  tx2.send(true);
  run(std::move(*again).stopped());
  const auto names = event_names(data());
  // The log is appended to across starts, so the first six events, those of the first start, are
  // skipped. The identity is now loaded rather than created, and the runtime is reported
  // unavailable even though the cloud executor serves.
  EXPECT_EQ(std::vector(names.begin() + 6, names.end()),
            (std::vector<std::string>{"store.opened", "identity.loaded", "identity.ready",
                                      "runtime.unavailable", "node.started"}));
}

TEST_F(NodeStart, APortInUseFailsBeforeTheStoreOpens) {
  asio::io_context io;
  // Binds and listens at once and stays open to the end of the test, so the node's bind meets a
  // live listener.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto c = config(false);
  c.gateway_port = taken.local_endpoint().port();
  auto node = start(std::move(c));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().to_string(),
            fmt::format("io error: bind 127.0.0.1:{}: Address already in use",
                        taken.local_endpoint().port()));
  // The log is opened before the listener, so its file exists, but it is empty because the first
  // event belongs to the store. The missing store and seed files show that the start went no
  // further.
  EXPECT_TRUE(fs::exists(data() / "logs" / "node.jsonl"));
  EXPECT_TRUE(log_lines(data()).empty());
  EXPECT_FALSE(fs::exists(data() / "state.sqlite"));
  EXPECT_FALSE(fs::exists(data() / "identity.seed"));
}

// Each case breaks one rule of the configuration. The events logged before the error show at which
// step the start gave up, and so the order of the checks.
TEST_F(NodeStart, ConflictingSettingsFailAtTheirStepAndLeaveNoEngineRunning) {
  const std::string together =
      "llama.cpp sidecar misconfigured: engine_binary and engine_model must be set together "
      "\u2014 set both CVP_LLAMACPP_URL and CVP_LLAMACPP_TOKEN or neither";
  // These cases end before a cloud executor is made, so the key and model just have to fill the
  // fields.
  const cloud_executor::CloudApiConfig cloud{.provider = cloud_executor::CloudProviderId::deepseek,
                                             .model = "chat-model",
                                             .api_key = "sk-test",
                                             .base_url = std::nullopt,
                                             .timeout = std::chrono::seconds(5)};
  struct Case {
    std::string name;
    bool binary;
    bool model;
    bool mock;
    bool cloud;
    std::optional<std::string> sidecar_url;
    std::string error;
    std::vector<std::string> events;  // after identity.ready
  };
  // The third case shows that the pair check comes before the cloud check. In the two cases with
  // an engine event the engine is already up when the conflict is found, so the failed start has
  // to end it.
  const std::vector<Case> cases = {
      {"binary alone", true, false, false, false, std::nullopt, together, {}},
      {"model alone", false, true, false, false, std::nullopt, together, {}},
      {"binary alone beats cloud", true, false, false, true, std::nullopt, together, {}},
      {"mock",
       false,
       false,
       true,
       false,
       std::nullopt,
       "mock runtime requested but not compiled in: rebuild with --features node-selftest "
       "(TEST-ONLY, ADR-019); production nodes never enable it",
       {}},
      {"mock after the engine",
       true,
       true,
       true,
       false,
       std::nullopt,
       "mock runtime requested but not compiled in: rebuild with --features node-selftest "
       "(TEST-ONLY, ADR-019); production nodes never enable it",
       {"engine.started"}},
      {"cloud with the engine",
       true,
       true,
       false,
       true,
       std::nullopt,
       "cloud executor error: cloud and engine_binary are mutually exclusive",
       {"engine.started", "runtime.selected"}},
      {"half a sidecar",
       false,
       false,
       false,
       false,
       "http://127.0.0.1:8080",
       "llama.cpp sidecar misconfigured: exactly one of the sidecar env vars is set \u2014 set "
       "both CVP_LLAMACPP_URL and CVP_LLAMACPP_TOKEN or neither",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh directory per case, so that the event list and the installation rows belong to this
    // start alone.
    testing::TempDir dir;
    // Overrides the fixture's cleared variable for this case. The token stays cleared, so a URL
    // here is half of the pair.
    testing::ScopedEnv url("CVP_LLAMACPP_URL", k.sidecar_url);
    auto [tx, rx] = platform::async::watch(false);
    // Starts without the engine fields and sets them one by one, because config(true) would always
    // set both.
    NodeConfig c = config(false);
    c.data_dir = dir.path();
    if (k.binary) c.engine_binary = kEngine;
    if (k.model) c.engine_model = model_->path();
    c.mock = k.mock;
    if (k.cloud) c.cloud = cloud;
    // Chosen in advance because a failed start returns no handle to read the port from, and the
    // check for its release needs the number.
    const auto port = unused_port();
    c.gateway_port = port;
    auto node = run(Node::start(std::move(c), rx));
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().to_string(), k.error);

    // Identity and installation row were done; the listener is released.
    std::vector<std::string> expected = {"store.opened", "identity.created", "identity.ready"};
    expected.insert(expected.end(), k.events.begin(), k.events.end());
    EXPECT_EQ(event_names(dir.path()), expected);
    EXPECT_TRUE(fs::exists(dir.path() / "identity.seed"));
    EXPECT_EQ(installation_rows(dir.path()).size(), 1u);
    // The listener was bound before the step that failed, so a free port shows that the early
    // return let go of it.
    EXPECT_TRUE(port_free(port));

    // An engine that came up is ended with the failed start, the signal still unsent.
    if (auto started = event(dir.path(), "engine.started")) {
      // The log is the one place left to learn the engine's port, as there is no handle.
      const auto engine_port =
          static_cast<std::uint16_t>(std::stoul(std::string(started->at("port").as_string())));
      // Polled, so the check does not rely on the process being gone at the moment the start
      // returns.
      EXPECT_TRUE(eventually([&] { return engine_pid(engine_port) < 0; }));
    }
  }
}

}  // namespace
}  // namespace corvane_node
