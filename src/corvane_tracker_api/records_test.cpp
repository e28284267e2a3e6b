/*
 * Checks the readers that turn hub JSON into typed records, both for the values they fill in and
 * for the exact wording of their refusals. parse turns text into a JSON value, and with_member
 * edits one member of the sample peer record, so that a case differs from a good record in one
 * place. Refusals are compared as whole texts, which ties the tests to the type names and element
 * counts in those messages.
 */
#include "corvane_tracker_api/records.hpp"

#include <gtest/gtest.h>

#include "platform/json/text_reader.hpp"

namespace corvane_tracker_api {
namespace {

boost::json::value parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

// Besides the members the peer reader knows, the record carries version; reading it without an
// error shows that unknown members are ignored.
constexpr std::string_view kPeer =
    R"({"peerId":"12D3KooWA","addresses":["/ip4/127.0.0.1/udp/4001/quic-v1"],"queueMs":250,)"
    R"("freeSlots":3,"lastSeenAt":"2026-01-01T00:00:00Z","capacityClass":"gpu_mid",)"
    R"("leaseExpiresAt":"2026-01-01T00:10:00Z","version":4})";

// Returns a copy of the record with the first matching member's value replaced, or an unchanged
// copy if the member is absent. It edits the text rather than a parsed value, so a case can also
// write what a parsed object cannot hold, such as the same key twice.
std::string with_member(std::string_view record, std::string_view member, std::string_view value) {
  std::string out(record);
  const std::string key = std::string("\"") + std::string(member) + "\":";
  const auto at = out.find(key);
  if (at == std::string::npos) return out;
  const auto start = at + key.size();
  std::size_t end = start;
  int depth = 0;
  bool in_string = false;
  // Finds the end of the old value: a comma or closing bracket ends it only outside strings and at
  // depth 0. For addresses the opening bracket raises the depth to 1, the closing one brings it
  // back to 0, and the comma after that stops the scan.
  for (; end < out.size(); ++end) {
    const char c = out[end];
    if (in_string) {
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      ++depth;
    else if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0)
      break;
  }
  if (value.empty()) {  // remove the member and its comma
    // One comma must go with the member, or the text stops being JSON. Normally it is the one
    // after the member; for a last member, where `to` stands on the closing brace, it is the one
    // before.
    std::size_t from = at, to = end;
    if (to < out.size() && out[to] == ',')
      ++to;
    else if (from > 0 && out[from - 1] == ',')
      --from;
    return out.erase(from, to - from);
  }
  return out.replace(start, end - start, value);
}

TEST(RecordsTest, PeerEntryReads) {
  auto p = peer_entry_from(parse(kPeer));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->peer_id, "12D3KooWA");
  EXPECT_EQ(p->addresses, std::vector<std::string>{"/ip4/127.0.0.1/udp/4001/quic-v1"});
  EXPECT_EQ(p->queue_ms, 250u);
  EXPECT_EQ(p->free_slots, 3);
  EXPECT_EQ(p->capacity_class, "gpu_mid");
  EXPECT_EQ(p->lease_expires_at, "2026-01-01T00:10:00Z");

  for (std::string_view absent : {"", "null"}) {
    auto q = peer_entry_from(parse(with_member(kPeer, "capacityClass", absent)));
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_FALSE(q->capacity_class.has_value());
  }
  // The largest u8 and u64 values must pass. The second is 2^64 - 1, more than a signed 64-bit
  // integer holds, so it shows that the number is not forced through one on the way.
  auto max = peer_entry_from(parse(
      with_member(with_member(kPeer, "freeSlots", "255"), "queueMs", "18446744073709551615")));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->free_slots, 255);
  EXPECT_EQ(max->queue_ms, 18446744073709551615u);
}

// An integer out of range is refused as an invalid value, but a number written with a fraction is
// an invalid type, even 1.0. A required member set to null is also a wrong type, not a missing
// field.
TEST(RecordsTest, PeerEntryRefusals) {
  const struct {
    const char* member;
    const char* value;  // empty: member removed
    const char* message;
  } cases[] = {
      {"leaseExpiresAt", "", "missing field `leaseExpiresAt`"},
      {"peerId", "", "missing field `peerId`"},
      {"freeSlots", "256", "invalid value: integer `256`, expected u8"},
      {"freeSlots", "-1", "invalid value: integer `-1`, expected u8"},
      {"freeSlots", "2.5", "invalid type: floating point `2.5`, expected u8"},
      {"queueMs", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"addresses", "[1]", "invalid type: integer `1`, expected a string"},
      {"addresses", "null", "invalid type: null, expected a sequence"},
      {"lastSeenAt", "null", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = peer_entry_from(parse(with_member(kPeer, c.member, c.value)));
    ASSERT_FALSE(r) << c.member << " " << c.value;
    EXPECT_EQ(r.error().to_string(), c.message) << c.member << " " << c.value;
  }
  // One bad entry refuses the whole list, and the error is that entry's own text without its
  // position.
  auto list = peer_entries_from(parse(std::string("[") + std::string(kPeer) + std::string(",") +
                                      with_member(kPeer, "peerId", "") + "]"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "missing field `peerId`");
  EXPECT_EQ(peer_entry_from(parse("[]")).error().to_string(),
            "invalid length 0, expected struct PeerEntry with 7 elements");
  EXPECT_EQ(peer_entry_from(parse("7")).error().to_string(),
            "invalid type: integer `7`, expected struct PeerEntry");
}

TEST(RecordsTest, RepeatedMemberKeepsTheLast) {
  // The replacement brings a second member with it: the record then reads "queueMs":1,"queueMs":9
  // and the 9 must win.
  auto p = peer_entry_from(parse(with_member(kPeer, "queueMs", R"(1,"queueMs":9)")));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->queue_ms, 9u);
}

TEST(RecordsTest, LeaseIssued) {
  auto l = lease_issued_from(parse(R"({"token":"abc.def","expiresAt":"x"})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->token, "abc.def");
  EXPECT_EQ(lease_issued_from(parse(R"({"lease":"abc"})")).error().to_string(),
            "missing field `token`");
  EXPECT_EQ(lease_issued_from(parse(R"("abc")")).error().to_string(),
            "invalid type: string \"abc\", expected struct LeaseIssued");
}

TEST(RecordsTest, HeartbeatDefaults) {
  auto h = heartbeat_response_from(parse(R"({"leaseExpiresAt":"2026-01-01T00:10:00Z"})"));
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->lease_expires_at, "2026-01-01T00:10:00Z");
  EXPECT_EQ(h->relay_ticket, "");
  EXPECT_EQ(h->relay_addr, "");
  EXPECT_TRUE(h->notices.empty());
  EXPECT_FALSE(h->standing);
  EXPECT_FALSE(h->suspended_until_at);

  auto nulls = heartbeat_response_from(
      parse(R"({"leaseExpiresAt":"t","standing":null,"suspendedUntilAt":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->standing);

  // relayTicket has a default for when it is absent, but null is still a wrong type, unlike
  // standing above, where null counts as absent.
  EXPECT_EQ(heartbeat_response_from(parse(R"({"leaseExpiresAt":"t","relayTicket":null})"))
                .error()
                .to_string(),
            "invalid type: null, expected a string");
  EXPECT_EQ(heartbeat_response_from(parse(R"({})")).error().to_string(),
            "missing field `leaseExpiresAt`");
}

TEST(RecordsTest, HeartbeatFull) {
  auto h = heartbeat_response_from(parse(R"({
    "leaseExpiresAt":"t","relayTicket":"a.b","relayAddr":"/ip4/1.2.3.4/udp/1/quic-v1",
    "notices":[{"type":"catalog_update","catalogVersion":9},
               {"type":"revoke","peerIds":["p1","p2"],"tokenNonces":["n"],"untilAt":"u","reason":"r"}],
    "standing":{"grade":"A","served_tok_per_sec":12,"served_tokens_decayed":3.5},
    "suspendedUntilAt":"s"})"));
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->relay_ticket, "a.b");
  ASSERT_EQ(h->notices.size(), 2u);
  EXPECT_EQ(h->notices[0].catalog_version, 9u);
  EXPECT_TRUE(h->notices[0].peer_ids.empty());
  EXPECT_EQ(h->notices[1].peer_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(h->notices[1].reason, "r");
  ASSERT_TRUE(h->standing);
  EXPECT_EQ(h->standing->served_tok_per_sec, 12.0);
  EXPECT_EQ(h->standing->strikes, 0u);
  EXPECT_EQ(h->suspended_until_at, "s");
}

TEST(RecordsTest, StandingAndNotice) {
  EXPECT_EQ(
      standing_from(
          parse(R"({"grade":"A","served_tok_per_sec":1,"served_tokens_decayed":1,"strikes":-1})"))
          .error()
          .to_string(),
      "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(standing_from(parse(R"({"grade":"A","served_tok_per_sec":1})")).error().to_string(),
            "missing field `served_tokens_decayed`");
  auto n = notice_from(parse(R"({"type":"x"})"));
  ASSERT_TRUE(n);
  // The initializer is positional: it sets type and leaves the five others empty, so a field added
  // to or moved within Notice changes what this line compares.
  EXPECT_EQ(*n, (Notice{"x", {}, {}, {}, {}, {}}));
  EXPECT_EQ(notice_from(parse(R"({"type":"x","catalogVersion":-2})")).error().to_string(),
            "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(
      notice_from(parse(R"({"type":"x","catalogVersion":null,"reason":null})"))->catalog_version,
      std::nullopt);
}

}  // namespace
}  // namespace corvane_tracker_api
