// The dispatcher's gate and order rules, driven through fake roads on a real desktop state.

#include "corvane_desktop/chat/chat_turn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "corvane_desktop/chat/chat_remote.hpp"
#include "corvane_desktop/chat_commands.hpp"
#include "corvane_desktop/command_bodies.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::chat;
using namespace corvane_desktop::common;
namespace {

namespace json = boost::json;
using boost::asio::awaitable;
using preset::ExecutionPreset;

// The profile the user has chosen. Whether the hosted profile equals this one or `kOther` decides
// if the dispatcher may ask the remote roads.
constexpr std::string_view kSelected = "cvp1:selected";
constexpr std::string_view kOther = "cvp1:other";

// Never run: the roads under test receive it, they do not call it.
class IdleExecutor final : public corvane_gateway::InferenceExecutor {
 public:
  awaitable<std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>> execute(
      corvane_gateway::NormalizedRequest) override {
    // What matters is that the executor exists, since a non-null one opens the remote roads.
    // Should a road call it after all, it fails at once and does not hang the test.
    co_return std::unexpected(
        corvane_gateway::ExecutorError::make<corvane_gateway::ExecutorError::Kind::NoPeer>());
  }
};

// Builds a hosted node without starting one. `executor` may be null, which stands for a node that
// has none. The fixed port 4242 is what the fake lease road expects to see in the gateway address
// it is given.
std::shared_ptr<hosting::RunningNode> node_record(std::shared_ptr<corvane_gateway::InferenceExecutor> executor,
                                         std::optional<std::string> profile) {
  auto record = testsupport::running_record({});
  record->node.executor = std::move(executor);
  record->node.profile_id = std::move(profile);
  record->node.gateway_addr = {"127.0.0.1", 4242};
  return record;
}

// The numbers fit together: 3 tokens in 2 ms make 1500 tokens per second.
ChatReply reply_of(std::string content, std::string mode, std::optional<std::string> served_by = std::nullopt) {
  ChatReply reply;
  reply.content = std::move(content);
  reply.mode = std::move(mode);
  reply.completion_tokens = 3;
  reply.elapsed_ms = 2;
  reply.tokens_per_second = 1500.0;
  reply.served_by = std::move(served_by);
  return reply;
}

// What the fake roads answer and what they were handed.
struct Fakes {
  // Left empty, the road reports that nobody answered and the dispatcher goes on to the next one.
  // The same holds for `cross_reply` and `composed_reply`.
  std::optional<json::object> swarm_reply;
  std::optional<json::object> cross_reply;
  std::optional<ChatReply> composed_reply;
  // Has an answer from the start, so a test that sets up nothing else still ends with a reply from
  // the local road.
  std::expected<LocalReply, std::string> local_reply = LocalReply{
      reply_of("local answer", "local single", "local").to_object(), false};

  // Runs inside the same-profile road before it answers: what happens while the turn is out.
  std::function<awaitable<void>()> during;

  std::vector<std::string> calls;
  std::optional<std::string> lease_seen;
  std::optional<float> temperature_seen;
  std::optional<ExecutionPreset> preset_seen;
  std::optional<LocalTurn> local_turn;
  Messages messages_seen;
  // Two levels on purpose: the outer one tells whether the check ran at all, the inner one is the
  // profile it was told, which may rightly be none.
  std::optional<std::optional<std::string>> check_local;
  std::string check_answered;
  std::vector<std::shared_ptr<TurnCatalogue>> catalogues;  // as the other-profile road and the check got them

  // The returned roads hold `this`, so the Fakes object must stay in place until the turn has
  // ended. Each fake enters its name in `calls` first, which makes that list the order in which
  // the roads were asked.
  ChatRoads roads() {
    ChatRoads r;
    r.earn_lease = [this](ChatState&, std::string, std::filesystem::path, std::string gateway,
                          std::string profile, std::uint64_t) -> awaitable<std::optional<std::string>> {
      calls.push_back("lease");
      EXPECT_EQ(gateway, "127.0.0.1:4242");
      EXPECT_EQ(profile, kSelected);
      co_return "lease-token";
    };
    r.swarm = [this](ChatState&, std::optional<std::string> lease, std::optional<std::uint32_t>, std::string,
                     std::filesystem::path, std::string, std::shared_ptr<corvane_gateway::InferenceExecutor>,
                     Messages messages, DeltaEmitter, float temperature,
                     ExecutionPreset preset) -> awaitable<std::optional<json::object>> {
      calls.push_back("swarm");
      lease_seen = lease;
      temperature_seen = temperature;
      preset_seen = preset;
      messages_seen = messages;
      // Awaited after the arguments are recorded and before the answer is given. By then the
      // dispatcher has already copied the history, so a change made here happens behind the
      // running turn.
      if (during) co_await during();
      co_return swarm_reply;
    };
    r.swarm_cross = [this](ChatState&, std::optional<std::uint32_t>, std::string, std::filesystem::path,
                           std::string, Messages, DeltaEmitter, float temperature,
                           std::shared_ptr<TurnCatalogue> catalogue) -> awaitable<std::optional<json::object>> {
      calls.push_back("cross");
      catalogues.push_back(std::move(catalogue));
      temperature_seen = temperature;
      co_return cross_reply;
    };
    r.composed = [this](ChatState&, std::string, Messages messages, std::optional<std::uint32_t>,
                        DeltaEmitter) -> awaitable<std::optional<ChatReply>> {
      calls.push_back("composed");
      messages_seen = messages;
      co_return composed_reply;
    };
    r.local = [this](ChatState&,
                     LocalTurn turn) -> awaitable<std::expected<LocalReply, TurnError>> {
      calls.push_back("local");
      temperature_seen = turn.temperature;
      // Read before the move on the next line, after which `turn` no longer holds its messages.
      messages_seen = turn.messages;
      local_turn = std::move(turn);
      if (!local_reply)
        co_return std::unexpected(TurnError::make<TurnError::Kind::Gateway>(local_reply.error()));
      co_return *local_reply;
    };
    r.cross_check = [this](ChatState&, std::optional<std::string> local, std::string, std::filesystem::path,
                           std::string answered, std::string, Messages, json::object& reply,
                           std::shared_ptr<TurnCatalogue> catalogue) -> awaitable<void> {
      calls.push_back("check");
      catalogues.push_back(std::move(catalogue));
      check_local = local;
      check_answered = answered;
      // Written through the reference into the turn's own reply, so a test that finds this member
      // in the result knows the check's addition reached the caller.
      reply["cross_check"] = not_engaged("judged").to_json();
      co_return;
    };
    return r;
  }
};

// The "peer" given as `served_by` is there to be overwritten: the dispatcher has to report "swarm"
// whatever the road says. The content is a JSON value, so a test can also pass one that is not a
// text.
json::object remote_reply(json::value content) {
  return json::object{{"content", std::move(content)}, {"mode", "swarm"}, {"served_by", "peer"}};
}

class ChatDispatch : public testsupport::DesktopFixture {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    with_inner([](Inner& i) {
      i.running_node.reset();
      return 0;
    });
  }

  // `served` is the profile on the node's record and `selected` the one the user chose. They are
  // separate because the dispatcher compares them before it opens the remote roads.
  void host(std::shared_ptr<corvane_gateway::InferenceExecutor> executor, std::optional<std::string> served,
            std::optional<std::string> selected = std::string(kSelected)) {
    with_inner([&](Inner& i) {
      i.running_node = node_record(std::move(executor), std::move(served));
      i.profile_id = selected;
      return 0;
    });
  }

  // block_on returns when the turn has ended, so the view and the temporary roads that send_chat
  // takes by reference live long enough. The null emitter is fine because the fakes send no
  // pieces.
  std::expected<json::value, std::string> turn(Fakes& fakes, ChatRequest request) {
    auto view = chat_state(*state);
    auto got = platform::async::block_on(
                   chat::send_chat(*view, fakes.roads(), nullptr, std::move(request)))
                   .value();
    if (!got) return std::unexpected(got.error().to_string());
    return std::move(*got);
  }
  std::vector<chat::ChatTurn> history() {
    return with_inner([](Inner& i) { return i.history; });
  }
};

// One table for the gate and the order of the roads. Each case fixes the preset, the temperature
// and what is hosted, says which roads have an answer, and then checks which roads ran, what label
// and origin the reply carries and what the cross check was told.
TEST_F(ChatDispatch, GateAndRoadOrder) {
  // `same` hosts the selected profile and opens the remote roads. `other` has an executor for a
  // different profile, and `no_executor` has a record without one; both keep the turn at home.
  enum class Hosted { same, other, no_executor };
  struct Case {
    const char* name;
    ExecutionPreset preset;
    std::optional<double> temperature;
    bool engine_source;
    bool unlock;
    Hosted hosted;
    bool swarm_answers;
    bool cross_answers;
    bool composed_answers;
    std::vector<std::string> calls;  // the roads in the order they ran
    // None means that the reply must not contain the member at all, not that it is null.
    std::optional<std::string> spec_reason;
    std::optional<std::string> served_by;
    float temperature_seen;
  };
  using P = ExecutionPreset;
  const std::optional<std::string> none;
  // The gate cases fail one check at a time. With temperature 5 the source and the unlock are both
  // there, so just the clamped 2.0 can stop it; with -1 the temperature becomes 0 and the missing
  // source is named; the deep preset without an unlock passes the first two checks and fails the
  // third.
  const Case cases[] = {
      {"fast, a peer answers", P::fast, std::nullopt, true, true, Hosted::same, true, false, false,
       {"lease", "swarm", "check"}, none, "swarm", 0.0F},
      {"balanced, a peer answers", P::balanced, 0.7, false, false, Hosted::same, true, false, false,
       {"lease", "swarm", "check"}, "turn_not_local", "swarm", 0.7F},
      {"balanced, the other profile answers", P::balanced, 0.7, false, false, Hosted::same, false, true, false,
       {"lease", "swarm", "cross", "check"}, "turn_not_local", "swarm", 0.7F},
      {"balanced, no peer: local", P::balanced, 0.7, false, false, Hosted::same, false, false, false,
       {"lease", "swarm", "cross", "local", "check"}, "temperature_not_greedy", "local", 0.7F},
      {"temperature 5 is 2", P::balanced, 5.0, true, true, Hosted::other, false, false, false,
       {"local", "check"}, "temperature_not_greedy", "local", 2.0F},
      {"temperature -1 is 0; no engine source", P::maximum, -1.0, false, true, Hosted::other, false, false, false,
       {"local", "check"}, "capi_seam_unavailable", "local", 0.0F},
      {"greedy, engine source, not unlocked", P::deep, std::nullopt, true, false, Hosted::other, false, false,
       false, {"local", "check"}, "prediction_insufficient_evidence", "local", 0.0F},
      {"greedy and unlocked: composed", P::balanced, std::nullopt, true, true, Hosted::no_executor, false, false,
       true, {"composed", "check"}, "measurement_unlocked", none, 0.0F},
      {"composed fails: local with the fallback label", P::verified, 0.0, true, true, Hosted::other, false, false,
       false, {"composed", "local", "check"}, "composed_failed_before_first_token", "local", 0.0F},
      {"other hosted profile skips the remote roads", P::deep, 0.7, false, false, Hosted::other, true, true, false,
       {"local", "check"}, "temperature_not_greedy", "local", 0.7F},
      {"no executor skips the remote roads", P::deep, 0.7, false, false, Hosted::no_executor, true, true, false,
       {"local", "check"}, "temperature_not_greedy", "local", 0.7F},
      {"fast never arms the composed road", P::fast, 0.0, true, true, Hosted::other, false, false, true,
       {"local", "check"}, none, "local", 0.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    if (c.swarm_answers) fakes.swarm_reply = remote_reply("from a peer");
    if (c.cross_answers) {
      // The name of the model that answered, which the cross check must be told in place of the
      // selected profile.
      fakes.cross_reply = remote_reply("from another model");
      (*fakes.cross_reply)["served_profile"] = kOther;
    }
    if (c.composed_answers) {
      fakes.composed_reply = reply_of("composed", "composed in-process");
      fakes.composed_reply->spec_engage = measurement_unlocked_label(1);
    }
    // A null executor goes with the other profile's name, so in that case the record still says
    // what is hosted while the remote roads stay closed.
    auto executor = c.hosted == Hosted::no_executor ? nullptr : std::make_shared<IdleExecutor>();
    host(executor, std::string(c.hosted == Hosted::same ? kSelected : kOther));
    with_inner([&](Inner& i) {
      i.execution_preset = c.preset;
      // An empty Ready is enough, because the gate looks at whether a source is set and the
      // composed road here is a fake that does not touch it.
      i.family_engine = c.engine_source ? std::make_shared<corvane_node::verifydrafts::FamilyEngineSource>(
                                              corvane_node::verifydrafts::FamilyEngineSource::Ready{})
                                        : nullptr;
      i.composed_unlock = c.unlock;
      // The state is shared by the cases, and turns stored by one would otherwise be sent along
      // with the next.
      i.history.clear();
      return 0;
    });

    auto got = turn(fakes, {"hello", c.temperature, 64});
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto& reply = got->as_object();
    EXPECT_EQ(fakes.calls, c.calls);
    // The composed road takes no temperature: it runs only greedy.
    if (c.calls.front() != "composed" || c.calls.size() > 2) {
      // A turn that ends on the composed road has two calls, "composed" and "check", and no fake
      // has recorded a temperature. When it falls back, there are three and the local road has
      // recorded one.
      EXPECT_EQ(fakes.temperature_seen, c.temperature_seen);
    }
    if (c.spec_reason) {
      ASSERT_TRUE(reply.contains("spec_engage")) << json::serialize(reply);
      EXPECT_EQ(reply.at("spec_engage").at("reason"), json::value(*c.spec_reason));
    } else {
      EXPECT_FALSE(reply.contains("spec_engage")) << json::serialize(reply);
    }
    if (c.served_by) {
      EXPECT_EQ(reply.at("served_by"), json::value(*c.served_by));
    } else {
      EXPECT_FALSE(reply.contains("served_by"));
    }
    EXPECT_TRUE(reply.contains("cross_check"));
    // Members leave in name order, whatever order the roads set them in.
    std::string previous;
    // Strictly less also rules out a name that appears twice; the empty start value sorts before
    // any real name.
    for (const auto& member : reply) {
      EXPECT_LT(previous, std::string(member.key()));
      previous = member.key();
    }
    // What the cross check is told: which profile this node serves and which answered.
    const auto road = c.calls[c.calls.size() - 2];
    // Each case ends with the check, so the call before it is the road that gave the answer, and
    // the expected values follow from that road.
    const std::string hosted(c.hosted == Hosted::same ? kSelected : kOther);
    std::optional<std::string> want_local;
    std::string want_answered(kSelected);
    if (road == "swarm" || road == "cross") {
      EXPECT_EQ(fakes.lease_seen, "lease-token");
      EXPECT_EQ(fakes.preset_seen, c.preset);
      want_local = std::string(kSelected);
      if (road == "cross") want_answered = kOther;
    } else if (road == "composed") {
      // This differs from the local road: the composed road looks up the running node after its
      // answer, whereas the local one uses the profile noted at the start, which is noted only for
      // a node with an executor.
      want_local = hosted;  // the running node's profile, executor or not
    } else if (c.hosted != Hosted::no_executor) {
      want_local = hosted;
    }
    ASSERT_TRUE(fakes.check_local.has_value());
    EXPECT_EQ(*fakes.check_local, want_local);
    EXPECT_EQ(fakes.check_answered, want_answered);
    // One catalogue read for the turn: the other-profile road and the check share it.
    ASSERT_FALSE(fakes.catalogues.empty());
    // Comparing shared pointers compares addresses, so an equal but separate catalogue would not
    // pass. Cases that ask the other-profile road have two entries here, the others just the one
    // from the check.
    for (const auto& catalogue : fakes.catalogues) {
      EXPECT_NE(catalogue, nullptr);
      EXPECT_EQ(catalogue, fakes.catalogues.front());
    }
  }
}

// Follows the numbers through the trim: 21 stored turns and the new one make 22, the newest 20
// stay, so "turn 0" and "turn 1" go and "turn 2" leads. An answer then makes 21 stored turns,
// since the trim came before it was added.
TEST_F(ChatDispatch, HistoryIsTrimmedAndWrittenBackOnce) {
  struct Case {
    const char* name;
    json::value content;
    std::size_t stored_after;
  };
  // The number 42 stands for a reply whose content is not a text; like the empty string it must
  // not become an assistant turn.
  const Case cases[] = {
      {"an answer is stored", "the answer", 21},
      {"an empty answer stores the user turn only", "", 20},
      {"a content that is no text stores the user turn only", 42, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host(std::make_shared<IdleExecutor>(), std::string(kSelected));
    with_inner([](Inner& i) {
      i.history.clear();
      for (int n = 0; n < 21; ++n) i.history.push_back({n % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(n)});
      return 0;
    });
    Fakes fakes;
    fakes.swarm_reply = remote_reply(c.content);
    auto got = turn(fakes, {"What is new?", std::nullopt, std::nullopt});
    ASSERT_TRUE(got.has_value()) << got.error();
    // The request: the newest 20, the new user turn last (with its hint).
    ASSERT_EQ(fakes.messages_seen.size(), 20U);
    EXPECT_EQ(fakes.messages_seen.front().content, "turn 2");
    EXPECT_EQ(fakes.messages_seen.back().content,
              "What is new?\n(Respond in the language of this message: English.)");
    const auto stored = history();
    ASSERT_EQ(stored.size(), c.stored_after);
    EXPECT_EQ(stored.front().content, "turn 2");
    // Index 19 is the user turn in all three cases, and it is stored without the language hint
    // that was added to the message sent to the road.
    EXPECT_EQ(stored[19], (chat::ChatTurn{"user", "What is new?"}));  // as typed
    if (c.stored_after == 21) {
      EXPECT_EQ(stored[20], (chat::ChatTurn{"assistant", "the answer"}));
    }
  }
}

// Lets something else change the history while a turn is waiting for its road. The expected order
// goes by the end of the turns: the second one starts later but ends first, so its pair stands
// before that of the first.
TEST_F(ChatDispatch, AWriteBackAddsToTheHistoryAsItIsNowUnlessItWasCleared) {
  using History = std::vector<chat::ChatTurn>;
  const History earlier{{"user", "earlier"}, {"assistant", "reply"}};
  struct Case {
    const char* name;
    bool clear;  // else a second turn runs to its end while the first is out
    History want;
  };
  const Case cases[] = {
      {"a turn that ends meanwhile is kept", false,
       {{"user", "earlier"}, {"assistant", "reply"}, {"user", "second"}, {"assistant", "from a peer"},
        {"user", "first"}, {"assistant", "from a peer"}}},
      {"a clear meanwhile stays cleared", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host(std::make_shared<IdleExecutor>(), std::string(kSelected));
    with_inner([&](Inner& i) {
      i.history = earlier;
      return 0;
    });
    Fakes second;
    second.swarm_reply = remote_reply("from a peer");
    Fakes first;
    first.swarm_reply = remote_reply("from a peer");
    auto view = chat_state(*state);
    // Runs in the middle of the first turn on the same desktop state. This works only as long as
    // the dispatcher does not hold the state's lock while it awaits a road; otherwise the nested
    // turn or the clear would wait for it forever.
    first.during = [&]() -> awaitable<void> {
      if (c.clear) {
        (void)co_await clear_chat(*state, platform::shell::Window("main", app));
      } else {
        // Named first: GCC 12 destroys temporaries of a co_await expression twice.
        auto roads = second.roads();
        DeltaEmitter none;
        ChatRequest request{"second", std::nullopt, std::nullopt};
        auto got = co_await chat::send_chat(*view, roads, std::move(none), std::move(request));
        EXPECT_TRUE(got.has_value());
      }
    };
    ASSERT_TRUE(turn(first, {"first", std::nullopt, std::nullopt}).has_value());
    // The first turn's request still carried the history it copied.
    ASSERT_FALSE(first.messages_seen.empty());
    // The request was built before `during` ran, so it must show the old history even in the case
    // that clears it.
    EXPECT_EQ(first.messages_seen.front().content, "earlier");
    EXPECT_EQ(history(), c.want);
  }
  // After the clear the next turn is stored as usual.
  Fakes next;
  next.swarm_reply = remote_reply("again");
  ASSERT_TRUE(turn(next, {"third", std::nullopt, std::nullopt}).has_value());
  // The clearing case is the last in the table, so this turn begins with an empty history and its
  // own pair is the whole expected content.
  EXPECT_EQ(history(), (History{{"user", "third"}, {"assistant", "again"}}));
}

// Greedy temperature, an engine source, the unlock and a preset other than fast arm the composed
// road; the null executor keeps the remote roads out. The assistant turn can then come from
// nowhere but the composed answer.
TEST_F(ChatDispatch, AComposedAnswerIsKeptInTheHistory) {
  host(nullptr, std::string(kOther));
  with_inner([](Inner& i) {
    i.execution_preset = ExecutionPreset::balanced;
    i.family_engine = std::make_shared<corvane_node::verifydrafts::FamilyEngineSource>(
        corvane_node::verifydrafts::FamilyEngineSource::Ready{});
    i.composed_unlock = true;
    return 0;
  });
  Fakes fakes;
  fakes.composed_reply = reply_of("drafted", "composed");
  ASSERT_TRUE(turn(fakes, {"hi", 0.0, 8}).has_value());
  EXPECT_EQ(history(), (std::vector<chat::ChatTurn>{{"user", "hi"}, {"assistant", "drafted"}}));
}

// Covers the ways a turn ends in an error. The second case lacks both the node and the profile and
// expects the hosting text, which pins down that hosting is looked at first.
TEST_F(ChatDispatch, RefusalsAndLocalFailuresLeaveTheHistoryAsItWas) {
  const std::vector<chat::ChatTurn> before{{"user", "earlier"}, {"assistant", "reply"}};
  struct Case {
    const char* name;
    bool hosting;
    bool selected;
    std::string local_error;
    std::string want;
  };
  const Case cases[] = {
      {"no running node", false, true, "", "hosting is off"},
      {"no running node and no profile", false, false, "", "hosting is off"},
      {"no selected profile", true, false, "", "no profile selected"},
      {"the local road fails", true, true, "connection refused", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_inner([&](Inner& i) {
      i.running_node = c.hosting ? node_record(nullptr, std::string(kSelected)) : nullptr;
      i.profile_id = c.selected ? std::optional<std::string>(kSelected) : std::nullopt;
      i.history = before;
      return 0;
    });
    Fakes fakes;
    // The refused cases leave the default answer in place. Had the dispatcher gone on to the local
    // road, the turn would have succeeded and the test would notice.
    if (!c.local_error.empty()) fakes.local_reply = std::unexpected(c.local_error);
    auto got = turn(fakes, {"hello", std::nullopt, std::nullopt});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(history(), before);
    // There is no answer to judge after an error, so the cross check must not have been asked.
    EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "check"), 0);
  }
}

// With the deep preset and temperature 0.5 an ordinary local reply would carry the temperature
// label. The flag set to true marks this one as a gateway error, so it has to come back exactly as
// the road built it.
TEST_F(ChatDispatch, AGatewayErrorReplyGoesBackWithoutLabelOrCheck) {
  host(nullptr, std::string(kSelected));
  with_inner([](Inner& i) {
    i.execution_preset = ExecutionPreset::deep;
    return 0;
  });
  Fakes fakes;
  ChatReply error;
  error.mode = "local error";
  error.served_by = "local";
  error.error = ChatReplyError{"invalid_request", "bad"};
  // The second member is the gateway error flag; the dispatcher goes by it and not by the error
  // member inside the reply.
  fakes.local_reply = LocalReply{error.to_object(), true};
  auto got = turn(fakes, {"hello", 0.5, std::nullopt});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, error.to_json());
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"local"}));
}

// Turning the setting off must keep the check from being called at all, so neither the call list
// nor the reply may show it.
TEST_F(ChatDispatch, TheCrossCheckRunsOnlyWhenAllowed) {
  host(nullptr, std::string(kSelected));
  with_inner([](Inner& i) {
    i.allow_cross_check = false;
    return 0;
  });
  Fakes fakes;
  auto got = turn(fakes, {"hello", std::nullopt, std::nullopt});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"local"}));
  EXPECT_FALSE(got->as_object().contains("cross_check"));
}

TEST_F(ChatDispatch, ACrossCheckThatDoesNotEndIsCutOffAtItsBound) {
  // The judge is the node's own model behind a gateway that takes the connection and never
  // answers; no hub answers either. Without the bound the turn would wait for the judge's own
  // time-out.
  boost::asio::io_context idle;
  // The system completes connections to a listening socket by itself, so a client gets through
  // although nobody here accepts. As the context is never run either, the request then waits for
  // an answer that does not come.
  boost::asio::ip::tcp::acceptor silent(idle, {boost::asio::ip::make_address("127.0.0.1"), 0});
  host(std::make_shared<IdleExecutor>(), std::string(kOther));
  with_inner([&](Inner& i) {
    // Set on the record that host() has just made. The hosted profile is not the selected one, so
    // the remote roads are skipped and the fake local road gives the answer before the check
    // begins.
    i.running_node->node.gateway_addr = {"127.0.0.1", silent.local_endpoint().port()};
    i.tracker = "https://127.0.0.1:9";
    return 0;
  });
  Fakes fakes;
  auto roads = fakes.roads();
  // The real check replaces the fake one, while the other roads stay fakes. The bound of 2 seconds
  // keeps the test short.
  roads.cross_check = chat::try_cross_check;
  roads.cross_check_bound = std::chrono::seconds(2);
  auto view = chat_state(*state);
  const auto start = std::chrono::steady_clock::now();
  auto got = platform::async::block_on(chat::send_chat(*view, roads, nullptr, {"What is new?", std::nullopt, std::nullopt}))
                 .value();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Collected just for the failure message, to show how far the check got.
  std::string checks;
  for (const auto& l : log_lines())
    if (l.find("chat.crosscheck") != std::string::npos) checks += l + "\n";
  EXPECT_EQ(json::serialize(got->at("cross_check")), R"({"engaged":false,"reason":"timed_out"})") << checks;
  // The answer itself must come through whole: a check that runs out of time may add its verdict
  // but not cost the user the reply.
  EXPECT_EQ(got->at("content"), "local answer");
  EXPECT_EQ(got->at("mode"), "local single");
  // Generous for a loaded machine, and still well short of the judge's own 45 s.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(ChatDispatch, OneTurnReadsTheCatalogueOnceAndLooksUpAFewProfilesAtATime) {
  // Ten other profiles on a real hub whose lookups each take a moment, so lookups asked together
  // are open together.
  testsupport::IoRunner io;
  testbed::hub::HubOptions o;
  o.tls = testsupport::TestCa::server_context(testsupport::TestCa::shared().issue_localhost());
  for (int i = 0; i < 10; ++i)
    o.catalog_profiles.push_back(
        testsupport::local_entry(testsupport::tiny_model(fmt::format("org/tiny-{}", i)).manifest));
  // The delay applies to the peer lookups alone, so the catalogue read stays quick. 300 ms is long
  // enough for lookups that were started together to overlap, which is what the count of open
  // requests needs.
  o.faults.delay = std::chrono::milliseconds(300);
  o.faults.paths = {"/api/v1/peers"};
  auto hub = testbed::hub::HubService::start(io.executor(), std::move(o)).value();
  host(std::make_shared<IdleExecutor>(), std::string(kSelected));
  with_inner([&](Inner& i) {
    i.tracker = hub->base_url();
    return 0;
  });
  // With a lease id the other-profile road scans the catalogue as the cross check does.
  testsupport::write_text(data_dir / "lease.id", "lease-1\n");

  // Nobody serves the other profiles: the other-profile road finds no one, the local road
  // answers and the check finds no remote judge.
  Fakes fakes;
  auto roads = fakes.roads();
  // Both scans are the real ones here, so they use the hub. The lease, same-profile and local
  // roads remain fakes.
  roads.swarm_cross = chat::try_swarm_chat_cross;
  roads.cross_check = chat::try_cross_check;
  auto view = chat_state(*state);
  auto got =
      platform::async::block_on(
          chat::send_chat(*view, roads, nullptr, {"What is new?", std::nullopt, std::nullopt}))
          .value();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->at("content"), "local answer");
  ASSERT_TRUE(got->as_object().contains("cross_check"));
  // The other-profile road and the check are missing from this list because the real functions do
  // not write to it; the hub's counters below speak for them.
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"lease", "swarm", "local"}));

  EXPECT_EQ(hub->path_count("/api/v1/catalog").requests, 1U);
  // Both scans ask for every other profile, a few at a time.
  const auto lookups = hub->path_count("/api/v1/peers");
  // Ten other profiles, looked up once by the other-profile road and once by the check, make 20.
  // The selected profile is not part of the hub's catalogue.
  EXPECT_EQ(lookups.requests, 20U);
  EXPECT_GE(lookups.most_at_once, 1U);
  // Ten lookups started at once would show up here as more than 4.
  EXPECT_LE(lookups.most_at_once, 4U);
}

// The results are compared as floats, the type the roads get: 0.7 arrives as a double and must
// equal 0.7F after narrowing. The upper limit itself is allowed, so 2.0 stays 2.0.
TEST(ChatTemperature, ClampedToZeroToTwo) {
  EXPECT_EQ(turn_temperature(std::nullopt), 0.0F);
  EXPECT_EQ(turn_temperature(5.0), 2.0F);
  EXPECT_EQ(turn_temperature(-1.0), 0.0F);
  EXPECT_EQ(turn_temperature(0.7), 0.7F);
  EXPECT_EQ(turn_temperature(2.0), 2.0F);
}

}  // namespace
}  // namespace corvane_desktop::app
