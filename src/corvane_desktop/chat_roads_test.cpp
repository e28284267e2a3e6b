// The local gateway road and the composed road on the desktop state: a stand-in gateway for the
// answers a real one seldom gives, and a real hosting node on the tiny model for the streamed
// turn and for drafting.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_desktop/catalogue/family_verdict.hpp"
#include "corvane_desktop/chat/chat_turn.hpp"
#include "corvane_desktop/chat_commands.hpp"
#include "corvane_node/runtime_select.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/http/server.hpp"
#include "testsupport/corvane_desktop/engine_node.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::chat;
namespace {

namespace json = boost::json;
namespace vd = corvane_node::verifydrafts;
using boost::asio::awaitable;

// A real HTTP server on the loopback address that gives one fixed reply to the chat completions
// route and keeps the request bodies it got. The route's handler captures `this`, so the object
// has to stay where it was built for as long as the server runs.
class StandInGateway {
 public:
  explicit StandInGateway(platform::http::ServerResponse reply) : reply_(std::move(reply)) {
    platform::http::Router router;
    router.route("POST", "/v1/chat/completions",
                 [this](platform::http::ServerRequest request) -> awaitable<platform::http::ServerResponse> {
                   // The body is kept before the reply goes out, so a turn that has its answer can
                   // rely on finding its request in `bodies`.
                   bodies.push_back(request.body);
                   co_return reply_;
                 });
    // Port 0 lets the system pick a free port, which keeps test runs from colliding; addr() then
    // asks the server for the port it really got.
    server_.emplace(platform::http::Server::bind(io_.executor(), "127.0.0.1", 0, std::move(router)).value());
    server_->start();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::string> bodies;

 private:
  // Members are destroyed in reverse order: the server goes first, then the reply its handler
  // reads, then the runner whose executor it was bound on. Moving `server_` above the other two
  // would break that.
  platform::http::testsupport::IoRunner io_;
  platform::http::ServerResponse reply_;
  std::optional<platform::http::Server> server_;
};

// Drives local_gateway_chat directly, without the dispatcher's gate or its other roads, so what
// ends up in the stored history here is the local road's own doing.
class ChatLocalRoad : public testsupport::DesktopFixture {
 protected:
  void SetUp() override { start(); }

  // Runs one turn and turns a road error into its text, so cases can compare strings. `history`
  // must not be empty, because its last entry is taken as the pending user turn. The pending turn
  // also carries the history generation read just before the call.
  std::expected<LocalReply, std::string> run(const std::string& gateway, std::vector<chat::ChatTurn> history,
                                             std::vector<std::string>* deltas = nullptr) {
    // `history` is the turn's copy: the stored turns, then the user turn.
    const PendingTurn pending{with_inner([](Inner& i) { return i.history_generation; }), history.back()};
    // The limit of 7 tokens and the temperature of 0.5 are fixed for the tests of this fixture;
    // they come back as "max_tokens":7 and "temperature":5E-1 in the request body checked below.
    LocalTurn turn{gateway, "cvp1:p", chat_request_log(history), pending, 7, 0.5F,
                   [deltas](std::string_view d) {
                     // A string_view owns nothing, so the piece is copied into a string that
                     // outlives the callback. Without a vector the pieces are dropped.
                     if (deltas != nullptr) deltas->emplace_back(d);
                   }};
    // Two results are nested here: value() unwraps the one from block_on, and what remains is the
    // road's own reply or error.
    auto got =
        platform::async::block_on(local_gateway_chat(*chat_state(*state), std::move(turn))).value();
    if (!got) return std::unexpected(got.error().to_string());
    return std::move(*got);
  }
  std::vector<chat::ChatTurn> stored() {
    return with_inner([](Inner& i) { return i.history; });
  }
  void store(std::vector<chat::ChatTurn> history) {
    with_inner([&](Inner& i) {
      i.history = history;
      return 0;
    });
  }
};

// Splits the answers into two groups. Where no usable error body came, the turn fails with a text
// and the stored history stays as it was. Where the gateway names an error, the turn yields a
// reply that carries it, and the user turn is stored together with any text that had already
// streamed.
TEST_F(ChatLocalRoad, AnswersOtherThanAStreamEndAsTheirKindSays) {
  using platform::http::ServerResponse;
  // `before` is what the state holds and `copy` is the turn's own list with the new user turn
  // added; comparing the stored history with one or the other tells whether the road wrote back.
  const std::vector<chat::ChatTurn> before{{"user", "old"}};
  const std::vector<chat::ChatTurn> copy{{"user", "old"}, {"user", "new"}};
  struct Case {
    const char* name;
    ServerResponse reply;
    std::string error;                       // the road's error text; empty: a reply
    std::optional<std::string> reply_json;   // the reply without elapsed_ms
    // Set for an error that is the whole HTTP answer, as with status 400 here. An error event
    // inside a 200 stream leaves it false, since part of an answer may already have reached the
    // page.
    bool gateway_error = false;
    // The assistant turn stored after the user turn.
    std::optional<std::string> kept = std::nullopt;
  };
  // The first body does not parse as JSON, so its message shows null. The second parses, but its
  // code is the number 7 and not a text, so it does not count as an error body and is quoted whole
  // in the message.
  const Case cases[] = {
      {"a body that is not JSON", ServerResponse::text(503, "busy"), "gateway answered null without an error body", std::nullopt},
      {"an error code that is no text", ServerResponse::json(503, json::parse(R"({"error":{"code":7}})")),
       R"(gateway answered {"error":{"code":7}} without an error body)", std::nullopt},
      {"an error body", ServerResponse::json(400, json::parse(R"({"error":{"code":"invalid_request","message":"no"}})")),
       "",
       R"({"completion_tokens":0,"content":"","elapsed_ms":0,"error":{"code":"invalid_request","message":"no"},"mode":"local error","served_by":"local","tokens_per_second":0E0})",
       true},
      {"an error inside the stream",
       ServerResponse::text(200,
                            "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n"
                            "data: {\"error\":{\"code\":\"engine_gone\",\"message\":\"lost\"}}\n\n",
                            "text/event-stream"),
       "",
       R"({"completion_tokens":0,"content":"par","elapsed_ms":0,"error":{"code":"engine_gone","message":"lost"},"mode":"local error","served_by":"local","tokens_per_second":0E0})",
       false, "par"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one desktop state, and a case that yields a reply changes the history, so
    // each starts by setting it again.
    store(before);
    StandInGateway gateway(c.reply);
    auto got = run(gateway.addr(), copy);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(stored(), before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->gateway_error, c.gateway_error);
    auto reply = got->reply;
    ASSERT_TRUE(reply.at("elapsed_ms").is_uint64());
    // The elapsed time differs from run to run. Its type is checked first, then it is set to 0 so
    // that the whole reply can be compared as one string.
    reply["elapsed_ms"] = 0;
    EXPECT_EQ(json::serialize(reply), *c.reply_json);
    auto want = copy;  // the user turn, and what was streamed before an error
    if (c.kept) want.push_back({"assistant", *c.kept});
    EXPECT_EQ(stored(), want);
    bool logged = false;
    for (const auto& l : log_lines()) logged |= l.find("\"event\":\"chat.local.error\"") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  // What the gateway is sent: members in name order, the request messages, the clamped values.
  StandInGateway gateway(platform::http::ServerResponse::text(200, "", "text/event-stream"));
  // An empty event stream with status 200 still counts as a reply, which is enough here because
  // the request is what is being looked at.
  ASSERT_TRUE(run(gateway.addr(), {{"user", "What is it?"}}).has_value());
  ASSERT_EQ(gateway.bodies.size(), 1U);
  // The language hint is added to the message that is sent, after a line break. 0.5 has an exact
  // binary form, so it serializes as 5E-1 without stray digits.
  EXPECT_EQ(gateway.bodies[0],
            R"x({"max_tokens":7,"messages":[{"content":"What is it?\n(Respond in the language of this message: English.)","role":"user"}],"model":"cvp1:p","stream":true,"temperature":5E-1})x");
}

// A connection that cannot be made has to end the turn with an error before anything is written
// back, so the user turn of the failed attempt must not show up in the stored history.
TEST_F(ChatLocalRoad, AnUnreachableGatewayLeavesTheHistory) {
  const std::vector<chat::ChatTurn> before{{"user", "old"}};
  store(before);
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    // The address is copied out before the block ends; the end of the block destroys the gateway
    // and with it the listening socket.
    StandInGateway gone(platform::http::ServerResponse::empty(200));
    addr = gone.addr();
  }
  auto got = run(addr, {{"user", "old"}, {"user", "new"}});
  ASSERT_FALSE(got.has_value());
  // The wording comes from the system's connect error, so the test asks just for some text.
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(stored(), before);
}

// The cloud label on the state replaces the usual mode text and turns `served_by` into "cloud".
// The answer is two spaces: they reach the page as they came, but the trimmed content is empty, so
// the history gains the user turn and no assistant turn.
TEST_F(ChatLocalRoad, ACloudProfileNamesTheCloudAndAWhiteSpaceAnswerStoresNoTurn) {
  with_inner([](Inner& i) {
    i.cloud_label = "cloud \u2014 deepseek deepseek-chat (API)";
    return 0;
  });
  // The second event carries no text, just the usage; the count of 2 in the reply comes from
  // there.
  StandInGateway gateway(platform::http::ServerResponse::text(
      200, "data: {\"choices\":[{\"delta\":{\"content\":\"  \"}}]}\n\ndata: {\"usage\":{\"completion_tokens\":2}}\n\n",
      "text/event-stream"));
  std::vector<std::string> deltas;
  auto got = run(gateway.addr(), {{"user", "hi"}}, &deltas);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(deltas, (std::vector<std::string>{"  "}));
  EXPECT_EQ(got->reply.at("content"), "");
  EXPECT_EQ(got->reply.at("mode"), "cloud \u2014 deepseek deepseek-chat (API)");
  EXPECT_EQ(got->reply.at("served_by"), "cloud");
  EXPECT_EQ(got->reply.at("completion_tokens"), 2);
  EXPECT_EQ(stored(), (std::vector<chat::ChatTurn>{{"user", "hi"}}));
}

// ---- on a real hosting node

class ChatOnTheEngine : public testsupport::DesktopFixture {
 protected:
  // The node is built once and shared by the tests of the suite, so no test may leave it changed.
  // The fixed seed gives the same tiny model in each run.
  static void SetUpTestSuite() {
    engine = new testsupport::EngineNode({.seed = 7, .tokenizer = testbed::tiny_model::Tokenizer::bpe});
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // A failed ASSERT here returns before start(), and googletest then skips the test body, so no
  // test runs against a node that did not come up. The record points the desktop state at the
  // shared node's gateway and runtime and selects the same profile that it hosts.
  void SetUp() override {
    ASSERT_TRUE(engine->up());
    start();
    with_inner([](Inner& i) {
      auto record = testsupport::running_record({});
      record->node.profile_id = std::string(testsupport::kFamilyProfile);
      record->node.gateway_addr = engine->node().gateway_addr;
      record->node.runtime = engine->node().runtime;
      i.running_node = record;
      i.profile_id = std::string(testsupport::kFamilyProfile);
      return 0;
    });
  }
  // The record refers to the shared node's runtime, and a test may have set an engine source of
  // its own. Both are let go here, so that nothing from one test is still held by its state when
  // the next begins.
  void TearDown() override {
    with_inner([](Inner& i) {
      i.running_node.reset();
      i.family_engine.reset();
      return 0;
    });
  }
  // Matches the event name together with its closing quote, so a longer name that merely begins
  // the same way is not counted. Lines come back in log order, which lets callers take back() as
  // the newest.
  std::vector<std::string> lines_of(std::string_view event) const {
    std::vector<std::string> out;
    for (auto& l : log_lines())
      if (l.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos) out.push_back(l);
    return out;
  }
  // The outer value() unwraps block_on and the inner one the runtime's result; either throws on
  // failure, which ends the test. Using the node's own tokenizer keeps the ids valid for the model
  // under test.
  std::vector<std::uint32_t> tokens_of(std::string text) {
    return platform::async::block_on(corvane_node::runtime_tokenize(engine->node().runtime, std::move(text)))
        .value()
        .value();
  }
  // Expected texts are made by decoding the committed ids here, not by cutting the source
  // sentence, because a prefix of tokens need not end where a word ends.
  std::string text_of(std::vector<std::uint32_t> ids) {
    return platform::async::block_on(corvane_node::runtime_detokenize(engine->node().runtime, std::move(ids)))
        .value()
        .value();
  }

  static testsupport::EngineNode* engine;
};
// A static data member that is not inline needs this one definition outside the class.
testsupport::EngineNode* ChatOnTheEngine::engine = nullptr;

// Checks that the pieces sent to the window and the final reply tell the same story: joined and
// trimmed, the pieces must equal the reply's content, and that same text is what the history keeps
// as the assistant turn.
TEST_F(ChatOnTheEngine, AStreamedTurnWhoseDeltasAddUpToTheReply) {
  // Through the page command, as the page sends it.
  // The executor hands text on 16 tokens at a time: 40 tokens come as several pieces.
  const auto got = call("send_chat", R"({"message":"hello","temperature":0,"maxTokens":40})");
  ASSERT_TRUE(got.ok) << got.error;
  const auto& reply = got.value.as_object();
  EXPECT_EQ(reply.at("mode"), "local single") << json::serialize(reply);
  EXPECT_EQ(reply.at("served_by"), "local");
  EXPECT_FALSE(reply.contains("spec_engage"));  // preset fast
  // Boost.JSON reads a small positive number from text as a signed integer, while a value set from
  // an unsigned one stays unsigned, so both kinds are accepted before converting.
  ASSERT_TRUE(reply.at("completion_tokens").is_uint64() || reply.at("completion_tokens").is_int64());
  EXPECT_GT(reply.at("completion_tokens").to_number<std::uint64_t>(), 0U);
  EXPECT_LE(reply.at("completion_tokens").to_number<std::uint64_t>(), 40U);

  std::string streamed;
  std::size_t pieces = 0;
  for (const auto& e : backend->events()) {
    if (e.name != "chat-delta") continue;
    ++pieces;
    const auto payload = json::parse(e.payload_json).as_object();
    ASSERT_EQ(payload.size(), 1U);
    streamed += payload.at("delta").as_string();
  }
  EXPECT_GT(pieces, 1U) << json::serialize(reply);  // as they come, not the whole answer at once
  // Pieces go out untrimmed because a space at the edge of one may belong between two words. The
  // trimming can therefore be done just on the joined text.
  const std::string trimmed(corvane_telemetry::white_space::trim(streamed));
  EXPECT_EQ(reply.at("content"), json::value(trimmed));

  const auto history = with_inner([](Inner& i) { return i.history; });
  ASSERT_GE(history.size(), 1U);
  EXPECT_EQ(history[0], (chat::ChatTurn{"user", "hello"}));
  // What the tiny model writes is not fixed by the test. If it is nothing but white space, no
  // assistant turn is stored and the check on the first entry has to be enough.
  if (!trimmed.empty()) {
    EXPECT_EQ(history, (std::vector<chat::ChatTurn>{{"user", "hello"}, {"assistant", trimmed}}));
  }
}

// A verifier whose answers the test writes: each round accepts `accepted` of the window (capped
// by the road) and offers the next of `next_tokens`; `fail_at` makes that round (1-based) fail.
class ScriptedVerifier final : public vd::BatchVerifyEngine {
 public:
  std::uint32_t window_max = 8;
  std::uint32_t accepted = 0;
  std::vector<std::uint32_t> next_tokens;
  std::optional<std::size_t> fail_at;
  std::vector<std::size_t> windows;  // the window sizes it was given
  std::vector<vd::GenerationParams> sampling;

  // The window is recorded first, so windows.size() is the current round counted from 1, which is
  // what `fail_at` is compared with, and a failing round is counted too. With `fail_at` 3, rounds
  // 1 and 2 answer and the third returns the error.
  awaitable<std::expected<vd::VerifyOutcome, vd::RuntimeError>> verify_window(
      std::vector<std::uint32_t> window, vd::GenerationParams params) override {
    windows.push_back(window.size());
    sampling.push_back(params);
    if (fail_at && windows.size() == *fail_at) {
      co_return std::unexpected(
          corvane_runtime::RuntimeError::make<
              corvane_runtime::RuntimeError::Kind::MalformedResponse>("scripted failure"));
    }
    // Counted from 0 for the index into `next_tokens`. Once the list runs out, `next` stays empty,
    // and with `accepted` at 0 such a round adds nothing to the answer.
    const auto round = windows.size() - 1;
    std::optional<std::uint32_t> next;
    if (round < next_tokens.size()) next = next_tokens[round];
    co_return vd::VerifyOutcome{accepted, next};
  }
  // Discloses the maximum window the case asks for; the road under test has to size its drafts
  // from this number.
  vd::EngineDisclosure capabilities() const override {
    return {vd::Backend::cpu, true, window_max};
  }
};

// Scripts the verifier so that the number of committed tokens is known beforehand, whatever the
// drafting model proposes. With `accepted` at 0, a successful round commits just the one next
// token it offers.
TEST_F(ChatOnTheEngine, TheComposedRoadCommitsWhatTheVerifierKeeps) {
  const auto words = tokens_of("composed answer here now");
  // The case with a limit of 3 tokens commits three of these ids, so fewer would leave it without
  // enough to offer.
  ASSERT_GE(words.size(), 3U);
  struct Case {
    const char* name;
    std::uint32_t window_max;
    std::uint32_t accepted;
    std::size_t next_count;  // how many of `words` the verifier offers
    std::optional<std::size_t> fail_at;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::size_t> want_rounds;  // none: the road fails
    std::size_t want_committed;
    std::optional<std::string> want_detail;
    std::size_t window_ceiling;
  };
  // In the first case rounds 1 and 2 commit one token each and round 3 fails, giving 2 rounds and
  // 2 tokens. In the third case round 1 commits the single token on offer and round 2 brings
  // nothing, which ends the turn with 2 rounds but 1 token.
  const Case cases[] = {
      {"a verify error in the third window keeps the first two", 8, 0, words.size(), 3, 64, 2, 2, std::nullopt, 8},
      {"a disclosed maximum of 0 drafts windows of 1", 0, 0, words.size(), std::nullopt, 3, 3, 3, std::nullopt, 1},
      {"a maximum of 32 drafts windows of at most 8", 32, 0, 1, std::nullopt, 64, 2, 1, std::nullopt, 8},
      {"no next token and nothing accepted: no reply", 8, 0, 0, std::nullopt, 64, std::nullopt, 0, std::nullopt, 8},
      {"maxTokens 0 never drafts", 8, 0, words.size(), std::nullopt, 0, std::nullopt, 0, std::nullopt, 0},
      {"a verify error in the first window: no reply", 8, 0, words.size(), 1, 64, std::nullopt, 0, std::nullopt, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = std::make_shared<ScriptedVerifier>();
    verifier->window_max = c.window_max;
    verifier->accepted = c.accepted;
    verifier->next_tokens.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(c.next_count));
    verifier->fail_at = c.fail_at;
    with_inner([&](Inner& i) {
      // A new source per case, wrapped around a verifier the test also holds, so the windows and
      // parameters it recorded can be read after the turn.
      i.family_engine = std::make_shared<vd::FamilyEngineSource>(vd::FamilyEngineSource::Ready{verifier});
      return 0;
    });
    // The log keeps the lines of earlier cases, so the count is taken before the turn and must
    // have grown by exactly one after it.
    const auto before = lines_of("spec.engage").size();
    std::vector<std::string> deltas;
    auto got = platform::async::block_on(try_composed_chat(*chat_state(*state), std::string(testsupport::kFamilyProfile),
                                                           {{"user", "hello"}}, c.max_tokens,
                                                           [&](std::string_view d) { deltas.emplace_back(d); }))
                   .value();
    for (const auto size : verifier->windows) EXPECT_LE(size, c.window_ceiling);
    // An upper bound alone would also accept empty windows. Here the sizes must be exactly 1, so a
    // disclosed maximum of 0 still leaves a window to verify.
    if (c.window_ceiling == 1) {
      EXPECT_EQ(verifier->windows, std::vector<std::size_t>(verifier->windows.size(), 1));
    }
    for (const auto& s : verifier->sampling) {
      EXPECT_EQ(s, (vd::GenerationParams{std::nullopt, 1.0F, 1.0F, 40}));
    }
    const auto engage = lines_of("spec.engage");
    ASSERT_EQ(engage.size(), before + 1);
    // When the composed road fails, the dispatcher asks the local road with the same emitter. A
    // piece sent before the failure would stand in the window ahead of the local answer, so no
    // piece may have gone out.
    if (!c.want_rounds) {
      EXPECT_FALSE(got.has_value());
      EXPECT_TRUE(deltas.empty());
      EXPECT_NE(engage.back().find("\"engaged\":\"false\",\"reason\":\"composed_failed_before_first_token\""),
                std::string::npos)
          << engage.back();
      EXPECT_EQ(engage.back().find("\"detail\""), std::string::npos) << engage.back();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << engage.back() << " "
                                 << (lines_of("chat.composed.draft_failed").empty()
                                         ? ""
                                         : lines_of("chat.composed.draft_failed").back());
    const std::vector<std::uint32_t> committed(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(c.want_committed));
    const std::string text(corvane_telemetry::white_space::trim(text_of(committed)));
    EXPECT_EQ(got->content, text);
    EXPECT_EQ(deltas, std::vector<std::string>{text});  // one piece, the whole answer
    // The count is that of committed tokens, not of drafted ones: windows of up to 8 tokens may
    // have been proposed for each token counted here.
    EXPECT_EQ(got->completion_tokens, c.want_committed);
    EXPECT_EQ(got->mode, "composed in-process \u2014 drafted ahead + verified in one pass (greedy)");
    EXPECT_EQ(got->served_by, std::nullopt);
    EXPECT_EQ(got->spec_engage, measurement_unlocked_label(static_cast<std::uint32_t>(*c.want_rounds)));
    // The log writes numbers as quoted strings, so 2 rounds appear as "rounds":"2".
    EXPECT_NE(engage.back().find("\"engaged\":\"true\",\"reason\":\"measurement_unlocked\",\"rounds\":\"" +
                                 std::to_string(*c.want_rounds) + "\",\"tokens\":\"" +
                                 std::to_string(c.want_committed) + "\""),
              std::string::npos)
        << engage.back();
  }
  // The verify errors were logged with their phase.
  const auto failed = lines_of("chat.composed.verify_failed");
  // Two cases script a verify error, one in round 3 and one in round 1. The case that still has a
  // reply logs its error as well, so a partly answered turn leaves a trace.
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_NE(failed.back().find("\"phase\":\"verify\""), std::string::npos) << failed.back();
}

// Runs the same road with a real in-process engine in place of the script. The text and the number
// of rounds depend on the model, so the checks are bounds and agreement between the reply and the
// piece that was sent.
TEST_F(ChatOnTheEngine, TheComposedRoadOnTheInProcessEngine) {
  const auto size = std::filesystem::file_size(engine->model_path());
  // The engine loads the model file a second time beside the node's copy, so the test first asks
  // whether the machine has room. It skips when the verdict is missing or degraded, since a
  // failure would then speak of the machine and not of the road.
  auto verdict = catalogue::family_resource_verdict(std::nullopt, size, false).join_blocking();
  if (!verdict || verdict->degraded) GTEST_SKIP() << "this machine cannot admit a second copy right now";
  auto composition = platform::async::block_on(hosting::compose_family_serving(
                                                   data_dir, std::string(testsupport::kFamilyProfile),
                                                   std::pair{engine->model_path(), static_cast<std::uint64_t>(size)},
                                                   catalogue::EngineDirs{std::filesystem::path(CORVANE_ENGINE_DIR).parent_path(), std::nullopt},
                                                   catalogue::HardwareInfo{}, engine->node(), state->telemetry, true, identity))
                         .value();
  // Printing the composition's reason and detail matters here: a null engine alone would not say
  // why serving could not be composed.
  ASSERT_NE(composition.engine, nullptr) << composition.status.reason.value_or("") << ": "
                                         << composition.status.detail.value_or("");
  with_inner([&](Inner& i) {
    i.family_engine = composition.engine;
    return 0;
  });
  std::vector<std::string> deltas;
  auto got = platform::async::block_on(try_composed_chat(*chat_state(*state), std::string(testsupport::kFamilyProfile),
                                                         {{"user", "hello"}}, 16,
                                                         [&](std::string_view d) { deltas.emplace_back(d); }))
                 .value();
  ASSERT_TRUE(got.has_value()) << lines_of("spec.engage").back();
  EXPECT_FALSE(got->content.empty());
  EXPECT_EQ(deltas, std::vector<std::string>{got->content});
  // The limit handed over is 16 tokens, and an answer with text needs at least one, so the count
  // has to lie between the two.
  EXPECT_GE(got->completion_tokens, 1U);
  EXPECT_LE(got->completion_tokens, 16U);
  ASSERT_TRUE(got->spec_engage);
  EXPECT_TRUE(got->spec_engage->engaged);
  const auto rounds = got->spec_engage->extra.at("rounds").to_number<std::uint64_t>();
  EXPECT_GE(rounds, 1U);
}

// SetUp sets no engine source, so this is the state of a desktop that composed none. The road is
// called directly because the dispatcher's gate would stop such a turn earlier. The null emitter
// is enough, as no piece is due.
TEST_F(ChatOnTheEngine, WithoutAnEngineSourceTheComposedRoadNamesIt) {
  auto got = platform::async::block_on(try_composed_chat(*chat_state(*state), std::string(testsupport::kFamilyProfile),
                                                         {{"user", "hello"}}, 8, nullptr))
                 .value();
  EXPECT_FALSE(got.has_value());
  const auto engage = lines_of("spec.engage");
  ASSERT_EQ(engage.size(), 1U);
  EXPECT_NE(engage[0].find("\"detail\":\"no_local_engine\""), std::string::npos) << engage[0];
}

}  // namespace
}  // namespace corvane_desktop::app
