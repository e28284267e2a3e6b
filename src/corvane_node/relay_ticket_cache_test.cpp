/*
 * Checks that the cache takes in only well-formed tickets, that a ticket source follows the newest
 * one and owns the cache, and that threads reading and writing at once see whole tickets.
 */
#include "corvane_node/relay_ticket_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane_eligibility/testsupport/test_hub.hpp"

namespace corvane_node::relay_ticket_cache {
namespace {

using corvane_eligibility::testsupport::TestHub;

std::string ticket(std::string_view issued, std::string_view expires) {
  // Made once, so all tickets here come from the same issuer.
  static const TestHub hub;
  return hub.issue_ticket("inst", "peer", issued, expires, TestHub::ticket_nonce());
}

TEST(RelayTicketCache, KeepsTheLastWellFormedTicket) {
  auto cache = RelayTicketCache::create();
  EXPECT_EQ(cache->current(), std::nullopt);
  const auto first = ticket("2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z");
  const auto second = ticket("2025-03-01T12:05:00Z", "2025-03-01T12:15:00Z");

  struct Case {
    std::string text;
    StoreResult result;
    std::string cached;
  };
  // The cases run in order on one cache, and the last column is what must be cached afterwards.
  // The 2000 letters at the end leave second in place.
  const std::vector<Case> cases = {
      {first, StoreResult::Stored, first},
      {"", StoreResult::Empty, first},
      {"not-a-ticket", StoreResult::Invalid, first},
      {first + ".", StoreResult::Invalid, first},
      {second, StoreResult::Stored, second},
      {std::string(2000, 'a'), StoreResult::Invalid, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(cache->store(c.text), c.result);
    EXPECT_EQ(cache->current(), c.cached);
  }
}

TEST(RelayTicketCache, SourceReadsTheNewestTicketAndKeepsTheCacheAlive) {
  auto cache = RelayTicketCache::create();
  auto source = cache->ticket_source();
  EXPECT_EQ((*source)(), std::nullopt);
  const auto t = ticket("2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z");
  cache->store(t);
  EXPECT_EQ((*source)(), t);

  // The weak pointer watches without owning: after the reset the source alone holds the cache, and
  // dropping the source frees it.
  std::weak_ptr<RelayTicketCache> weak = cache;
  cache.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ((*source)(), t);
  source.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(RelayTicketCache, SourceIsSafeFromManyThreads) {
  auto cache = RelayTicketCache::create();
  auto source = cache->ticket_source();
  const auto a = ticket("2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z");
  const auto b = ticket("2025-03-01T12:01:00Z", "2025-03-01T12:11:00Z");
  // Stored before the threads start, so a reader never meets an empty cache.
  cache->store(a);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Threads 0 and 2 write while 1 and 3 read. The index is captured by copy because the loop
    // goes on changing it.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        if (i % 2 == 0) {
          cache->store(n % 2 ? a : b);
        } else {
          const auto seen = (*source)();
          ASSERT_TRUE(seen == a || seen == b);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace corvane_node::relay_ticket_cache
