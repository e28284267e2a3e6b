// The assistant commands through the real command table: built-in help, model replies and gaps,
// the page event beside each answer, the page going on while a turn waits for the model, the
// cloud consent, and a real turn through a hosting node's gateway on the tiny model.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_identity/installation.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/advisory/texts.hpp"
#include "corvane_store/store.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"
#include "testsupport/corvane_node/advisory/gateway_stand_in.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;
namespace {

namespace as = corvane_node::advisory;
namespace stand_in = corvane_node::advisory::testing;
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::Signal;

// Spelled out here as the page must receive it, so a change of wording in the app makes the
// comparisons below fail.
const std::string kChip =
    "Hosted-model assistant \u2014 your machine's model answers; this app's rules decide.";
// Builds the expected built-in help line for one gap word; line("disabled") ends in "(disabled).".
std::string line(std::string_view reason) {
  return fmt::format("Built-in help \u2014 the model-backed assistant is off/unavailable ({}).",
                     reason);
}

// A page call that is still running.
struct Pending {
  // Shared with the call's creator, so copies of a Pending look at the same answer.
  std::shared_ptr<platform::shell::testsupport::ReplySlot> slot;
  // Blocks until the reply arrives or the limit passes. The reply is an object with the error text
  // under "e" or the result under "v"; a timeout becomes a failed Answer reading "no answer", so a
  // check on ok prints the reason.
  Answer wait(std::chrono::milliseconds limit = 60s) const {
    auto text = slot->wait(limit);
    if (!text) return {false, nullptr, "no answer"};
    auto reply = json::parse(*text).as_object();
    if (auto* e = reply.if_contains("e")) return {false, nullptr, std::string(e->as_string())};
    return {true, reply.at("v"), {}};
  }
  // A zero limit makes this a poll: it tells whether the reply is there now and does not hold up
  // the test.
  bool answered() const { return slot->wait(0ms).has_value(); }
};

// Sends a command through dispatch as the window "main" would and returns without waiting, which
// lets a test start further commands while this one is still open. The arguments must be valid
// JSON text, since the parse throws otherwise.
Pending begin_call(const platform::shell::AppHandle& app, std::string_view command,
                   std::string_view args) {
  auto slot = std::make_shared<platform::shell::testsupport::ReplySlot>();
  platform::shell::Invocation inv{std::string(command), platform::shell::Payload(json::parse(args)),
                                  platform::shell::Window("main", app), app, slot->reply()};
  EXPECT_TRUE(dispatch(inv));
  return {slot};
}

// Fixture for a desktop that starts without a plane. A test that needs a model calls
// plane_on_stand_in, which sets up the gateway and puts the plane straight into the state, so
// hosting itself is not switched on.
class AssistantCommands : public DesktopFixture {
 protected:
  // Declared before the gateway that is built on it: members are destroyed in reverse order, so
  // the gateway goes first.
  IoRunner io;
  // Null until plane_on_stand_in runs; the first test also reads it as the sign that a plane has
  // been set up.
  std::unique_ptr<stand_in::GatewayStandIn> gateway;

  void SetUp() override { start(); }
  void TearDown() override {
    // The plane goes before the stand-in it talks to.
    if (state)
      with_inner([](Inner& i) {
        i.assistant.reset();
        return 0;
      });
  }

  Pending begin(std::string_view command, std::string_view args) {
    return begin_call(app, command, args);
  }
  // Serializing the message escapes quotes and other special characters. The call waits with the
  // default limit of 60 seconds.
  Answer ask(std::string_view message) {
    return begin("assistant_turn", json::serialize(json::object{{"message", message}})).wait();
  }
  // A plane on the stand-in gateway, as hosting control stores it; `cloud` as for a hosted
  // cloud profile.
  void plane_on_stand_in(std::string_view advisory = "{}", bool cloud = false) {
    // The order matters: the gateway's port goes into the address the plane is given, and
    // advisory.json must be in the data directory before spawn is handed that directory.
    gateway = std::make_unique<stand_in::GatewayStandIn>(io);
    write_text(data_dir / "advisory.json", advisory);
    auto spawned = as::Plane::spawn(
        data_dir, as::LocalGateway{fmt::format("127.0.0.1:{}", gateway->address().port()),
                                   "cvp1:hosted", cloud});
    // A fatal assertion leaves only this helper; the test that called it runs on, without a plane
    // in the state.
    ASSERT_TRUE(spawned.plane) << spawned.gap;
    with_inner([&](Inner& i) {
      i.assistant = spawned.plane;
      i.assistant_gap = spawned.gap;
      return 0;
    });
  }
  // Sets the toggle directly in the state, so no command runs and no command's event is added to
  // those a test counts.
  void set_enabled(bool on) {
    with_inner([on](Inner& i) {
      i.assistant_enabled = on;
      return 0;
    });
  }
  // Copies the recorded events of one name in the order they were sent, so back() is the latest.
  // They pile up over the whole test.
  std::vector<platform::shell::testsupport::RecordingBackend::Event> events(
      std::string_view name) const {
    std::vector<platform::shell::testsupport::RecordingBackend::Event> out;
    for (auto& e : backend->events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
};

// The cases share one desktop and run in order. A plane stays once it is set up, so cases without
// one have to come before the case that asks for it.
TEST_F(AssistantCommands, WithoutAPlaneOrWithTheToggleOffTheAnswerIsBuiltInHelp) {
  EXPECT_EQ(with_inner([](Inner& i) { return i.assistant_gap; }), "not_hosting");
  struct Case {
    std::string_view name;
    bool plane;
    bool enabled;
    std::string message;
    std::string reason;
    std::vector<std::string> labels;
  } cases[] = {
      {"no plane", false, true, "what does not_hosting mean?", "not_hosting", {"not_hosting"}},
      {"no plane, toggle off: the missing plane is named",
       false,
       false,
       "not_hosting",
       "not_hosting",
       {"not_hosting"}},
      {"nothing matches", false, true, "hello there", "not_hosting", {}},
      {"a plane, toggle off", true, false, "not_hosting", "disabled", {"not_hosting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway marks that the plane exists, so a second case with a plane would reuse the first
    // one.
    if (c.plane && !gateway) plane_on_stand_in();
    set_enabled(c.enabled);
    // Counted before the question because earlier cases have left their events behind; each
    // question has to add exactly one.
    const auto before = events("assistant-turn").size();
    const auto a = ask(c.message);
    ASSERT_TRUE(a.ok) << a.error;
    const auto& o = a.value.as_object();
    EXPECT_EQ(o.at("kind"), "static");
    EXPECT_EQ(o.at("line"), json::value(line(c.reason)));
    std::vector<std::string> labels;
    for (const auto& e : o.at("entries").as_array()) {
      labels.emplace_back(e.at("label").as_string());
      EXPECT_FALSE(e.at("text").as_string().empty());
    }
    EXPECT_EQ(labels, c.labels);
    std::vector<std::string> keys;
    // Boost.JSON objects iterate in insertion order, so this pins both the set of keys and their
    // order in the text.
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entries", "kind", "line"}));
    const auto sent = events("assistant-turn");
    ASSERT_EQ(sent.size(), before + 1);
    // Compared as text, so the event must carry the same object as the answer, with its keys in
    // the same order.
    EXPECT_EQ(sent.back().payload_json, json::serialize(a.value));
  }
  if (gateway) {
    EXPECT_TRUE(gateway->requests().empty());
  }  // the model was never asked
}

// Covers both results of asking the model: a usable reply, here also cut and with one hint
// dropped, and a gap. In each case the command itself succeeds.
TEST_F(AssistantCommands, AModelReplyAndAGapComeWithTheChipAndAsTheirEvent) {
  plane_on_stand_in();
  gateway->answer(stand_in::obedient(std::string(3999, 'a') + "\u00e9\u00e9"));  // 4001 characters
  const auto a = ask("which model fits this machine?");
  ASSERT_TRUE(a.ok) << a.error;
  const auto& o = a.value.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chip", "conversation_id", "hints", "hints_discarded",
                                            "kind", "reply", "turn"}));
  EXPECT_EQ(o.at("kind"), "reply");
  EXPECT_EQ(o.at("chip"), json::value(kChip));
  // The limit counts characters, not bytes: 3999 a's and the first é make 4000, the second é is
  // cut and the marker comes on top. A cut after 4000 bytes would split the first é, which takes
  // two.
  EXPECT_EQ(o.at("reply"), json::value(std::string(3999, 'a') + "\u00e9\u2026[truncated]"));
  EXPECT_EQ(o.at("turn"), 1);
  EXPECT_EQ(o.at("hints_discarded"), 1);
  ASSERT_EQ(o.at("hints").as_array().size(), 1u);
  EXPECT_TRUE(o.at("hints").as_array()[0].as_string().starts_with(
      "[assistant \u2014 untrusted, model-derived]"));
  EXPECT_EQ(o.at("conversation_id").as_string().size(), 16u);
  EXPECT_EQ(events("assistant-turn").back().payload_json, json::serialize(a.value));

  // What the model was sent: the context block built from the desktop's facts.
  const auto seen = gateway->requests();
  // One question makes exactly one request.
  ASSERT_EQ(seen.size(), 1u);
  const auto chat = json::parse(seen[0].body);
  const auto body =
      json::parse(chat.at("messages").as_array()[1].at("content").as_string()).as_object();
  const auto& context = body.at("context").as_object();
  // Off although a plane is present: the fixture placed the plane itself, and the context reports
  // the hosting state, not whether a plane exists.
  EXPECT_EQ(context.at("hosting.on"), false);
  EXPECT_EQ(context.at("hosting.listener"), "none");
  EXPECT_EQ(context.at("app.os"), "linux");
  // A fixed version, so this expectation has to move together with the version the app reports.
  EXPECT_EQ(context.at("app.version"), "0.2.42");
  EXPECT_TRUE(context.contains("hw.logical_cpus"));
  EXPECT_EQ(context.at("picker.rows"), json::array());
  EXPECT_EQ(body.at("turn").at("text"), "which model fits this machine?");

  // The HTTP status and the envelope are good and only the content is not JSON, which makes the
  // gap "schema" and not a transport failure.
  gateway->answer(stand_in::status(200, stand_in::envelope("no JSON here")));
  const auto g = ask("and now?");
  ASSERT_TRUE(g.ok) << g.error;
  // Comparing the whole object shows that a gap carries nothing else, such as a conversation id or
  // a turn number.
  EXPECT_EQ(json::serialize(g.value),
            json::serialize(json::object{{"chip", kChip}, {"gap", "schema"}, {"kind", "gap"}}));
  EXPECT_EQ(events("assistant-turn").back().payload_json, json::serialize(g.value));
}

TEST_F(AssistantCommands, ResetAnswersWithOrWithoutAPlaneAndEndsTheConversation) {
  auto r = begin("assistant_reset", "{}").wait();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::serialize(r.value), R"({"reset":true})");
  ASSERT_EQ(events("assistant-reset").size(), 1u);
  // The event has a null payload, unlike the command's own answer, and is sent even though there
  // is no plane to reset.
  EXPECT_EQ(events("assistant-reset")[0].payload_json, "null");

  plane_on_stand_in();
  gateway->answer(stand_in::obedient());
  ASSERT_TRUE(ask("one").ok);
  const auto second = ask("two");
  EXPECT_EQ(second.value.at("reply"), "history 2");
  r = begin("assistant_reset", "{}").wait();
  ASSERT_TRUE(r.ok);
  const auto third = ask("three");
  EXPECT_EQ(third.value.at("reply"), "history 0");
  EXPECT_EQ(third.value.at("turn"), 1);
  EXPECT_NE(third.value.at("conversation_id"), second.value.at("conversation_id"));
  EXPECT_EQ(events("assistant-reset").size(), 2u);
}

// The gateway holds its answer until the signal is set, which keeps the turn open for as long as
// the test needs to try other commands.
TEST_F(AssistantCommands, OtherCommandsAnswerWhileATurnWaitsForTheModelAndAResetWaitsForIt) {
  plane_on_stand_in();
  Signal release(io.executor());
  gateway->answer(stand_in::after(release, stand_in::obedient()));
  auto turn = begin("assistant_turn", R"({"message":"slow one"})");
  // Without this wait the commands below could run before the turn has reached the model, and
  // their answers would prove nothing about a waiting turn.
  ASSERT_TRUE(platform::async::testing::eventually([&] { return !gateway->requests().empty(); }));
  // The request is at the gateway: the state's lock is free and the page goes on.
  const auto status = begin("get_status", "{}").wait();
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value.at("assistant").at("hosted"), true);
  EXPECT_TRUE(begin("clear_chat", "{}").wait().ok);
  EXPECT_EQ(begin("send_chat", R"({"message":"hi"})").wait().error, "hosting is off");
  // Checked after the other commands have answered, so they did overtake the turn.
  EXPECT_FALSE(turn.answered());
  // A reset waits for the turn on its plane, not for the state.
  auto reset = begin("assistant_reset", "{}");
  // Set before either wait below: the turn cannot finish until the gateway is released, and the
  // reset queued behind it cannot either.
  release.set();
  const auto a = turn.wait();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.at("kind"), "reply");
  ASSERT_TRUE(reset.wait().ok);
  // The reset came after the turn: the conversation the turn opened is gone.
  const auto s = with_inner([](Inner& i) { return i.assistant->assistant().snapshot(); });
  EXPECT_FALSE(s.conversation_id);
  EXPECT_TRUE(s.history.empty());
}

// Shows that a running turn does not depend on the state's reference to the plane: the state lets
// go of it first and the turn still ends with a reply.
TEST_F(AssistantCommands, SwitchingHostingOffDuringATurnAnswersAndTheTurnEndsOnItsPlane) {
  plane_on_stand_in();
  Signal release(io.executor());
  gateway->answer(stand_in::after(release, stand_in::obedient()));
  auto turn = begin("assistant_turn", R"({"message":"slow one"})");
  ASSERT_TRUE(platform::async::testing::eventually([&] { return !gateway->requests().empty(); }));
  // Has to answer while the gateway is still holding the turn's answer, so switching off must not
  // wait for the model.
  const auto off = begin("set_hosting", R"({"on":false})").wait();
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(with_inner([](Inner& i) { return i.assistant == nullptr; }), true);
  release.set();
  const auto a = turn.wait();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.at("kind"), "reply");
  // A question asked after the switch finds no plane in the state and gets built-in help.
  EXPECT_EQ(ask("hi").value.at("line"), json::value(line("not_hosting")));
}

// Follows the consent through its whole course: refused by default, allowed and stored, read again
// by a new state, then withdrawn. The count of gateway requests shows at which steps the model was
// really asked.
TEST_F(AssistantCommands, ACloudPlaneIsAskedOnlyOnceTheUserAllowsItInTheStore) {
  plane_on_stand_in("{}", /*cloud=*/true);
  gateway->answer(stand_in::obedient());
  auto refused = ask("what does cloud_not_allowed mean?");
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.value.at("kind"), "static");
  EXPECT_EQ(refused.value.at("line"), json::value(line("cloud_not_allowed")));
  ASSERT_EQ(refused.value.at("entries").as_array().size(), 1u);
  EXPECT_EQ(refused.value.at("entries").as_array()[0].at("label"), "cloud_not_allowed");
  // The status reports a cloud plane without consent as not hosted, with the same word that
  // built-in help names as its reason.
  const auto held = call("get_status", "{}").value.at("assistant");
  EXPECT_EQ(held.at("hosted"), false);
  EXPECT_EQ(held.at("gap"), "cloud_not_allowed");
  EXPECT_EQ(held.at("cloud"), true);
  EXPECT_EQ(held.at("cloud_allowed"), false);
  EXPECT_TRUE(gateway->requests().empty());

  // Reads the consent from the store file and not from the running state. The entry belongs to the
  // installation id derived from the identity's public key, under the name "assistant-cloud".
  auto consent = [&] {
    auto store = corvane_store::Store::open(data_dir / "state.sqlite");
    EXPECT_TRUE(store.has_value());
    auto loaded = identity.get(data_dir, *state->telemetry);
    EXPECT_TRUE(loaded.has_value());
    if (!store || !loaded) return false;
    const auto id = corvane_identity::installation::installation_id_for(loaded->public_key());
    return store->has_license(id, "assistant-cloud").value_or(false);
  };
  EXPECT_FALSE(consent());
  ASSERT_EQ(call("set_assistant_cloud_allowed", R"({"allowed":true})").value, nullptr);
  EXPECT_TRUE(consent());
  EXPECT_EQ(call("get_status", "{}").value.at("assistant").at("cloud_allowed"), true);
  const auto asked = ask("which model fits?");
  ASSERT_TRUE(asked.ok) << asked.error;
  EXPECT_EQ(asked.value.at("kind"), "reply");
  ASSERT_EQ(gateway->requests().size(), 1u);
  // The model is told it is the provider's, not a model on this machine.
  const auto sent = json::parse(gateway->requests()[0].body);
  const auto& system = sent.at("messages").at(0);
  EXPECT_EQ(system.at("role"), "system");
  EXPECT_EQ(system.at("content"), json::value(as::system_prompt(true)));
  // Guards the line above: it would also hold if both prompts had the same text.
  EXPECT_NE(system.at("content"), json::value(as::texts::kSystemPrompt));
  // The next start-up reads the consent from the store.
  auto again = platform::async::block_on(
      DesktopState::create({.data_dir = data_dir, .model_hub = model_hub, .identity = &identity}));
  // A second state on the same data directory, created while the first still runs, so its flag can
  // only have come from disk.
  ASSERT_TRUE(again.has_value());
  auto inner = platform::async::block_on([](std::shared_ptr<DesktopState> s) -> boost::asio::awaitable<bool> {
                 auto i = co_await s->inner.lock();
                 co_return i->assistant_cloud_allowed;
               }(*again));
  EXPECT_EQ(inner, true);

  // Withdrawing works at once, with no restart: the next question gets built-in help and the
  // request count stays at 1.
  ASSERT_EQ(call("set_assistant_cloud_allowed", R"({"allowed":false})").value, nullptr);
  EXPECT_FALSE(consent());
  EXPECT_EQ(ask("and now?").value.at("kind"), "static");
  EXPECT_EQ(gateway->requests().size(), 1u);
}

// Three rows go in and one comes out: the first has no peer count, the second has no fit, and only
// the third has both. An incomplete row must not cost the complete ones their place.
TEST_F(AssistantCommands, ModelRowsWithoutAFitOrACensusAreLeftOutOneByOne) {
  plane_on_stand_in();
  gateway->answer(stand_in::obedient());
  const std::string full =
      R"({"display_name":"Tiny","quant_method":"Q4_K_M","quant_bits":4,"hw":{"download_mb":700,"ram_mb_est":1200},"fit":"gpu_full","recommended":true,"peers":3})";
  with_inner([&](Inner& i) {
    i.last_models = json::array{
        json::parse(R"({"display_name":"Unknown census","quant_method":"Q8_0","quant_bits":8,"hw":{"download_mb":900,"ram_mb_est":1500},"fit":"ram_only","recommended":false,"peers":null})"),
        json::parse(R"({"display_name":"Cloud","quant_method":"","quant_bits":0,"hw":{},"fit":null,"recommended":false,"peers":2})"),
        json::parse(full)};
    return 0;
  });
  ASSERT_TRUE(ask("which model fits?").ok);
  const auto seen = gateway->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto chat = json::parse(seen[0].body);
  const auto body =
      json::parse(chat.at("messages").as_array()[1].at("content").as_string()).as_object();
  const auto& context = body.at("context").as_object();
  ASSERT_TRUE(context.contains("picker.rows"));
  const auto& rows = context.at("picker.rows").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("display_name"), "Tiny");
  // The row's "peers" value reaches the model under the name "census_peers".
  EXPECT_EQ(rows[0].at("census_peers"), 3);
}

// ---- a real turn through a hosting node's gateway and the engine on the tiny model

class AssistantOnHostedModel : public Hosting {
 protected:
  Pending begin(std::string_view command, std::string_view args) {
    return begin_call(app, command, args);
  }
};

// Runs the path against a real engine in two steps, first the transport alone and then the
// command, so a failure shows which layer broke.
TEST_F(AssistantOnHostedModel, HostingBuildsThePlaneAndATurnReachesTheHostedModel) {
  start_local();
  // A short answer with room to spare: the engine runs on a loaded machine.
  write_text(data_dir / "advisory.json",
             R"({"assistant.max_completion_tokens": 16, "assistant.request_timeout_ms": 150000})");
  // Switching on builds the plane, so advisory.json has to be written before this point.
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  const std::string gateway(on->as_object().at("gateway_addr").as_string());
  const std::string profile(on->as_object().at("profile_id").as_string());
  ASSERT_TRUE(with_inner([](Inner& i) { return i.assistant != nullptr; }));

  // The transport on its own: the gateway's answer comes back as the model's text.
  const auto port = static_cast<std::uint16_t>(std::stoi(gateway.substr(gateway.rfind(':') + 1)));
  auto transport =
      as::LocalGatewayTransport::create({boost::asio::ip::make_address("127.0.0.1"), port}, profile)
          .value();
  const auto sent = platform::async::block_on(
      [](std::shared_ptr<as::LocalGatewayTransport> t) -> boost::asio::awaitable<as::SendResult> {
        as::AdvisoryRequest r{R"({"turn":{}})", 120000, 65536, std::nullopt, 8};
        co_return co_await t->send(r);
      }(transport));
  // Two layers: this one says that the coroutine delivered a result, the next one that the
  // gateway's answer was a success.
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(*sent) << sent->error().to_string();

  // Through the command: the tiny model cannot write the reply object, so the turn is sent,
  // answered and then refused by the plane's check.
  const auto a = begin("assistant_turn", R"({"message":"which model fits?"})").wait(240s);
  // The wait of 240 seconds is longer than the request timeout of 150000 ms set above, so a slow
  // engine shows up as a gap with its reason and not as "no answer".
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.at("kind"), "gap");
  EXPECT_EQ(a.value.at("gap"), "schema");
  // These are telemetry records as text, not page events, so the reason is searched for as a piece
  // of JSON.
  const auto gaps = events("assistant.turn.gap");
  ASSERT_FALSE(gaps.empty());
  EXPECT_NE(gaps.back().find(R"("reason":"schema")"), std::string::npos) << gaps.back();

  // Hosting off: the plane is gone and built-in help names why.
  ASSERT_TRUE(switch_to(false).has_value());
  const auto off = begin("assistant_turn", R"({"message":"hi"})").wait();
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.value.at("kind"), "static");
  EXPECT_EQ(off.value.at("line"), json::value(line("not_hosting")));
}

}  // namespace
}  // namespace corvane_desktop::app::testing
