// Admission, the weighted fair queue, the replay record and the lease check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/serving.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_node::serving {
namespace {

using namespace std::chrono_literals;
using corvane_eligibility::testsupport::TestHub;
using platform::async::testing::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using platform::async::testing::eventually;

TEST(Admission, ImmediateAdmissionLimits) {
  auto a = Admission::create(2, 1);
  auto first = a.admit_session("p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(a.admit_session("p1").error(), "per_peer_session_limit");
  auto second = a.admit_session("p2");
  ASSERT_TRUE(second);
  EXPECT_EQ(a.admit_session("p3").error(), "session_limit");
  { auto gone = std::move(*first); }
  EXPECT_EQ(a.active(), 1U);
  EXPECT_TRUE(a.admit_session("p1"));
}

// A fair admission running as its own task; its result lands in the shared slot.
struct Arrival {
  std::mutex mu;
  std::optional<std::expected<Admitted, std::string_view>> result;
  platform::async::JoinHandle<void> task;

  bool done() {
    std::lock_guard l(mu);
    return result.has_value();
  }
};

std::shared_ptr<Arrival> arrive(const Admission& a, std::string peer, std::uint8_t weight,
                                Duration wait = 120s, std::vector<std::string>* order = nullptr,
                                std::mutex* order_mu = nullptr) {
  auto arrival = std::make_shared<Arrival>();
  arrival->task = platform::async::spawn([a, peer, weight, wait, arrival, order,
                                          order_mu]() -> platform::async::awaitable<void> {
    auto r = co_await a.admit_session_fair(peer, weight, wait);
    if (r && order) {
      std::lock_guard l(*order_mu);
      order->push_back(peer);
    }
    std::lock_guard l(arrival->mu);
    arrival->result.emplace(std::move(r));
  });
  return arrival;
}

TEST(Admission, NinthSessionQueuesAndTakesTheFirstFreedSlot) {
  auto a = Admission::create(8, 2);
  std::vector<SessionGuard> held;
  for (int i = 0; i < 8; ++i) {
    auto r = run(a.admit_session_fair("p" + std::to_string(i), 1, 10s));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->queue_position);
    held.push_back(std::move(r->guard));
  }
  auto ninth = arrive(a, "p9", 1);
  ASSERT_TRUE(eventually([&] { return a.waiting() == 1; }));
  // Immediate admission never passes a queued waiter, even with a slot free.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return ninth->done(); }));
  ASSERT_TRUE(*ninth->result);
  EXPECT_EQ((*ninth->result)->queue_position, 0U);
  EXPECT_EQ(a.active(), 8U);
  EXPECT_EQ(a.waiting(), 0U);
}

TEST(Admission, QueueLimitPerPeerLimitAndDeadline) {
  auto a = Admission::create(1, 2);
  auto holder = a.admit_session("holder");
  ASSERT_TRUE(holder);
  std::vector<std::shared_ptr<Arrival>> waiters;
  for (int i = 0; i < 15; ++i) waiters.push_back(arrive(a, "w" + std::to_string(i), 1));
  ASSERT_TRUE(eventually([&] { return a.waiting() == 15; }));
  auto sixteenth = arrive(a, "w15", 1, 120s);
  ASSERT_TRUE(eventually([&] { return a.waiting() == 16; }));
  EXPECT_EQ(a.admit_session("x").error(), "session_limit");
  EXPECT_EQ(run(a.admit_session_fair("x", 1, 10s)).error(), "session_limit");
  // With the others gone, the 16th is let in and reports the position it queued at.
  for (auto& w : waiters) w->task.abort();
  ASSERT_TRUE(eventually([&] { return a.waiting() == 1; }));
  { auto release = std::move(*holder); }
  ASSERT_TRUE(eventually([&] { return sixteenth->done(); }));
  ASSERT_TRUE(*sixteenth->result);
  EXPECT_EQ((*sixteenth->result)->queue_position, 15U);

  // Deadline: a waiter still queued at its limit is refused and leaves the queue.
  auto b = Admission::create(1, 2);
  auto held = b.admit_session("h");
  ASSERT_TRUE(held);
  auto late = run(b.admit_session_fair("late", 1, 200ms));
  EXPECT_EQ(late.error(), "queue_deadline");
  EXPECT_EQ(b.waiting(), 0U);

  // Per peer: a third session of one peer is refused at once, even with slots free.
  auto c = Admission::create(8, 2);
  auto c1 = run(c.admit_session_fair("same", 1, 1s));
  auto c2 = run(c.admit_session_fair("same", 1, 1s));
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(run(c.admit_session_fair("same", 1, 1s)).error(), "per_peer_session_limit");
}

TEST(Admission, AbandonedWaiterLeavesTheQueue) {
  auto a = Admission::create(1, 2);
  auto held = a.admit_session("h");
  ASSERT_TRUE(held);
  auto gone = arrive(a, "gone", 1);
  auto stays = arrive(a, "stays", 1);
  ASSERT_TRUE(eventually([&] { return a.waiting() == 2; }));
  gone->task.abort();
  ASSERT_TRUE(eventually([&] { return a.waiting() == 1; }));
  { auto release = std::move(*held); }
  ASSERT_TRUE(eventually([&] { return stays->done(); }));
  EXPECT_TRUE(*stays->result);
}

TEST(Admission, FinishTagsAndWakeOrderFollowWeights) {
  struct Case {
    std::vector<std::pair<std::string, std::uint8_t>> arrivals;
    std::vector<double> tags;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      // Weight 4 advances by 1/4, weight 1 by 1; the tie at 1.0 goes to the earlier arrival.
      {{{"h", 4}, {"h", 4}, {"h", 4}, {"h", 4}, {"l", 1}, {"l", 1}},
       {0.25, 0.5, 0.75, 1.0, 1.0, 2.0},
       {"h", "h", "h", "h", "l", "l"}},
      {{{"l", 1}, {"l", 1}, {"h", 4}, {"h", 4}, {"h", 4}, {"h", 4}},
       {1.0, 2.0, 0.25, 0.5, 0.75, 1.0},
       {"h", "h", "h", "l", "h", "l"}},
      // Weight 0 counts as 1; weight 255 advances by 1/255.
      {{{"z", 0}, {"m", 255}}, {1.0, 1.0 / 255}, {"m", "z"}},
  };
  for (const auto& c : cases) {
    // Every session is admitted one at a time and the peers may hold many slots: the order
    // comes only from the tags.
    auto a = Admission::create(1, 64);
    auto holder = a.admit_session("holder");
    ASSERT_TRUE(holder);
    std::vector<std::string> order;
    std::mutex order_mu;
    std::vector<std::shared_ptr<Arrival>> arrivals;
    for (const auto& [peer, weight] : c.arrivals) {
      arrivals.push_back(arrive(a, peer, weight, 120s, &order, &order_mu));
      const auto n = arrivals.size();
      ASSERT_TRUE(eventually([&] { return a.waiting() == n; }));
    }
    EXPECT_EQ(a.queued_tags(), c.tags);
    std::optional<SessionGuard> current(std::move(*holder));
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      current.reset();  // one release, one wake
      ASSERT_TRUE(eventually([&] {
        std::lock_guard l(order_mu);
        return order.size() == i + 1;
      }));
      auto it = std::find_if(arrivals.begin(), arrivals.end(), [](auto& x) {
        std::lock_guard l(x->mu);
        return x->result && x->result->has_value();
      });
      ASSERT_NE(it, arrivals.end());
      std::lock_guard l((*it)->mu);
      current.emplace(std::move((**(*it)->result).guard));
      (*it)->result.emplace(std::unexpected(std::string_view("taken")));
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST(Admission, ReplayRecordWindowPeersAndBound) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  auto a = Admission::create(8, 2, [now] { return Clock::time_point(std::chrono::seconds(now->load())); });
  EXPECT_EQ(a.check_request_fresh("p", "r1"), Replay::Fresh);
  EXPECT_EQ(a.check_request_fresh("p", "r1"), Replay::Replayed);
  EXPECT_EQ(a.check_request_fresh("q", "r1"), Replay::Fresh);
  now->fetch_add(599);
  EXPECT_EQ(a.check_request_fresh("p", "r1"), Replay::Replayed);
  now->fetch_add(1);
  EXPECT_EQ(a.check_request_fresh("p", "r1"), Replay::Fresh);
  EXPECT_EQ(a.check_request_fresh("p", "r1"), Replay::Replayed);
  // A clock reading earlier than the record is never fresh.
  now->fetch_sub(10);
  EXPECT_EQ(a.check_request_fresh("p", "r1"), Replay::Replayed);
  // Asking records nothing.
  EXPECT_EQ(a.replay_state("p", "r2"), Replay::Fresh);
  EXPECT_EQ(a.replay_state("p", "r2"), Replay::Fresh);
  EXPECT_EQ(a.replay_state("p", "r1"), Replay::Replayed);
}

TEST(Admission, AFullReplayRecordRefusesRatherThanForget) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  auto b = Admission::create(8, 2, [now] { return Clock::time_point(std::chrono::seconds(now->load())); });
  // Old records go once expired.
  for (int i = 0; i < 8193; ++i) b.check_request_fresh("old" + std::to_string(i % 4), std::to_string(i));
  now->fetch_add(600);
  EXPECT_EQ(b.check_request_fresh("young", "0"), Replay::Fresh);
  EXPECT_EQ(b.replay_records(), 1U);

  // One peer fills only its own share; others are served on.
  for (std::size_t i = 1; i < kReplayPerPeerLimit; ++i)
    ASSERT_EQ(b.check_request_fresh("young", std::to_string(i)), Replay::Fresh) << i;
  EXPECT_EQ(b.check_request_fresh("young", "one more"), Replay::Full);
  EXPECT_EQ(b.check_request_fresh("other", "one more"), Replay::Fresh);

  // A flood of ids from many peers fills the record; then every new id is refused, and none of
  // the young ones is forgotten, however many more come.
  std::size_t peer = 0;
  while (b.replay_records() < kReplayHardLimit) {
    const auto name = "flood" + std::to_string(peer++);
    for (std::size_t i = 0; i < kReplayPerPeerLimit && b.replay_records() < kReplayHardLimit; ++i)
      ASSERT_EQ(b.check_request_fresh(name, std::to_string(i)), Replay::Fresh);
  }
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(b.check_request_fresh("late" + std::to_string(i), "x"), Replay::Full);
  EXPECT_EQ(b.replay_records(), kReplayHardLimit);
  for (std::size_t i = 0; i < kReplayPerPeerLimit; i += 97)
    EXPECT_EQ(b.check_request_fresh("young", std::to_string(i)), Replay::Replayed) << i;
  // Once the young ones age out there is room again.
  now->fetch_add(600);
  EXPECT_EQ(b.check_request_fresh("late0", "x"), Replay::Fresh);
  EXPECT_EQ(b.replay_records(), 1U);
}

TEST(Admission, ArrivalsAreBoundedInAllPerPeerAndPerAddress) {
  auto a = Admission::create(8, 2);
  std::vector<::corvane_node::serving::Arrival> held;
  // One peer's share, then its further sessions are refused, each still taking a place in all.
  for (std::size_t i = 0; i < kMaxArrivalsPerPeer; ++i) {
    auto arrival = a.arrive("p", "10.0.0.1");
    ASSERT_TRUE(arrival);
    EXPECT_FALSE(arrival->refusal());
    held.push_back(std::move(*arrival));
  }
  auto over = a.arrive("p", "10.0.0.2");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->refusal(), "per_peer_session_limit");
  EXPECT_EQ(a.arrivals(), kMaxArrivalsPerPeer + 1);
  { auto gone = std::move(*over); }
  EXPECT_EQ(a.arrivals(), kMaxArrivalsPerPeer);

  // One address's share, whatever keys it uses; a session without an address (relayed) is
  // not counted there.
  for (std::size_t i = kMaxArrivalsPerPeer; i < kMaxArrivalsPerAddress; ++i) {
    auto arrival = a.arrive("k" + std::to_string(i), "10.0.0.1");
    ASSERT_TRUE(arrival);
    EXPECT_FALSE(arrival->refusal()) << i;
    held.push_back(std::move(*arrival));
  }
  auto crowded = a.arrive("fresh key", "10.0.0.1");
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->refusal(), "per_peer_session_limit");
  auto relayed = a.arrive("fresh key", std::nullopt);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->refusal());
  { auto gone = std::move(*crowded); }

  // Every place taken: no arrival at all, and so no task for the session.
  held.push_back(std::move(*relayed));
  while (a.arrivals() < kMaxArrivals) {
    auto arrival = a.arrive("r" + std::to_string(a.arrivals()), std::nullopt);
    ASSERT_TRUE(arrival);
    held.push_back(std::move(*arrival));
  }
  EXPECT_FALSE(a.arrive("anyone", "10.0.0.9"));
  held.clear();
  EXPECT_EQ(a.arrivals(), 0U);
  auto again = a.arrive("p", "10.0.0.1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->refusal());
}

// ---- lease policy

const std::string kProfile = "cvp1:" + std::string(64, 'a');
const std::string kPeer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

std::string now_text(std::chrono::seconds offset = 0s) {
  return platform::codec::format_rfc3339_seconds(std::chrono::system_clock::now() + offset);
}

TEST(LeasePolicy, EveryRefusalHasItsText) {
  TestHub hub;
  TestHub other_hub(std::array<std::uint8_t, 32>{9});
  auto policy = LeasePolicy::from_hex(hub.public_key_hex());
  ASSERT_TRUE(policy);
  auto lease = [](auto change) {
    auto l = TestHub::sample_lease(now_text());
    change(l);
    return l;
  };
  using L = corvane_eligibility::lease::EligibilityLease;
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"", "no lease presented"},
      {"f0-unverified", "no lease presented"},
      {"f0-unverified-and-more", "no lease presented"},
      {"not a lease", "bad lease: "},
      {hub.issue_lease(lease([](L&) {})), ""},
      {other_hub.issue_lease(lease([](L&) {})), "lease invalid: "},
      {hub.issue_lease(lease([](L& l) {
         l.issued_at = now_text(-1000s);
         l.expires_at = l.lease_expires_at = now_text(-300s);
       })),
       "lease invalid: "},
      {hub.issue_lease(lease([](L& l) { l.model_profile_id = "cvp1:" + std::string(64, 'b'); })),
       "lease is for another profile: cvp1:" + std::string(64, 'b')},
      {hub.issue_lease(lease([](L& l) { l.can_consume = false; })), "lease grants no consume right"},
      {hub.issue_lease(lease([](L& l) { l.slots = 0; })), "lease grants no consume right"},
      {hub.issue_lease(lease([](L& l) { l.peer_id = "12D3KooWother"; })),
       "lease is not bound to this peer"},
  };
  for (const auto& c : cases) {
    auto r = policy->check(c.text, kProfile, kPeer);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.error)) << c.text;
      if (c.error.ends_with(": ")) {
        EXPECT_GT(r.error().to_string().size(), c.error.size());
      }
    }
  }
  // The binding is checked whatever kind of session names the peer: for the peer it names, the
  // lease passes.
  auto foreign = hub.issue_lease(lease([](L& l) { l.peer_id = "12D3KooWother"; }));
  EXPECT_TRUE(policy->check(foreign, kProfile, "12D3KooWother"));
  auto weighted = hub.issue_lease(lease([](L& l) { l.queue_weight = 7; }));
  EXPECT_EQ(policy->check(weighted, kProfile, kPeer)->queue_weight, 7);
}

// A lease whose signature verified once is taken without a second check of it, but still held
// to its terms and binding at each request; a text that differs anywhere is checked afresh.
TEST(LeasePolicy, ALeaseSeenBeforeIsStillHeldToItsTermsAndBinding) {
  TestHub hub;
  TestHub other_hub(std::array<std::uint8_t, 32>{9});
  auto policy = LeasePolicy::from_hex(hub.public_key_hex());
  auto stranger = LeasePolicy::from_hex(other_hub.public_key_hex());
  ASSERT_TRUE(policy && stranger);
  const auto lease = hub.issue_lease(TestHub::sample_lease(now_text()));
  ASSERT_TRUE(policy->check(lease, kProfile, kPeer, now_text()));

  std::string forged = lease;
  const auto at = forged.size() - 10;  // inside the signature segment
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  struct Case {
    std::string lease, profile, peer, now, error;  // error empty: passes
  };
  const Case cases[] = {
      {lease, kProfile, kPeer, now_text(3600s), "lease invalid: "},
      {lease, "cvp1:" + std::string(64, 'b'), kPeer, now_text(), "lease is for another profile"},
      {lease, kProfile, "12D3KooWother", now_text(), "lease is not bound to this peer"},
      {forged, kProfile, kPeer, now_text(), "lease invalid: "},
      {lease, kProfile, kPeer, now_text(), ""},
  };
  for (const auto& c : cases) {
    auto r = policy->check(c.lease, c.profile, c.peer, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.error));
    }
  }
  // Another hub's key has verified nothing: the lease is checked under it and fails.
  EXPECT_FALSE(stranger->check(lease, kProfile, kPeer, now_text()));
}

TEST(LeasePolicy, HubKeyForms) {
  TestHub hub;
  const auto hex = hub.public_key_hex();
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(LeasePolicy::from_hex(upper));
  EXPECT_THAT(LeasePolicy::from_hex(hex.substr(1)).error().to_string(), HasSubstr("hub key hex: "));
  EXPECT_THAT(LeasePolicy::from_hex("zz" + hex.substr(2)).error().to_string(),
              HasSubstr("hub key hex: "));
  // One key exactly: fewer bytes, or more after it, are refused.
  EXPECT_EQ(LeasePolicy::from_hex(hex.substr(2)).error().to_string(),
            "hub key: expected 32 bytes, got 31");
  EXPECT_EQ(LeasePolicy::from_hex(hex + "00").error().to_string(),
            "hub key: expected 32 bytes, got 33");
  // The development build trusts the development hub.
  auto production = LeasePolicy::production();
  EXPECT_EQ(production.hub_key().bytes(), hub.verifying_key().bytes());
}

}  // namespace
}  // namespace corvane_node::serving
