// The assistant's turn logic as tables of state x input -> state and effects, and the plane built
// from real advisory.json files.
#include "corvane_node/advisory/state.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <functional>

#include "corvane_node/advisory/texts.hpp"
#include "corvane_node/test_support.hpp"

namespace corvane_node::advisory {
namespace {

namespace json = boost::json;
using G = AdvisoryGap;
using Effects = std::vector<AssistantEffect>;

// 2026-12-16 10:00:00 UTC: well inside one day and one hour.
constexpr std::uint64_t kNow = 1797415200000;
// Day and hour numbers are milliseconds since 1970 divided by these constants, so the call
// counters restart when such a number changes and not after a rolling window. kNow is 20803 whole
// days plus 10 whole hours, which puts it exactly on an hour boundary.
constexpr std::uint64_t kHour = 3600000;
constexpr std::uint64_t kDay = 86400000;
// The id of a new conversation is the first 16 characters of its seed, so a turn sent with kSeed
// opens conversation kId. The two constants have to change together.
const std::string kSeed = "0123456789abcdef0123456789abcdef";
const std::string kId = "0123456789abcdef";

// The state is built at kNow, the time say() uses by default, so counters a test sets by hand
// still belong to the current day and hour. Without transport_ready a user turn ends in the
// Disabled gap, as the "no transport" case shows.
AssistantState fresh(AdvisoryConfig c = {}) {
  auto s = AssistantState::from_config(c, kNow);
  s.transport_ready = true;
  return s;
}
// The empty braces are the context entries; a test that needs some fills them in afterwards.
UserTurn say(std::string text, std::uint64_t now = kNow, std::string seed = kSeed) {
  return UserTurn{std::move(text), {}, std::move(seed), now};
}
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
// Doubled braces are fmt's escape for literal ones. The reply goes in without JSON escaping, so
// callers pass text that needs none; hints is raw JSON, which lets a case put an object or a mixed
// array there.
std::string answer(std::string_view id, std::uint32_t turn, std::string_view reply,
                   std::string_view hints = "[]") {
  return fmt::format(
      R"({{"schema":"advisory-assistant/v1","conversation_id":"{}","turn":{},"reply":"{}","hints":{}}})",
      id, turn, reply, hints);
}
// The id and turn given here name the request the result belongs to, apart from the ones written
// inside the body. A mismatch here makes step ignore the result, while a mismatch inside the body
// is a Schema gap.
TransportResult ok(std::string body, std::string id = kId, std::uint32_t turn = 1) {
  return {bytes(body), std::move(id), turn};
}
TransportResult failed(TransportFailure f, std::string id = kId, std::uint32_t turn = 1) {
  return {std::unexpected(std::move(f)), std::move(id), turn};
}

// Searches the list because a ContextDropped effect can stand before the one wanted. The pointer
// goes into the caller's list, so that list has to outlive it; null means there is no such effect,
// which the tests use to assert absence too.
const AssistantEffect::Gap* gap_of(const Effects& fx) {
  for (const auto& e : fx) {
    if (const auto* g = std::get_if<AssistantEffect::Gap>(&e.value)) return g;
  }
  return nullptr;
}
const AssistantEffect::Send* send_of(const Effects& fx) {
  for (const auto& e : fx) {
    if (const auto* s = std::get_if<AssistantEffect::Send>(&e.value)) return s;
  }
  return nullptr;
}
const AssistantEffect::Reply* reply_of(const Effects& fx) {
  for (const auto& e : fx) {
    if (const auto* r = std::get_if<AssistantEffect::Reply>(&e.value)) return r;
  }
  return nullptr;
}

// A state awaiting the answer to turn `turn` of kId.
AssistantState awaiting(AssistantState s = fresh(), std::uint32_t turn = 1) {
  // A later turn needs a conversation already under way. With last_send_ms equal to the time of
  // the coming message no idle time has passed, so the conversation continues and the next number
  // is turns_completed + 1, which is `turn`.
  if (turn > 1) {
    s.conversation_id = kId;
    s.last_send_ms = kNow;
    s.turns_completed = turn - 1;
  }
  // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
  // returns void.
  auto [next, fx] = step(std::move(s), say("hello"));
  EXPECT_TRUE(send_of(fx)) << "no send for the set-up turn";
  return next;
}

// Each row starts from a fresh state, changes it through `before`, takes one step and expects
// either a gap or a send. A gap must leave counters, phase and conversation id as they were; a
// send must raise both counters by one and open a phase.
TEST(AssistantStep, AUserTurnIsRefusedSentOrCountedByTheCapsAndTheConversationRules) {
  struct Case {
    std::string_view name;
    // An empty function leaves the fresh state as it is.
    std::function<void(AssistantState&)> before;
    UserTurn input;
    std::optional<G> gap;               // none: a Send
    // Empty when the turn was refused before it had a conversation, as with a disabled assistant
    // or an unusable seed. Refusals that come after the id was taken from the seed carry that id.
    std::optional<std::string> gap_id;  // the gap's conversation id
    std::uint32_t sent_turn = 1;        // the turn number a send carries
  };
  const std::string other = "fedcba9876543210";
  // The returned function copies its values, since `done` and `last` are gone once this call
  // returns. With `last` at kNow - 900000 the idle limit is just reached and a new conversation
  // opens; with kNow + 5 a plain unsigned subtraction would wrap to a huge idle time, yet the
  // conversation must go on with turn 3.
  auto in_conversation = [&](std::uint32_t done, std::uint64_t last = kNow) {
    return [=](AssistantState& s) {
      s.conversation_id = other;
      s.turns_completed = done;
      s.last_send_ms = last;
    };
  };
  // Where two rules apply, the rows also fix their order: the day cap wins over the hour cap, and
  // idle time is judged before the turn cap, so 40 completed turns do not block a message that
  // opens a new conversation.
  const Case cases[] = {
      {"disabled", [](AssistantState& s) { s.enabled = false; }, say("hi"), G::Disabled, {}},
      {"no transport",
       [](AssistantState& s) { s.transport_ready = false; },
       say("hi"),
       G::Disabled,
       {}},
      {"day cap 0",
       [](AssistantState& s) { s.max_calls_per_day = 0; },
       say("hi"),
       G::CapReached,
       {}},
      {"day cap used",
       [](AssistantState& s) { s.calls_today = 300; },
       say("hi"),
       G::CapReached,
       {}},
      {"hour cap 0",
       [](AssistantState& s) { s.max_calls_per_hour = 0; },
       say("hi"),
       G::RateLimited,
       {}},
      {"hour cap used",
       [](AssistantState& s) { s.calls_this_hour = 60; },
       say("hi"),
       G::RateLimited,
       {}},
      {"both used: the day first, with the conversation",
       [&](AssistantState& s) {
         // Both caps are used up inside an open conversation, so the row shows the order of the
         // checks and that the gap names the conversation.
         in_conversation(1)(s);
         s.calls_today = 300;
         s.calls_this_hour = 60;
       },
       say("hi"), G::CapReached, other},
      {"hour used, a new hour counts again",
       [](AssistantState& s) { s.calls_this_hour = 60; },
       say("hi", kNow + kHour),
       std::nullopt,
       {}},
      {"day used, a new day counts again",
       [](AssistantState& s) {
         // A new day is a new hour as well, so both counters have to restart; were the hour count
         // kept at 60, this turn would be rate limited.
         s.calls_today = 300;
         s.calls_this_hour = 60;
       },
       say("hi", kNow + kDay),
       std::nullopt,
       {}},
      {"turn cap reached keeps the conversation", in_conversation(40), say("hi"), G::CapReached,
       other},
      {"turn cap 0 refuses a continued conversation",
       [&](AssistantState& s) {
         // An open conversation with no completed turn already meets a cap of 0, since 0 turns
         // done is not below 0. The next row has no open conversation, and there the cap is not
         // applied to the first message.
         in_conversation(0)(s);
         s.max_turns_per_conversation = 0;
       },
       say("hi"), G::CapReached, other},
      {"turn cap 0 sends the first message of a conversation",
       [](AssistantState& s) { s.max_turns_per_conversation = 0; },
       say("hi"),
       std::nullopt,
       {}},
      {"a continued conversation sends the next turn",
       in_conversation(3),
       say("hi"),
       std::nullopt,
       {},
       4},
      {"idle time opens a new conversation",
       in_conversation(40, kNow - 900000),
       say("hi"),
       std::nullopt,
       {}},
      {"idle reset 0 opens a new one every time",
       [&](AssistantState& s) {
         // No time has passed since the last send, and with a limit of 0 that is already enough,
         // so turn 1 is sent instead of turn 4.
         in_conversation(3)(s);
         s.idle_reset_ms = 0;
       },
       say("hi"),
       std::nullopt,
       {}},
      {"a clock behind the last send is no idle time",
       in_conversation(2, kNow + 5),
       say("hi"),
       std::nullopt,
       {},
       3},
      {"seed too short", nullptr, say("hi", kNow, "0123456789abcde"), G::EmptyAfterRedaction, {}},
      {"seed not hex",
       nullptr,
       say("hi", kNow, "0123456789abcdeg0000"),
       G::EmptyAfterRedaction,
       {}},
      // Taken as the id, but the body's rescan wants lower-case: nothing is sent.
      {"upper-case seed", nullptr, say("hi", kNow, "0123456789ABCDEF"), G::EmptyAfterRedaction,
       "0123456789ABCDEF"},
      {"only white space", nullptr, say(" \t\n\u3000 "), G::EmptyAfterRedaction, kId},
      {"empty", nullptr, say(""), G::EmptyAfterRedaction, kId},
      // A control byte is written \u0001, and its hex digits then join the 28 after it into a
      // run the scrub masks: the body as written would not leave unchanged.
      {"the rescan refuses what the written body turns into", nullptr,
       say("see \x01" + std::string(28, 'a')), G::EmptyAfterRedaction, kId},
      {"too large even without history", [](AssistantState& s) { s.max_request_bytes = 60; },
       say("hi"), G::RequestOversized, kId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantState s = fresh();
    if (c.before) c.before(s);
    // Kept for the comparisons below, which are relative to the state after `before` ran and not
    // to a fresh one.
    const AssistantState before = s;
    auto [next, fx] = step(s, c.input);
    const auto* gap = gap_of(fx);
    const auto* send = send_of(fx);
    if (c.gap) {
      ASSERT_TRUE(gap);
      EXPECT_EQ(gap->reason, *c.gap);
      EXPECT_EQ(gap->conversation_id, c.gap_id);
      EXPECT_FALSE(send);
      EXPECT_EQ(next.calls_today, before.calls_today);  // nothing was counted
      EXPECT_EQ(next.calls_this_hour, before.calls_this_hour);
      EXPECT_FALSE(next.phase);
      // The gap may name an id taken from the seed, but the state does not adopt it. For the
      // "empty" row the gap says kId while the state still has no conversation.
      EXPECT_EQ(next.conversation_id, before.conversation_id);
      continue;
    }
    ASSERT_TRUE(send);
    EXPECT_FALSE(gap);
    ASSERT_TRUE(next.phase);
    EXPECT_EQ(next.phase->turn, c.sent_turn);
    EXPECT_EQ(next.phase->conversation_id, *next.conversation_id);
    // Sending does not complete a turn; only an accepted answer does. A new conversation starts
    // over: the idle-time row goes in with 40 completed turns and comes out with 0 and turn 1
    // pending.
    EXPECT_EQ(next.turns_completed, c.sent_turn - 1);
    EXPECT_EQ(next.last_send_ms, c.input.now_ms);
    // The expected count is 0 or the old count, plus this call. With 300 calls today and a message
    // one day later the result is 1; an hour later on the same day only the hour count restarts.
    const bool new_day = c.input.now_ms / kDay != before.day_index;
    const bool new_hour = c.input.now_ms / kHour != before.hour_index;
    EXPECT_EQ(next.calls_today, (new_day ? 0 : before.calls_today) + 1);
    EXPECT_EQ(next.calls_this_hour, (new_hour ? 0 : before.calls_this_hour) + 1);
    // The id and turn in the body have to match the phase, because the answer is accepted only if
    // it echoes them.
    const auto body = json::parse(send->body).as_object();
    EXPECT_EQ(body.at("turn").at("turn"), c.sent_turn);
    EXPECT_EQ(body.at("turn").at("conversation_id"), json::value(*next.conversation_id));
  }
}

// Compares the body byte for byte, so the order of members counts: they come out sorted by key on
// every level, and hosting.on stands before hw.logical_cpus although it was given second.
TEST(AssistantStep, TheSendCarriesTheExactBodyAndTheRequestLimits) {
  AdvisoryConfig c;
  c.max_completion_tokens = 77;
  c.request_timeout_ms = 1234;
  auto s = fresh(c);
  // Each stored pair turns into two messages, the user's text first and then the assistant's,
  // oldest pair first.
  s.history = {{"first", "one"}, {"second", "two"}};
  UserTurn in = say("what fits?");
  // Two keys are known to the vocabulary and the third is not. The unknown one is left out of the
  // body and counted, and the turn is still sent.
  in.context = {{"hw.logical_cpus", ContextValue::integer(8)},
                {"hosting.on", ContextValue::boolean(false)},
                {"no.such.key", ContextValue::integer(1)}};
  auto [next, fx] = step(s, in);
  // The notice of dropped context comes before the send. With nothing dropped there is only the
  // send, as the next test expects.
  ASSERT_EQ(fx.size(), 2u);
  EXPECT_EQ(std::get<AssistantEffect::ContextDropped>(fx[0].value).count, 1u);
  const auto& send = std::get<AssistantEffect::Send>(fx[1].value);
  EXPECT_EQ(send.body,
            R"({"context":{"hosting.on":false,"hw.logical_cpus":8},"history":[)"
            R"({"content":"first","role":"user"},{"content":"one","role":"assistant"},)"
            R"({"content":"second","role":"user"},{"content":"two","role":"assistant"}],)"
            R"("turn":{"conversation_id":"0123456789abcdef","text":"what fits?","turn":1}})");
  EXPECT_EQ(send.timeout_ms, 1234u);
  EXPECT_EQ(send.max_response_bytes, 65536u);
  EXPECT_EQ(send.max_completion_tokens, 77u);
  EXPECT_EQ(send.system_prompt, texts::kSystemPrompt);
  // The comparison above uses the same constant on both sides and would pass after an edit to the
  // prompt. The byte count catches an edit that changes its length.
  EXPECT_EQ(send.system_prompt.size(), 1179u);
  ASSERT_TRUE(next.phase);
  // The phase keeps the user's text because the history entry is written only when the answer
  // arrives.
  EXPECT_EQ(next.phase->user_text, "what fits?");
}

// A plane on a hosted cloud profile does not tell the model it runs on the user's machine: the
// one sentence on where it runs names the provider's API; the rest is the built-in prompt.
TEST(AssistantStep, ACloudPlanesPromptSaysWhereTheModelRuns) {
  auto s = fresh();
  s.cloud = true;
  auto [next, fx] = step(s, say("does this leave my machine?"));
  ASSERT_EQ(fx.size(), 1u);
  const auto& prompt = std::get<AssistantEffect::Send>(fx[0].value).system_prompt;
  EXPECT_EQ(prompt.find(texts::kPromptOwnMachine), std::string::npos) << prompt;
  const std::string local(texts::kSystemPrompt);
  const auto at = local.find(texts::kPromptOwnMachine);
  // kPromptOwnMachine must stay an exact substring of kSystemPrompt. If only one of the two is
  // edited, the search gives npos and the arithmetic below means nothing, so the test stops here.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(prompt, local.substr(0, at) + std::string(texts::kPromptCloud) +
                        local.substr(at + texts::kPromptOwnMachine.size()));
  EXPECT_EQ(system_prompt(false), local);
  EXPECT_EQ(system_prompt(true), prompt);
}

// Two steps on one message: the token is replaced by its marker, and the stored history is left
// out because the body with it would pass the limit.
TEST(AssistantStep, SecretsAreScrubbedAndTheHistoryGoesWhenTheBodyIsTooLarge) {
  const std::string token = "Bearer abcdefghijklmnop";
  auto s = fresh();
  // 400 characters of history are enough to exceed a limit set to the length of the body without
  // any.
  s.history = {{std::string(400, 'x'), "long ago"}};
  UserTurn in = say("my key is " + token + " ok");
  const std::string without_history =
      R"({"context":{},"history":[],"turn":{"conversation_id":"0123456789abcdef","text":"my key is [REDACTED:BEARER] ok","turn":1}})";
  s.max_request_bytes = without_history.size();  // exactly the cap passes
  auto [next, fx] = step(s, in);
  const auto* send = send_of(fx);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->body, without_history);
  ASSERT_TRUE(next.phase);
  // The phase holds the scrubbed text as well. It later goes into the history and from there into
  // following requests, so the raw token would otherwise leave with a later turn.
  EXPECT_EQ(next.phase->user_text, "my key is [REDACTED:BEARER] ok");
  EXPECT_EQ(send->body.find("abcdefghijklmnop"), std::string::npos);
}

// Each row answers the same pending turn, number 1 of kId with the text "hello". Whatever the
// result, the phase ends; only an accepted answer adds to the history and to the completed turns.
TEST(AssistantStep, AnAnswerIsAcceptedOrEndsInTheGapOfItsFault) {
  const std::string hint =
      R"({"type":"digest","target":"fleet","confidence":"low","rationale":"r"})";
  // Well formed, but hints of this type are discarded and counted, so they cannot make up for a
  // blank reply.
  const std::string tuning = R"({"type":"tuning_hint","target":"fleet","confidence":"low"})";
  // The target has to be lower-case "fleet" here; the upper-case spelling gets the hint discarded.
  const std::string bad_hint = R"({"type":"digest","target":"FLEET","confidence":"low"})";
  // White space after a JSON value is allowed, so padding changes the size and not the meaning. At
  // 65536 bytes the answer passes, and one more space makes it ResponseOversized.
  std::string padded = answer(kId, 1, "fits");
  padded.append(65536 - padded.size(), ' ');
  struct Case {
    std::string_view name;
    TransportResult input;
    std::optional<G> gap;  // none: a Reply
    std::string reply = {};
    std::size_t hints = 0;
    // Hints dropped one at a time. In the row "hints judged one by one" the array holds five: the
    // tuning hint, the bad target and the number 7 go, which gives 3 discarded, and the two equal
    // good ones both stay. A `hints` member that is no array counts as 0.
    std::uint64_t discarded = 0;
  };
  const Case cases[] = {
      {"a plain reply", ok(answer(kId, 1, "use the 4-bit model")), {}, "use the 4-bit model"},
      {"untrimmed text kept", ok(answer(kId, 1, "  spaced  ")), {}, "  spaced  "},
      {"exactly 64 KiB", ok(padded), {}, "fits"},
      {"one byte more", ok(padded + " "), G::ResponseOversized},
      {"time-out", failed(TransportFailure::make<TransportFailure::Kind::Timeout>()), G::Timeout},
      {"status",
       failed(TransportFailure::make<TransportFailure::Kind::HttpStatus>(std::uint16_t{503})),
       G::HttpError},
      {"other failure",
       failed(TransportFailure::make<TransportFailure::Kind::Other>("connection refused")),
       G::HttpError},
      {"oversized", failed(TransportFailure::make<TransportFailure::Kind::Oversized>()),
       G::ResponseOversized},
      {"not JSON", ok("I think you should"), G::Schema},
      {"two values", ok(answer(kId, 1, "a") + answer(kId, 1, "b")), G::Schema},
      {"an array", ok("[1]"), G::Schema},
      {"wrong schema",
       ok(R"({"schema":"advisory-assistant/v2","conversation_id":"0123456789abcdef","turn":1,"reply":"x"})"),
       G::Schema},
      {"other conversation", ok(answer("fedcba9876543210", 1, "x")), G::Schema},
      {"other turn", ok(answer(kId, 2, "x")), G::Schema},
      {"turn as text",
       ok(R"({"schema":"advisory-assistant/v1","conversation_id":"0123456789abcdef","turn":"1","reply":"x"})"),
       G::Schema},
      {"turn as 1.0",
       ok(R"({"schema":"advisory-assistant/v1","conversation_id":"0123456789abcdef","turn":1.0,"reply":"x"})"),
       G::Schema},
      {"turn missing",
       ok(R"({"schema":"advisory-assistant/v1","conversation_id":"0123456789abcdef","reply":"x"})"),
       G::Schema},
      {"empty reply, no hints", ok(answer(kId, 1, "")), G::Schema},
      {"blank reply, only tuning hints", ok(answer(kId, 1, " ", "[" + tuning + "," + tuning + "]")),
       G::Schema},
      {"no reply text but a hint",
       ok(R"({"schema":"advisory-assistant/v1","conversation_id":"0123456789abcdef","turn":1,"reply":5,"hints":[)" +
          hint + "]}"),
       {},
       "",
       1},
      {"hints judged one by one",
       ok(answer(kId, 1, "x", "[" + hint + "," + tuning + "," + bad_hint + ",7," + hint + "]")),
       {},
       "x",
       2,
       3},
      {"hints of another type count nothing", ok(answer(kId, 1, "x", R"({"a":1})")), {}, "x"},
      {"other members ignored",
       ok(R"({"extra":[1],"schema":"advisory-assistant/v1","conversation_id":"0123456789abcdef","turn":1,"reply":"ok"})"),
       {},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = awaiting();
    auto [next, fx] = step(s, c.input);
    ASSERT_EQ(fx.size(), 1u);
    EXPECT_FALSE(next.phase);
    if (c.gap) {
      const auto* gap = gap_of(fx);
      ASSERT_TRUE(gap);
      EXPECT_EQ(gap->reason, *c.gap);
      EXPECT_EQ(gap->conversation_id, kId);
      EXPECT_TRUE(next.history.empty());
      // The turn was not completed, so the next message uses the same number again.
      EXPECT_EQ(next.turns_completed, 0u);
      // Only a time-out is remembered, since its answer may still arrive later; the other faults
      // mean that the exchange is over.
      EXPECT_EQ(next.timed_out.size(), *c.gap == G::Timeout ? 1u : 0u);
      continue;
    }
    const auto* reply = reply_of(fx);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply, c.reply);
    EXPECT_EQ(reply->hints.size(), c.hints);
    EXPECT_EQ(reply->hints_discarded, c.discarded);
    EXPECT_EQ(reply->turn, 1u);
    EXPECT_EQ(reply->conversation_id, kId);
    EXPECT_EQ(next.turns_completed, 1u);
    ASSERT_EQ(next.history.size(), 1u);
    // The entry pairs the text kept in the phase with the reply. When only a hint was usable the
    // reply is an empty string, and that is stored too.
    EXPECT_EQ(next.history[0], (HistoryTurn{"hello", c.reply}));
  }
}

// A result counts only if a phase is open and both the conversation id and the turn match it.
// Otherwise there is no effect, and the whole state stays equal, with a pending phase still open.
TEST(AssistantStep, AnAnswerForNoPendingRequestChangesNothing) {
  const auto pending = awaiting();
  const std::pair<std::string_view, std::pair<AssistantState, TransportResult>> cases[] = {
      {"idle", {fresh(), ok(answer(kId, 1, "x"))}},
      {"another conversation",
       {pending, ok(answer("fedcba9876543210", 1, "x"), "fedcba9876543210")}},
      {"another turn", {pending, ok(answer(kId, 2, "x"), kId, 2)}},
      {"a late failure",
       {fresh(), failed(TransportFailure::make<TransportFailure::Kind::Timeout>())}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    auto [next, fx] = step(c.first, c.second);
    EXPECT_TRUE(fx.empty());
    EXPECT_EQ(next, c.first);
  }
}

TEST(AssistantStep, ATimedOutTurnIsRememberedForItsLateAnswerAndTheNextMessageRetriesIt) {
  auto s = awaiting();
  auto [t1, fx1] = step(s, failed(TransportFailure::make<TransportFailure::Kind::Timeout>()));
  ASSERT_EQ(t1.timed_out, (std::vector<std::pair<std::string, std::uint32_t>>{{kId, 1}}));
  // The next message goes out in the same conversation with the same turn number.
  auto [t2, fx2] = step(t1, say("again"));
  ASSERT_TRUE(send_of(fx2));
  ASSERT_TRUE(t2.phase);
  EXPECT_EQ(t2.phase->turn, 1u);
  EXPECT_EQ(t2.phase->conversation_id, kId);
  // The late answer of the first attempt is reported once; the phase is left alone.
  auto [t3, fx3] = step(t2, LateReply{kId, 1});
  ASSERT_EQ(fx3.size(), 1u);
  EXPECT_EQ(std::get<AssistantEffect::Gap>(fx3[0].value), (AssistantEffect::Gap{kId, G::Late}));
  EXPECT_TRUE(t3.timed_out.empty());
  // The second attempt has the same id and turn as the late answer, so those two cannot tell the
  // attempts apart. LateReply is an input of its own and must not close the phase.
  EXPECT_EQ(t3.phase, t2.phase);
  // The first report removed the entry, so the same late answer finds nothing and stays silent.
  auto [t4, fx4] = step(t3, LateReply{kId, 1});
  EXPECT_TRUE(fx4.empty());
  EXPECT_EQ(t4, t3);
}

TEST(AssistantStep, TheTimedOutListKeepsOneEntryPerConversationAndTheNewestSixteen) {
  auto s = fresh();
  s.idle_reset_ms = 0;  // every message a new conversation
  // Seventeen time-outs, one more than the list holds. Each seed is exactly 16 lower-case hex
  // digits and so becomes the id itself; the failure has to name the same id or it would be
  // ignored.
  for (int i = 0; i < 17; ++i) {
    auto [sent, fx] = step(s, say("q", kNow, fmt::format("{:016x}", i)));
    ASSERT_TRUE(send_of(fx));
    auto [next, gap] = step(sent, failed(TransportFailure::make<TransportFailure::Kind::Timeout>(),
                                         fmt::format("{:016x}", i)));
    s = next;
  }
  ASSERT_EQ(s.timed_out.size(), 16u);
  // Entry 0 was the oldest and made room for the seventeenth, so the list runs from 1 to 16.
  EXPECT_EQ(s.timed_out.front().first, fmt::format("{:016x}", 1));
  EXPECT_EQ(s.timed_out.back().first, fmt::format("{:016x}", 16));
  // A second time-out in a conversation replaces its entry, at the end.
  s.idle_reset_ms = 900000;
  // Conversation 5 is already in the list with turn 1. Two completed turns make the next one turn
  // 3, which the failure below has to name.
  s.conversation_id = fmt::format("{:016x}", 5);
  s.turns_completed = 2;
  auto [sent, fx] = step(s, say("q"));
  ASSERT_TRUE(send_of(fx));
  auto [after, gap] = step(sent, failed(TransportFailure::make<TransportFailure::Kind::Timeout>(),
                                        fmt::format("{:016x}", 5), 3));
  // Still sixteen: the old entry for conversation 5 was replaced, so no other conversation was
  // pushed out.
  ASSERT_EQ(after.timed_out.size(), 16u);
  EXPECT_EQ(after.timed_out.back(), std::make_pair(fmt::format("{:016x}", 5), std::uint32_t{3}));
  EXPECT_EQ(std::count_if(after.timed_out.begin(), after.timed_out.end(),
                          [](const auto& e) { return e.first == fmt::format("{:016x}", 5); }),
            1);
}

// Runs `n` answered turns from `s`, one second apart from `start`.
AssistantState answered(AssistantState s, int n, std::uint64_t start = kNow) {
  for (int i = 0; i < n; ++i) {
    // `s` is moved from here and gets its value back at the end of the round, so nothing in
    // between may read it.
    auto [sent, fx] = step(std::move(s), say(fmt::format("q{}", i), start + 1000 * i));
    EXPECT_TRUE(send_of(fx));
    // Without a phase there is no id or turn to answer, and reading them from an empty optional
    // would be undefined. The caller's own checks then show the failed run.
    if (!sent.phase) return sent;
    auto [next, r] =
        step(sent, ok(answer(sent.phase->conversation_id, sent.phase->turn, fmt::format("a{}", i)),
                      sent.phase->conversation_id, sent.phase->turn));
    EXPECT_TRUE(reply_of(r));
    s = next;
  }
  return s;
}

TEST(AssistantStep, TurnCapHistoryAndHourlyCountsOverLongerRuns) {
  // 40 answered turns, then the 41st message is refused in the same conversation; after the
  // idle time the next one opens a new conversation with turn 1.
  auto s = answered(fresh(), 40);
  EXPECT_EQ(s.turns_completed, 40u);
  // The history is trimmed to the number of pairs that are sent, so the oldest of the 40 are gone
  // and q39 is the last.
  EXPECT_EQ(s.history.size(), 12u);  // history_turns_sent
  EXPECT_EQ(s.history.back(), (HistoryTurn{"q39", "a39"}));
  auto [capped, fx] = step(s, say("one more", kNow + 40000));
  ASSERT_TRUE(gap_of(fx));
  EXPECT_EQ(*gap_of(fx), (AssistantEffect::Gap{kId, G::CapReached}));
  // The last real send was at kNow + 39000, so exactly 900000 ms have passed. The refused message
  // at kNow + 40000 must not move last_send_ms: with it only 899000 ms would have passed and this
  // turn would be refused again.
  auto [fresh_conv, fx2] = step(capped, say("later", kNow + 39000 + 900000, "aaaaaaaaaaaaaaaa"));
  ASSERT_TRUE(send_of(fx2));
  ASSERT_TRUE(fresh_conv.phase);
  EXPECT_EQ(fresh_conv.phase->turn, 1u);
  EXPECT_EQ(fresh_conv.conversation_id, "aaaaaaaaaaaaaaaa");

  // 60 requests in one hour, then "rate_limited" until the next hour number.
  AdvisoryConfig c;
  // Far above 60, so that the hour cap is met before the turn cap.
  c.max_turns_per_conversation = 1000;
  // Starts on the hour so that 60 turns, one per second, end 59 seconds in. The message at 70
  // seconds is then still in the same hour.
  auto h = answered(fresh(c), 60, kNow - kNow % kHour);
  auto [limited, fx3] = step(h, say("x", kNow - kNow % kHour + 70000));
  ASSERT_TRUE(gap_of(fx3));
  EXPECT_EQ(gap_of(fx3)->reason, G::RateLimited);
  EXPECT_EQ(limited.calls_this_hour, 60u);
  auto [next_hour, fx4] = step(limited, say("x", kNow - kNow % kHour + kHour));
  ASSERT_TRUE(send_of(fx4));
  EXPECT_EQ(next_hour.calls_this_hour, 1u);
  // Only the hour count restarted. The day count goes on from 60, and the refused message was not
  // added.
  EXPECT_EQ(next_hour.calls_today, 61u);

  // No history is kept or sent when none is to be sent.
  AdvisoryConfig none;
  none.history_turns_sent = 0;
  auto z = answered(fresh(none), 3);
  EXPECT_TRUE(z.history.empty());
  auto [zs, fx5] = step(z, say("x", kNow + 5000));
  ASSERT_TRUE(send_of(fx5));
  // The body keeps an empty array and does not leave the member out.
  EXPECT_NE(send_of(fx5)->body.find(R"("history":[])"), std::string::npos);
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// spawn reads it.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A missing file means default settings, while an unreadable one is NoConfig. The "not JSON" row
// has no gateway either and still expects NoConfig, so the file is judged before the gateway. The
// text "false" is refused and not taken as a boolean.
TEST(AssistantPlaneSpawn, AdvisoryJsonAndTheGatewayDecideWhetherAPlaneIsBuilt) {
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 11435);
  const boost::asio::ip::tcp::endpoint lan(boost::asio::ip::make_address("192.168.1.2"), 11435);
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    std::optional<boost::asio::ip::tcp::endpoint> gateway;
    std::optional<G> gap;
  } cases[] = {
      {"no file, no gateway", {}, {}, G::NotHosting},
      {"no file, loopback gateway", {}, loopback, {}},
      {"switched off", R"({"assistant.enabled": false})", loopback, G::Disabled},
      {"unreadable settings", R"({"assistant.enabled": "false"})", loopback, G::NoConfig},
      {"not JSON", "{", {}, G::NoConfig},
      {"a gateway off this machine", "{}", lan, G::NoConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so a file written for one row is not there for the next.
    corvane_node::testing::TempDir dir;
    if (c.file) write_file(dir.path() / "advisory.json", *c.file);
    std::optional<GatewayTarget> target;
    if (c.gateway) target = GatewayTarget{"cvp1:model", *c.gateway};
    auto plane = AssistantPlane::spawn(dir.path(), target);
    if (c.gap) {
      ASSERT_FALSE(plane);
      EXPECT_EQ(plane.error(), *c.gap);
      continue;
    }
    ASSERT_TRUE(plane);
    const auto s = (*plane)->snapshot();
    EXPECT_TRUE(s.transport_ready);
    EXPECT_TRUE(s.enabled);
    // The default day cap, as the row has no file; the cap rows of the first table rely on the
    // same 300.
    EXPECT_EQ(s.max_calls_per_day, 300u);
    EXPECT_EQ(
        (*plane)->transport().describe(),
        R"(LocalGatewayTransport { http: Client, endpoint: "http://127.0.0.1:11435/v1/chat/completions", model: "cvp1:model" })");
  }
}

// The words are spelled out here and not taken from texts::kGapWords, so a reordered table fails
// the test. The enum's values have to run from 0 to 11 in the same order, because both forms of
// gap_word must give the same word.
TEST(AssistantGap, TheTwelveWordsByIndex) {
  const std::vector<std::string_view> want = {
      "disabled",    "not_hosting",           "no_config",
      "cap_reached", "empty_after_redaction", "timeout",
      "http_error",  "response_oversized",    "schema",
      "late",        "rate_limited",          "request_oversized"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(gap_word(i), want[i]);
    EXPECT_EQ(gap_word(static_cast<G>(i)), want[i]);
  }
}

}  // namespace
}  // namespace corvane_node::advisory
