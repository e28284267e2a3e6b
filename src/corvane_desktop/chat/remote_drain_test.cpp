// Draining one executor stream for the chat roads, and reporting a remote turn's receipt to the
// hub and the local job accounting.
#include "corvane_desktop/chat/remote_drain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "corvane_desktop/chat/remote_receipt.hpp"
#include "corvane_store/test_support.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "testsupport/corvane_desktop/engine_node.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::chat {
namespace {

namespace gw = corvane_gateway;

// A stream over a fixed list of events that counts how many were read.
class ListStream final : public gw::EventStream {
 public:
  // The events are copied, so the const case table stays intact. The counter is shared because
  // drain_chat takes ownership of the stream, which is gone by the time the test compares the
  // count.
  explicit ListStream(std::vector<gw::ExecutorEvent> events, std::shared_ptr<std::size_t> read)
      : events_(events.begin(), events.end()), read_(std::move(read)) {}
  boost::asio::awaitable<std::optional<gw::ExecutorEvent>> next() override {
    // Running out of events is not counted as a read, so "ends at once" expects 0 and "tokens
    // without done" expects 2.
    if (events_.empty()) co_return std::nullopt;
    ++*read_;
    auto e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }

 private:
  std::deque<gw::ExecutorEvent> events_;
  std::shared_ptr<std::size_t> read_;
};

gw::ExecutorEvent token(std::string t) {
  return gw::TokenEvent{std::move(t), 0};
}
// Only the completion count varies; drain_chat reads no other field of this event.
gw::ExecutorEvent usage(std::uint32_t n) {
  return gw::UsageEvent{3, n, 0, 0};
}
gw::ExecutorEvent done(gw::FinishReason r = gw::FinishReason::Stop) {
  return gw::DoneEvent{r};
}

// Runs drain_chat over fixed event lists and checks four things for each: the result or error
// text, the usage count, the pieces forwarded and how many events were taken from the stream.
TEST(RemoteDrain, EachEndingOfAStream) {
  struct Case {
    std::string name;
    std::vector<gw::ExecutorEvent> events;
    // The error side holds the display text, compared with to_string(), so an error event's code
    // and the fixed incomplete text are checked the same way.
    std::expected<DrainedAnswer, std::string> result;
    std::vector<std::string> forwarded;
    // Counts ignored and closing events too: accepted, "A", "B" and done make 4.
    std::size_t read;
  };
  // In the last row the token and error placed after done would change the forwarded list, the
  // result or the read count of 2 if the loop went on past done.
  const std::vector<Case> cases = {
      {"ends at once", {}, std::unexpected("stream ended without completion"), {}, 0},
      {"two pieces then done",
       {gw::AcceptedEvent{2, 10}, token("A"), token("B"), done()},
       DrainedAnswer{"AB", 0},
       {"A", "B"},
       4},
      {"the last usage counts",
       {usage(5), token("x"), usage(9), done()},
       DrainedAnswer{"x", 9},
       {"x"},
       4},
      {"length ends like stop",
       {token("t"), done(gw::FinishReason::Length)},
       DrainedAnswer{"t", 0},
       {"t"},
       2},
      {"error after three tokens",
       {token("1"), token("2"), token("3"), gw::ErrorEvent{"peer_gone", true, 3, ""}},
       std::unexpected("peer_gone"),
       {"1", "2", "3"},
       4},
      {"tokens without done",
       {token("a"), usage(1)},
       std::unexpected("stream ended without completion"),
       {"a"},
       2},
      {"nothing after done is read",
       {token("a"), done(), token("late"), gw::ErrorEvent{"x", false, {}, ""}},
       DrainedAnswer{"a", 0},
       {"a"},
       2},
  };
  for (const auto& c : cases) {
    auto read = std::make_shared<std::size_t>(0);
    std::vector<std::string> forwarded;
    const DeltaEmitter sink = [&](std::string_view d) { forwarded.emplace_back(d); };
    auto out =
        platform::async::block_on(drain_chat(std::make_unique<ListStream>(c.events, read), sink))
            .value();
    // Fatal on a mismatch, because the branches below read the value or the error of both sides
    // and need them to agree.
    ASSERT_EQ(out.has_value(), c.result.has_value()) << c.name;
    if (out) {
      EXPECT_EQ(out->text, c.result->text) << c.name;
      EXPECT_EQ(out->completion_tokens, c.result->completion_tokens) << c.name;
    } else {
      EXPECT_EQ(out.error().to_string(), c.result.error()) << c.name;
    }
    // Checked for failures as well: pieces sent before an error are not taken back, so "peer_gone"
    // still leaves "1", "2", "3" forwarded.
    EXPECT_EQ(forwarded, c.forwarded) << c.name;
    EXPECT_EQ(*read, c.read) << c.name;
  }
}

// ---- receipts: the hub unreachable (a closed loopback port), the store real

corvane_transport::message::JobReceipt sample_receipt(std::string id) {
  // All fields but the request id are fixed, so two receipts with the same id differ only in what
  // a test changes afterwards.
  corvane_transport::message::JobReceipt r;
  r.request_id = std::move(id);
  r.profile_id = "cvp1:" + std::string(64, 'a');
  r.preset = "unspecified";
  r.mode_id = "single";
  r.cohort_digest = "sha256:" + std::string(64, '0');
  r.peers = {{"12D3KooRequester", "inst-r", "requester"}, {"12D3KooServer", "inst-s", "server"}};
  r.started_at = "2026-12-16T10:00:00Z";
  r.ended_at = "2026-12-16T10:00:02Z";
  r.outcome = "success";
  r.accepted_tokens = 4;
  r.usage_digest = "sha256:" + std::string(64, 'b');
  r.budgets = boost::json::object{};
  r.server_signature = "c2ln";
  r.requester_signature = "c2ln";
  return r;
}

class Receipts : public ::testing::Test {
 protected:
  testsupport::TempDir home{"receipts"};
  testsupport::MemoryLog log;
  std::shared_ptr<const corvane_tracker_api::TrackerClient> unreachable =
      corvane_tracker_api::TrackerClient::create(
          "http://127.0.0.1:9", corvane_identity::installation::InstallationIdentity::generate())
          .value();

  // Blocks until the whole receipt task has ended, so a test can look at the log and the store
  // right after it returns.
  void post(const std::filesystem::path& dir, corvane_transport::message::JobReceipt r) {
    platform::async::block_on(
        post_counted_receipt(dir, "12D3KooProduction", std::move(r), unreachable, log.telemetry))
        .value();
  }
  std::vector<std::string> receipt_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log.sink->lines())
      if (l.find("\"event\":\"chat.receipt\"") != std::string::npos) out.push_back(l);
    return out;
  }
  // Reads the table directly, one line per row with columns joined by "|". The order by request id
  // makes the text comparable as a whole, and the newline count gives the number of rows.
  std::string rows() const {
    auto db = corvane_store::testing::raw_open(home.path() / "state.sqlite");
    std::string out;
    for (const auto& row : corvane_store::testing::raw_rows(
             db,
             "SELECT request_id, peer_id, profile_id, outcome, started_at, ended_at, usage_digest "
             "FROM job_accounting ORDER BY request_id"))
      for (std::size_t i = 0; i < row.size(); ++i)
        out += row[i] + (i + 1 == row.size() ? "\n" : "|");
    return out;
  }
};

// Posts the same request id twice with different outcomes. Each failed post logs its own warning,
// but the store must end with a single row.
TEST_F(Receipts, AFailedPostStillRecordsTheJobOnceByRequestId) {
  auto again = sample_receipt("chat-1");
  again.outcome = "error";
  post(home.path(), sample_receipt("chat-1"));
  post(home.path(), again);
  const auto lines = receipt_lines();
  ASSERT_EQ(lines.size(), 2U);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("\"level\":\"warn\""), std::string::npos) << l;
    // This peer is the one passed to post(); the receipt's own peer list does not contain it, so
    // the line must take it from the argument.
    EXPECT_NE(l.find("\"peer\":\"12D3KooProduction\",\"phase\":\"post\",\"error\":"),
              std::string::npos)
        << l;
  }
  // Comparing the full text proves both points at once: there is no second row, and the outcome is
  // "error", from the later receipt, instead of the first one's "success".
  EXPECT_EQ(rows(), "chat-1|12D3KooProduction|cvp1:" + std::string(64, 'a') +
                        "|error|2026-12-16T10:00:00Z|2026-12-16T10:00:02Z|sha256:" +
                        std::string(64, 'b') + "\n");
}

TEST_F(Receipts, NoStoreEndsTheTaskAfterThePostWithoutALine) {
  // Two levels are missing, so the store cannot open here. The one expected line comes from the
  // failed post, and the last check makes sure the directories were not created on the way.
  post(home.path() / "missing" / "deeper", sample_receipt("chat-2"));
  const auto lines = receipt_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("\"phase\":\"post\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

TEST_F(Receipts, AReceiptWithoutADigestIsNeitherPostedNorRecorded) {
  // JSON has no number for infinity, so the digest over this receipt fails. That step must come
  // before both the post and the record: the single line has phase "digest" and no database file
  // appears.
  auto bad = sample_receipt("chat-3");
  // A budget that has no canonical form.
  bad.budgets = boost::json::object{{"endpoints", std::numeric_limits<double>::infinity()}};
  post(home.path(), bad);
  const auto lines = receipt_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("\"phase\":\"digest\",\"error\":\"receipt"), std::string::npos)
      << lines[0];
  EXPECT_FALSE(std::filesystem::exists(home.path() / "state.sqlite"));
}

// A hub that holds every job result until the test lets them go, counting the posts it holds at
// once: a slow hub, without a clock in the test.
TEST_F(Receipts, ASlowHubGetsAFewPostsAtATimeAndAFullBacklogIsStillRecordedHere) {
  // Shared by the handler and the test, with the mutex guarding the counters: posts held now, the
  // highest number held at once, and all posts that ever arrived.
  struct Held {
    std::mutex m;
    int now = 0;
    int most = 0;
    int seen = 0;
    platform::http::testsupport::Signal open{platform::async::Runtime::shared().executor()};
  };
  auto held = std::make_shared<Held>();
  platform::http::Router router;
  router.route(
      "POST", "/api/v1/events/job-result",
      [held](
          platform::http::ServerRequest) -> boost::asio::awaitable<platform::http::ServerResponse> {
        {
          // The lock ends with this block, before the wait below. Held across the suspension, it
          // would block the other handlers and the test's own reads of the counters.
          std::lock_guard lock(held->m);
          // The increment comes first, so the peak includes this request: a second post arriving
          // while one is held makes it 2.
          held->most = std::max(held->most, ++held->now);
          ++held->seen;
        }
        co_await held->open.wait();
        {
          std::lock_guard lock(held->m);
          --held->now;
        }
        co_return platform::http::ServerResponse::json(
            200, boost::json::object{{"reason", "accepted"}, {"grants", boost::json::array{}}});
      });
  // Port 0 lets the system choose a free port, which the client's address then takes from the
  // server.
  auto server = platform::http::Server::bind(platform::async::Runtime::shared().executor(),
                                             "127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server) << server.error().to_string();
  server->start();
  std::shared_ptr<const corvane_tracker_api::TrackerClient> hub =
      corvane_tracker_api::TrackerClient::create(
          fmt::format("http://127.0.0.1:{}", server->port()),
          corvane_identity::installation::InstallationIdentity::generate())
          .value();

  constexpr int kReceipts = 10;
  platform::async::TaskSet tasks;
  {
    // The queue is destroyed at the end of this block while its posts are still held. The task set
    // outlives it, and the accepted receipts must finish from there.
    ReceiptQueue queue(tasks, {.posts = 2, .backlog = 6});
    for (int i = 0; i < kReceipts; ++i)
      queue.submit(home.path(), "12D3KooProduction", sample_receipt(fmt::format("chat-{:02}", i)),
                   hub, log.telemetry);
    // The two held posts took theirs, or will; six more wait.
    EXPECT_GE(queue.waiting(), 4U);
  }
  // Both posts the queue allows reach the hub, and a while more for any it should not.
  const auto held_now = [&held] {
    std::lock_guard lock(held->m);
    return held->now;
  };
  // The signal is still closed, so posts that arrived cannot leave and the count can only grow
  // until it reaches 2.
  EXPECT_TRUE(platform::async::testing::eventually([&] { return held_now() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Opened only after the pause, so a third post at once would already have raised the peak. Posts
  // that start later must pass the signal too, or the join below would not end.
  held->open.set();
  // Lines and rows are complete only when all tasks have ended, so nothing is counted before this.
  platform::async::block_on(tasks.join_all());

  std::size_t full = 0;
  for (const auto& l : receipt_lines())
    if (l.find("\"phase\":\"backlog\",\"error\":\"6 receipts already wait for the hub; this one "
               "is recorded here and not posted\"") != std::string::npos)
      ++full;
  std::lock_guard lock(held->m);
  EXPECT_LE(held->most, 2);
  // Each receipt is either posted or turned away by the full backlog, so the two counts must add
  // up to 10 with none lost or posted twice.
  EXPECT_EQ(held->seen + static_cast<int>(full), kReceipts);
  // The range covers the timing of the submit loop. If both posts took a receipt early, 2 are in
  // flight and 6 wait, so 10 - 8 = 2 are turned away; if neither had yet, only the 6 fit and 4
  // are.
  EXPECT_GE(full, 2U);
  EXPECT_LE(full, 4U);
  // Every job has its row, posted or not.
  const auto all = rows();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kReceipts) << all;
}

}  // namespace
}  // namespace corvane_desktop::chat
