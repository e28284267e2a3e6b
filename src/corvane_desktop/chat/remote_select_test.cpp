// The remote roads' choices that need no network: address classes, the production peer and
// cohort, the request record, the reply figures and the judge's verdict grammar.
#include "corvane_desktop/chat/remote_select.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;
namespace {

using corvane_tracker_api::PeerEntry;
using preset::ExecutionPreset;

// Names no peer, so it is dialable and direct for whichever entry lists it.
const std::string kDirect = "/ip4/10.0.0.7/udp/4001/quic-v1";
// Reaches `id` through a relay.
std::string circuit(std::string_view id) {
  // Holds two peer ids, the relay's and the closing one. Only the closing one may decide whose
  // address it is, which is what makes this a useful input for the last-mark search.
  return "/ip4/10.0.0.9/udp/4002/quic-v1/p2p/12D3KooRelay/p2p-circuit/p2p/" + std::string(id);
}
const std::string kCircuit = circuit("12D3KooB");

// The rows show how literal the tests are: a bare "quic-v1" passes, while upper-case "QUIC-V1"
// does not. "12D3KooBx" fails because ids are compared whole rather than by prefix, and an empty
// closing id counts as another peer's.
TEST(RemoteAddresses, DialableAndDirectAreTextTestsOfTheListedPeersAddress) {
  struct Case {
    std::string addr;
    bool dialable;
    bool direct;
  };
  // Each an address the hub lists for the peer "12D3KooB".
  const Case cases[] = {
      {kDirect, true, true},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false, false},
      {kDirect + "/p2p/12D3KooB", true, true},    // the form the transport dials
      {kDirect + "/p2p/12D3KooC", false, false},  // another peer's address
      {kDirect + "/p2p/12D3KooBx", false, false},
      {kDirect + "/p2p/", false, false},
      {"/ip4/0.0.0.0/udp/4001/quic-v1/p2p/12D3KooB", false, false},
      {kCircuit, true, false},
      {circuit("12D3KooC"), false, false},  // a relay path to another peer
      {"/ip4/10.0.0.9/udp/4002/quic-v1/p2p/12D3KooRelay/p2p-circuit", true, false},
      {"/ip4/0.0.0.0/udp/1/quic-v1/p2p/R/p2p-circuit", false, false},
      {"/ip4/10.0.0.7/tcp/4001", false, false},
      {"/ip4/10.0.0.7/tcp/4001/p2p/12D3KooB", false, false},
      {"/ip4/10.0.0.7/udp/4001/QUIC-V1", false, false},
      {"quic-v1", true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // For kCircuit the closing "12D3KooB" is cut off and the rest ends in "/p2p-circuit": the
    // relay mark makes it dialable, but without the "quic-v1" ending it is not direct.
    EXPECT_EQ(is_dialable_addr(c.addr, "12D3KooB"), c.dialable) << c.addr;
    EXPECT_EQ(is_direct_addr(c.addr, "12D3KooB"), c.direct) << c.addr;
  }
}

// One free slot by default, so that eligibility turns on the id and the addresses alone; pass 0
// for a peer that is full.
PeerEntry entry(std::string id, std::vector<std::string> addrs, std::uint8_t free = 1) {
  PeerEntry e;
  e.peer_id = std::move(id);
  e.addresses = std::move(addrs);
  e.free_slots = free;
  return e;
}

// `production` is the expected index into `peers`, and none means that no entry may be picked.
TEST(RemotePick, TheFirstEligibleEntryInHubOrderServes) {
  struct Case {
    std::string name;
    std::vector<PeerEntry> peers;
    std::optional<std::size_t> production;
  };
  // Each row with two peers puts an unusable entry first and expects index 1. The row with a tcp
  // address expects 0, because one dialable address among several is enough. In the row on other
  // peers' addresses, "a" lists only paths that end in b's id, so "b" serves with the same direct
  // address that failed for "a".
  const std::vector<Case> cases = {
      {"empty list", {}, std::nullopt},
      {"only this node", {entry("me", {kDirect})}, std::nullopt},
      {"no free slot first", {entry("a", {kDirect}, 0), entry("b", {kDirect})}, 1},
      {"unspecified address only",
       {entry("a", {"/ip4/0.0.0.0/udp/1/quic-v1"}), entry("12D3KooB", {kCircuit})},
       1},
      {"tcp, and quic-v1 suffixed with its own id",
       {entry("a", {"/ip4/1.2.3.4/tcp/1", kDirect + "/p2p/a"})},
       0},
      {"addresses of other peers only",
       {entry("a", {kDirect + "/p2p/b", circuit("b")}), entry("b", {kDirect + "/p2p/b"})},
       1},
      {"self skipped", {entry("me", {kDirect}), entry("b", {kDirect})}, 1},
  };
  for (const auto& c : cases) {
    auto pick = pick_swarm_peer(c.peers, "me", ExecutionPreset::fast);
    // Ends the test on a mismatch, so the expected index below is dereferenced only when it
    // exists.
    ASSERT_EQ(pick.has_value(), c.production.has_value()) << c.name;
    if (pick) {
      EXPECT_EQ(pick->production, *c.production) << c.name;
    }
  }
}

// The relay address comes first in the list and the direct one third, so the two choices differ.
// The candidates lose the tcp address but keep both copies of the relay one, in hub order.
TEST(RemotePick, DirectIsPreferredForDialingWhileTheFirstDialableIsLogged) {
  const auto peers =
      std::vector{entry("12D3KooB", {kCircuit, "/ip4/9.9.9.9/tcp/1", kDirect, kCircuit})};
  auto pick = pick_swarm_peer(peers, "me", ExecutionPreset::balanced);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->first_dialable, kCircuit);
  EXPECT_EQ(pick->preferred_dial_addr, kDirect);
  EXPECT_EQ(pick->candidate_addrs, (std::vector<std::string>{kCircuit, kDirect, kCircuit}));
  EXPECT_TRUE(pick->cohort.empty());
}

TEST(RemotePick, DeeperPresetsTakeTheNextThreeEligiblePeersEachOnce) {
  // Before the production peer: never revisited. After it: one ineligible, this node, the
  // production peer and c1 listed again, then good ones.
  const std::vector<PeerEntry> peers = {
      entry("x", {kDirect}, 0),     entry("p", {kDirect}),
      entry("me", {kDirect}),       entry("c1", {circuit("c1"), kDirect}),
      entry("p", {circuit("p")}),   entry("c1", {kDirect}),
      entry("c3", {circuit("c3")}), entry("c4", {kDirect + "/p2p/c4"}),
      entry("c5", {kDirect})};
  // The same list offers enough eligible peers for a cohort, so an empty one here comes from the
  // preset alone.
  for (auto preset : {ExecutionPreset::fast, ExecutionPreset::balanced})
    EXPECT_TRUE(pick_swarm_peer(peers, "me", preset)->cohort.empty());
  for (auto preset : {ExecutionPreset::deep, ExecutionPreset::verified, ExecutionPreset::maximum}) {
    auto pick = pick_swarm_peer(peers, "me", preset);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->production, 1U);
    // Traced from index 2: "me" is this node, c1 joins with its direct address although its relay
    // one is listed first, and the repeated "p" and "c1" are skipped. c3 has only a relay address,
    // and c4 keeps the closing id in its dial address. That makes three, so c5 is not reached.
    EXPECT_EQ(pick->cohort,
              (std::vector<CohortPeer>{
                  {kDirect, "c1"}, {circuit("c3"), "c3"}, {kDirect + "/p2p/c4", "c4"}}));
  }
}

TEST(RemoteRequest, OneAttemptsRecord) {
  const std::vector<corvane_gateway::NormalizedMessage> messages = {{"user", "hi"}};
  // The two requests are opposites in their optional arguments: `a` has a token and no token
  // limit, `b` a limit of 17 and no token. Each default is thus checked beside a given value.
  auto a = swarm_chat_request("cvp1:p", messages, std::string("lease"), 0.5F, std::nullopt);
  auto b = swarm_chat_request("cvp1:p", messages, std::nullopt, 0.0F, 17);
  EXPECT_TRUE(a.request_id.starts_with("chat-"));
  EXPECT_EQ(a.request_id.size(), 5U + 32U);
  // The search starts at offset 5, past "chat-", whose letters and dash are not all hex digits.
  // Together with the size check it proves 32 lower-case hex digits.
  EXPECT_EQ(a.request_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // Holds because each call draws 16 fresh random bytes; the differing arguments play no part in
  // the id.
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_EQ(a.model, "cvp1:p");
  EXPECT_EQ(a.messages, messages);
  EXPECT_EQ(a.capability_token, std::optional<std::string>("lease"));
  EXPECT_EQ(b.capability_token, std::nullopt);
  EXPECT_EQ(a.temperature, 0.5F);
  EXPECT_EQ(a.top_p, 1.0F);
  EXPECT_EQ(a.top_k, 40U);
  EXPECT_EQ(a.max_tokens, 256U);
  EXPECT_EQ(b.max_tokens, 17U);
  EXPECT_EQ(a.deadline_ms, 120000U);
  EXPECT_TRUE(a.stream);
  EXPECT_EQ(a.seed, std::nullopt);
}

TEST(RemoteFigures, MillisecondsAndShortPeer) {
  // 2999 microseconds would round to 3, so 2 shows that the remainder is cut off.
  EXPECT_EQ(whole_ms(std::chrono::microseconds(2999)), 2U);
  EXPECT_EQ(whole_ms(-std::chrono::milliseconds(5)), 0U);
  // An id of 18 characters is cut to 12, while the five of "short" come back whole.
  EXPECT_EQ(short_peer("12D3KooWAbcdefghij"), "12D3KooWAbcd");
  EXPECT_EQ(short_peer("short"), "short");
}

TEST(CrossVerdict, TheFirstVerdictLineDecides) {
  struct Case {
    std::string text;
    std::string word;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"VERDICT: CONFIRMED", "confirmed", std::nullopt},
      {"verdict: confirmed, looks right", "confirmed", std::nullopt},
      {"Let me see.\r\n  VERDICT: DISAGREE \u2014 One Short Reason\nmore", "disagree",
       "one short reason"},
      {"VERDICT: DISAGREE", "disagree", std::nullopt},
      {"Verdict: disagree -:\u2014-", "disagree", std::nullopt},
      {"Verdict: disagree \u2014 - x", "disagree", "- x"},
      {"Verdict: disagree: wrong year", "disagree", "wrong year"},
      {"VERDICT: Maybe So", "inconclusive", "VERDICT: Maybe So"},
      {"\n\n  Verdict:Confirmed", "confirmed", std::nullopt},
      {"No verdict here.\nThe answer is fine.", "inconclusive", std::nullopt},
      {"", "inconclusive", std::nullopt},
      {"the verdict: confirmed", "inconclusive", std::nullopt},
      {"VERDICT: DISAGREE a\nVERDICT: CONFIRMED", "disagree", "a"},
  };
  for (const auto& c : cases) {
    const auto v = parse_cross_check_verdict(c.text);
    // The source text is printed on failure, since the rows have no names.
    EXPECT_EQ(v.word, c.word) << c.text;
    EXPECT_EQ(v.reason, c.reason) << c.text;
  }
}

TEST(CrossVerdict, ThePromptCutsByCharactersNotBytes) {
  // Both inputs exceed their limits by 100 characters, so each cut must take place.
  const std::string question(2100, 'q');
  std::string answer;
  // 4100 characters make 8200 bytes, which sets a cut by characters apart from one by bytes.
  for (int i = 0; i < 4100; ++i) answer += "\u00e9";  // two bytes each
  const auto prompt = cross_check_prompt(question, answer);
  EXPECT_TRUE(
      prompt.starts_with("You are the independent verifier in a Corvane. A different model"));
  // The fixed text on both sides of the 2000 letters pins the length exactly: one letter more or
  // less and the string is not found.
  EXPECT_NE(prompt.find("VERDICT: DISAGREE \u2014 one short reason\nThen stop.\n\nUSER MESSAGE:\n" +
                        std::string(2000, 'q') + "\n\nANSWER TO CHECK:\n"),
            std::string::npos);
  // 17 is the length of "ANSWER TO CHECK:" with its newline, so `tail` begins at the answer
  // itself.
  const auto tail = prompt.substr(prompt.find("ANSWER TO CHECK:\n") + 17);
  // 4000 characters of two bytes each; a cut by bytes would leave 4000. The exact size also shows
  // that the prompt adds nothing after the answer.
  EXPECT_EQ(tail.size(), 8000U);
}

}  // namespace
}  // namespace corvane_desktop::chat
