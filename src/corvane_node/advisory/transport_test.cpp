// The assistant's gateway transport and its turn driver against a small local HTTP server that
// answers as told: well, with an error status, a redirect, too much, nonsense or not at all.
#include "corvane_node/advisory/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <mutex>

#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/advisory/state.hpp"
#include "corvane_node/advisory/texts.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/test_support.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "testsupport/corvane_node/advisory/gateway_stand_in.hpp"

namespace corvane_node::advisory {
namespace {

namespace json = boost::json;
using namespace testing;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using platform::async::testing::run;

// The quotes in the body make its escaping visible on the wire, and 321 is the token limit that
// the wire-format test expects to find again.
AdvisoryRequest request(std::uint64_t timeout_ms = 20000, std::uint64_t max = 65536) {
  return AdvisoryRequest{R"({"turn":{}})", timeout_ms, max, std::nullopt, 321};
}
// Gives the failure's text when there is no answer, so it can also be streamed into a failed
// assertion.
std::string text(const SendResult& r) {
  return r ? std::string(r->begin(), r->end()) : r.error().to_string();
}

class Transport : public ::testing::Test {
 protected:
  // The declaration order matters: the gateway is built on io, and the transport needs the
  // gateway's address. Destruction runs the other way round.
  platform::http::testsupport::IoRunner io;
  GatewayStandIn gateway{io};
  std::shared_ptr<LocalGatewayTransport> transport =
      LocalGatewayTransport::create(gateway.address(), "cvp1:hosted").value();

  SendResult send(AdvisoryRequest r) {
    // Transport::send takes the request by reference, so both it and the transport must last
    // through the wait. As parameters of this coroutine they are held in its frame until it
    // finishes.
    return run([](std::shared_ptr<LocalGatewayTransport> t,
                  AdvisoryRequest req) -> boost::asio::awaitable<SendResult> {
      co_return co_await t->send(req);
    }(transport, std::move(r)));
  }
};

TEST(TransportAddress, OnlyLoopbackAddressesAreAccepted) {
  const std::pair<std::string, std::uint16_t> accepted[] = {
      {"127.0.0.1", 11435}, {"127.1.2.3", 11435}, {"::1", 11435}};
  for (const auto& [ip, port] : accepted) {
    auto t = LocalGatewayTransport::create({make_address(ip), port}, "m");
    ASSERT_TRUE(t) << ip;
    // The IPv6 address must appear in brackets, or its colons would run into the port.
    EXPECT_EQ((*t)->endpoint(), ip == "::1" ? "http://[::1]:11435/v1/chat/completions"
                                            : "http://" + ip + ":11435/v1/chat/completions");
  }
  const std::pair<std::string, std::string> refused[] = {
      {"0.0.0.0", "0.0.0.0:11435"},
      {"192.168.1.2", "192.168.1.2:11435"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:11435"},
      {"fe80::1", "[fe80::1]:11435"},
  };
  for (const auto& [ip, shown] : refused) {
    auto t = LocalGatewayTransport::create({make_address(ip), 11435}, "m");
    ASSERT_FALSE(t) << ip;
    EXPECT_EQ(t.error().to_string(),
              "the assistant backing is the LOCAL gateway; refusing non-loopback " + shown);
  }
}

TEST_F(Transport, TheRequestIsOneNonStreamedChatWithTheSystemPromptFirst) {
  // The envelope wraps the text as a chat-completions answer; only the inner text should come
  // back.
  gateway.answer(status(200, envelope("hello there")));
  const auto r = send(request());
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(text(r), "hello there");
  const auto seen = gateway.requests();
  // Checked before seen[0] is read, since an empty list would make that access invalid.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  const std::string want =
      R"({"max_tokens":321,"messages":[{"content":)" +
      json::serialize(json::value(texts::kSystemPrompt)) +
      R"(,"role":"system"},{"content":"{\"turn\":{}}","role":"user"}],"model":"cvp1:hosted","stream":false})";
  // Compared as text and not as parsed JSON, so member order, escaping and the absence of extra
  // members are all checked. The system prompt is serialized by the same library on both sides, so
  // its escapes agree.
  EXPECT_EQ(seen[0].body, want);
}

TEST_F(Transport, EachWayAnExchangeCanFailIsOneFailure) {
  // Trailing spaces are valid after a JSON value, so the envelope can be padded to exactly 1000
  // bytes and still parse. It must not be longer than that to begin with, because the subtraction
  // is unsigned.
  std::string exact = envelope("fits");
  exact.append(1000 - exact.size(), ' ');
  struct Case {
    std::string_view name;
    Answer answer;
    std::uint64_t max = 65536;
    std::string want;  // the content, or the failure's text
    // No kind means the case must succeed and want is the answer text. With a kind, want is the
    // expected detail, and an empty want leaves the detail unchecked.
    std::optional<TransportFailure::Kind> kind = std::nullopt;
    std::uint16_t status = 0;
  };
  // The cap is inclusive: 1000 bytes against a cap of 1000 pass, while 1001 are refused. The
  // envelope cases all arrive with status 200, so their failures come from content_of and not from
  // the status check.
  const Case cases[] = {
      {"exactly the cap", status(200, exact), 1000, "fits"},
      {"one byte over, declared", status(200, exact + " "), 1000, "",
       TransportFailure::Kind::Oversized},
      {"exactly the cap, read to the end", unsized(exact), 1000, "fits"},
      {"over the cap, read to the end", unsized(std::string(70000, ' ')), 65536, "",
       TransportFailure::Kind::Oversized},
      {"service unavailable", status(503, R"({"error":{"code":"busy"}})"), 65536, "",
       TransportFailure::Kind::HttpStatus, 503},
      {"a redirect is not followed",
       status(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}), 65536, "",
       TransportFailure::Kind::HttpStatus, 302},
      {"no choices", status(200, R"({"choices":[]})"), 65536, "gateway envelope: no content",
       TransportFailure::Kind::Other},
      {"content not text", status(200, R"({"choices":[{"message":{"content":5}}]})"), 65536,
       "gateway envelope: no content", TransportFailure::Kind::Other},
      {"no message", status(200, R"({"choices":[{"text":"x"}]})"), 65536,
       "gateway envelope: no content", TransportFailure::Kind::Other},
      {"later choices ignored",
       status(200, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})"),
       65536, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.answer(c.answer);
    const auto r = send(request(20000, c.max));
    if (!c.kind) {
      ASSERT_TRUE(r) << text(r);
      EXPECT_EQ(text(r), c.want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    if (c.kind == TransportFailure::Kind::HttpStatus) {
      // The status is kept as the cause of the error; the fallback of 0 matches no case here, so a
      // missing cause fails the comparison.
      EXPECT_EQ(r.error().cause_or(std::uint16_t{0}), c.status);
    }
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().detail(), c.want);
    }
  }
  // The gateway's list grows over the whole loop, so one request per case also shows that the 302
  // led to no second one.
  EXPECT_EQ(gateway.requests().size(), std::size(cases));  // nothing retried, no redirect followed

  gateway.answer(status(200, "not json"));
  const auto nonsense = send(request());
  ASSERT_FALSE(nonsense);
  EXPECT_EQ(nonsense.error().kind(), TransportFailure::Kind::Other);
  // A parse failure and a missing content share this prefix. The text after it comes from the JSON
  // parser here, which is why the exact no-content message is ruled out below.
  EXPECT_TRUE(nonsense.error().detail().starts_with("gateway envelope: "))
      << nonsense.error().detail();
  EXPECT_NE(nonsense.error().detail(), "gateway envelope: no content");
}

TEST_F(Transport, AGatewayThatNeverAnswersOrStopsMidBodyTimesOut) {
  for (auto answer : {stall_before_head(), stall_in_body()}) {
    gateway.answer(answer);
    // One 300 ms deadline covers both cases: the first runs out while send waits for the response
    // head, the second while it waits for a chunk of the body.
    const auto r = send(request(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportFailure::Kind::Timeout);
  }
  // With the gateway stopped, the exchange fails long before the default 20 seconds, so it must be
  // reported as Other and not as a time-out.
  gateway.stop();
  const auto refused = send(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportFailure::Kind::Other);
}

// ---- whole turns through the plane and this transport

class Turns : public Transport {
 protected:
  corvane_node::testing::TempDir dir;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> sink;
  std::shared_ptr<AssistantPlane> plane;

  void SetUp() override {
    std::tie(telemetry, sink) = corvane_telemetry::Telemetry::memory();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the settings are complete on disk before the plane is spawned from this directory.
    std::ofstream(dir.path() / "advisory.json") << R"({"assistant.request_timeout_ms": 3000})";
    plane =
        AssistantPlane::spawn(dir.path(), GatewayTarget{"cvp1:hosted", gateway.address()}).value();
  }
  std::optional<TurnOutcome> turn(std::string message) {
    // The plane and the telemetry are passed as shared pointers so that the coroutine keeps them
    // alive while run_turn works with a reference to the telemetry.
    return run([](std::shared_ptr<AssistantPlane> p,
                  std::shared_ptr<corvane_telemetry::Telemetry> t,
                  std::string m) -> boost::asio::awaitable<std::optional<TurnOutcome>> {
      co_return co_await p->run_turn(*t, std::move(m), {});
    }(plane, telemetry, std::move(message)));
  }
  // Keeps only the assistant's events, in the order they were written. A line that is not a JSON
  // object, or has no event member, throws and fails the test.
  std::vector<json::object> events() const {
    std::vector<json::object> out;
    for (const auto& line : sink->lines()) {
      auto o = json::parse(line).as_object();
      if (o.at("event").as_string().starts_with("assistant.")) out.push_back(std::move(o));
    }
    return out;
  }
};

TEST_F(Turns, AnsweredTurnsContinueTheConversationWithTheirHistory) {
  gateway.answer(obedient());
  const auto first = turn("which model fits?");
  ASSERT_TRUE(first);
  const auto* r1 = std::get_if<TurnOutcome::Reply>(&first->value);
  ASSERT_TRUE(r1);
  // The reply reports how much history came with the request. It is 0 for a new conversation and 2
  // after one completed turn, while the turn number rises only by one.
  EXPECT_EQ(r1->reply, "history 0");
  EXPECT_EQ(r1->turn, 1u);
  EXPECT_EQ(r1->hints.size(), 1u);
  EXPECT_EQ(r1->hints_discarded, 1u);
  // The conversation id is 16 lower-case hexadecimal digits.
  EXPECT_EQ(r1->conversation_id.size(), 16u);
  EXPECT_EQ(r1->conversation_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto second = turn("and then?");
  ASSERT_TRUE(second);
  const auto* r2 = std::get_if<TurnOutcome::Reply>(&second->value);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->reply, "history 2");
  EXPECT_EQ(r2->turn, 2u);
  EXPECT_EQ(r2->conversation_id, r1->conversation_id);

  // After a reset the conversation and history are gone; the counts are not.
  plane->reset();
  const auto third = turn("again");
  ASSERT_TRUE(third);
  const auto* r3 = std::get_if<TurnOutcome::Reply>(&third->value);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->reply, "history 0");
  EXPECT_EQ(r3->turn, 1u);
  EXPECT_NE(r3->conversation_id, r1->conversation_id);
  EXPECT_EQ(plane->snapshot().calls_today, 3u);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // Comparison starts at the event member, so whatever the line holds before it is ignored. From
  // there to the closing brace the text must match exactly, including the counts written as
  // strings; the doubled brace in the format stands for one.
  EXPECT_EQ(
      json::serialize(ev[0]).substr(json::serialize(ev[0]).find("\"event\"")),
      fmt::format(
          R"("event":"assistant.turn.sent","conversation_id":"{}","turn":"1","hints":"1","hints_discarded":"1"}})",
          r1->conversation_id));
}

// One panel turn on a context this test drives itself.
boost::asio::awaitable<void> panel_turn(const Plane* plane, const corvane_telemetry::Telemetry* t,
                                        std::string message, std::optional<PanelOutcome>* out) {
  // A named local lives in the coroutine frame until run has finished. The plane, telemetry and
  // out pointers are not owned, so the caller must keep what they point to alive until the outcome
  // is set.
  const PlaneFacts facts;
  *out = co_await plane->run(*t, std::move(message), facts);
}

TEST_F(Turns, OverlappingPanelTurnsOnOnePlaneRunOneAfterTheOther) {
  // The signal belongs to the gateway's executor, while both turns run on ctx. The gateway holds
  // its answer until the signal is set, which keeps the first turn pending while the second
  // starts.
  platform::http::testsupport::Signal release(io.executor());
  gateway.answer(after(release, obedient()));
  const Plane desk(plane);
  boost::asio::io_context ctx;
  std::optional<PanelOutcome> first;
  std::optional<PanelOutcome> second;
  // Spawning only queues the turns: nothing runs until drive runs ctx, and the results come back
  // through the two optionals.
  boost::asio::co_spawn(ctx, panel_turn(&desk, telemetry.get(), "one", &first),
                        boost::asio::detached);
  boost::asio::co_spawn(ctx, panel_turn(&desk, telemetry.get(), "two", &second),
                        boost::asio::detached);
  // Runs the context until `done`; both turns start before the first request can be read.
  auto drive = [&](auto done) {
    // Turns a hang into a failed assertion after two minutes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // A context that has run out of work stays stopped, and run_one_for would then return at
      // once without running later handlers.
      if (ctx.stopped()) ctx.restart();
      // The wait is short because done can become true without any handler running on ctx, as when
      // the gateway records a request.
      ctx.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  // The order is essential: a request must have arrived before the answer is released, otherwise
  // the first turn could finish before the two overlap.
  ASSERT_TRUE(drive([&] { return !gateway.requests().empty(); }));
  release.set();
  ASSERT_TRUE(drive([&] { return first.has_value() && second.has_value(); }));
  const auto* r1 = std::get_if<PanelOutcome::Reply>(&first->value);
  const auto* r2 = std::get_if<PanelOutcome::Reply>(&second->value);
  // The streamed part is evaluated only when the assertion fails, so std::get does not throw for a
  // turn that was answered.
  ASSERT_TRUE(r1) << std::get<PanelOutcome::Gap>(first->value).gap;
  ASSERT_TRUE(r2) << std::get<PanelOutcome::Gap>(second->value).gap;
  EXPECT_EQ(r1->turn, 1u);
  EXPECT_EQ(r1->reply, "history 0");
  // The second turn met the state the first one left.
  EXPECT_EQ(r2->turn, 2u);
  EXPECT_EQ(r2->reply, "history 2");
  EXPECT_EQ(r2->conversation_id, r1->conversation_id);
  EXPECT_EQ(gateway.requests().size(), 2u);
}

TEST_F(Turns, TheLargestTimeOutTheSettingsAllowStillWaitsForTheAnswer) {
  // This is the largest 64-bit unsigned value. Read as a signed count it would be -1 ms, a
  // deadline already past, and the turn would end in a gap instead of a reply.
  std::ofstream(dir.path() / "advisory.json")
      << R"({"assistant.request_timeout_ms": 18446744073709551615})";
  // The plane from SetUp was spawned with the 3000 ms setting, so a new one takes its place after
  // the file is rewritten.
  plane =
      AssistantPlane::spawn(dir.path(), GatewayTarget{"cvp1:hosted", gateway.address()}).value();
  gateway.answer(obedient());
  const auto out = turn("hello");
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<TurnOutcome::Reply>(out->value))
      << gap_word(std::get<TurnOutcome::Gap>(out->value).reason);
}

// Answers a wait cut off by its deadline as the HTTP client does: with the error its cancelled
// read ended with.
class CancelledReadIsAnError final : public AdvisoryTransport {
 public:
  std::string describe() const override { return "CancelledReadIsAnError"; }
  boost::asio::awaitable<SendResult> send(const AdvisoryRequest&) const override {
    // Nothing in the test waits an hour, so the wait ends only when the caller cancels it.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    // as_tuple hands the cancellation back as a value. Without it the wait would throw, and send
    // would not reach the return that reports the error as Other.
    auto [ec] = co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::unexpected(
        TransportFailure::make<TransportFailure::Kind::Other>("read response: " + ec.message()));
  }
};

TEST_F(Turns, ARequestCutOffByItsDeadlineIsATimeOutWhateverErrorItEndedWith) {
  std::ofstream(dir.path() / "advisory.json") << R"({"assistant.request_timeout_ms": 100})";
  // The transport given here is used in place of one made for the gateway, though a target is
  // still required.
  plane = AssistantPlane::spawn(dir.path(), GatewayTarget{"cvp1:hosted", gateway.address()},
                                std::make_shared<CancelledReadIsAnError>())
              .value();
  const auto out = turn("help");
  ASSERT_TRUE(out);
  const auto* gap = std::get_if<TurnOutcome::Gap>(&out->value);
  ASSERT_TRUE(gap);
  // The transport itself reported Other, so the reason must come from the plane's own deadline of
  // 100 ms. The request must also be remembered as timed out.
  EXPECT_EQ(gap->reason, AdvisoryGap::Timeout) << gap_word(gap->reason);
  EXPECT_EQ(plane->snapshot().timed_out.size(), 1u);
}

TEST_F(Turns, FailuresOfTheExchangeEndTheTurnInTheirGap) {
  // The first three cases fail in the exchange. In the last one the transport succeeds, but the
  // text is no reply object, so the plane ends the turn with Schema. The first case lasts as long
  // as the 3000 ms limit from SetUp.
  struct Case {
    std::string_view name;
    Answer answer;
    AdvisoryGap gap;
  } cases[] = {
      {"no answer in time", stall_before_head(), AdvisoryGap::Timeout},
      {"server error", status(500, "{}"), AdvisoryGap::HttpError},
      {"too long", unsized(std::string(70000, ' ')), AdvisoryGap::ResponseOversized},
      {"not the reply object", status(200, envelope("Sure! Use the 7B model.")),
       AdvisoryGap::Schema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.answer(c.answer);
    // Counted before each turn, so the check below proves that a failed turn writes exactly one
    // telemetry line of any kind.
    const auto before = sink->lines().size();
    const auto out = turn("help");
    ASSERT_TRUE(out);
    const auto* gap = std::get_if<TurnOutcome::Gap>(&out->value);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->reason, c.gap);
    // Even a turn without an answer belongs to a conversation, and its telemetry line must carry
    // the same id.
    ASSERT_TRUE(gap->conversation_id);
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), before + 1);
    const auto line = json::parse(lines.back()).as_object();
    EXPECT_EQ(line.at("event"), "assistant.turn.gap");
    EXPECT_EQ(line.at("level"), "warn");
    EXPECT_EQ(line.at("reason"), json::value(gap_word(c.gap))) << lines.back();
    EXPECT_EQ(line.at("conversation_id"), json::value(*gap->conversation_id));
    // A failed turn is retried with the same turn number by the next message.
    EXPECT_EQ(plane->snapshot().turns_completed, 0u);
  }
  // The timed-out request is remembered for a late answer.
  const auto s = plane->snapshot();
  // Of the four cases only the first timed out, so the later failures must add nothing to this
  // list.
  ASSERT_EQ(s.timed_out.size(), 1u);
  EXPECT_EQ(s.timed_out[0].second, 1u);
  // Calls are counted whether or not they produced a reply, so four failed turns give 4 here while
  // turns_completed stays at 0.
  EXPECT_EQ(s.calls_today, std::size(cases));
}

}  // namespace
}  // namespace corvane_node::advisory
