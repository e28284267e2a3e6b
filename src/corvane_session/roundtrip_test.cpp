// Randomised: many records of every kind written, sent as text in shuffled key order, read back
// and written again; and whole sessions between a coordinator and a gate, every frame passing
// through its text form, with both chains ending on the same hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "corvane_session/negotiation.hpp"
#include "corvane_session/test_support.hpp"
#include "corvane_session/verifydrafts/coordinator.hpp"
#include "corvane_session/verifydrafts/gate.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_session/verifydrafts/signing.hpp"

namespace corvane_session {
namespace {

using namespace corvane_session::testing;
namespace vd = corvane_session::verifydrafts;
namespace ng = corvane_session::negotiation;

// Both tests start their own Gen from this fixed seed, so a failure repeats on the next run with
// the same standard library. Another library may draw other values, since the standard does not
// fix the algorithms of its distributions or of std::shuffle.
constexpr std::uint64_t kSeed = 20261101;

// One engine feeds every draw, so adding, removing or reordering a draw changes the values after
// it. Draws inside a braced list run left to right, which keeps the records repeatable.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Half the draws are raw, a quarter are 0 to 2 and a quarter are one of the two largest values,
  // where a number passed through a signed integer or a double would not survive.
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0:
        return pick(3);
      case 1:
        return UINT64_MAX - pick(2);
      default:
        return rng_();
    }
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(pick(3) == 0 ? UINT32_MAX : rng_()); }
  bool coin() { return pick(2) == 0; }
  // Gives 0 to n - 1. n must be at least 1: at 0 the subtraction wraps and a number of any size
  // could come back.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // Texts with the bytes a writer must escape and some that it must not.
  std::string text() {
    // Each multi-byte piece is a whole UTF-8 sequence, so the pieces joined in any order stay
    // valid UTF-8.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\n",
                                                   "\t",
                                                   std::string_view("\x01", 1),
                                                   "\xc3\xa9",
                                                   "\xe2\x80\x94",
                                                   "\xf0\x9f\x98\x80",
                                                   "{}",
                                                   "[]"};
    std::string out;
    // Joins 0 to 11 pieces, so the empty text turns up about once in twelve.
    for (std::size_t n = pick(12); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    return out;
  }
  // `max` is inclusive: tokens(32) gives 0 to 32 tokens, and a caller that needs at least one must
  // handle the empty list.
  std::vector<std::uint32_t> tokens(std::size_t max) {
    std::vector<std::uint32_t> out(pick(max + 1));
    for (auto& t : out) t = u32();
    return out;
  }
  // Casts an index below `count` to E, so E must number its values from 0 without gaps; a count
  // that is too low leaves the last values untested.
  template <class E>
  E word(std::size_t count) {
    return static_cast<E>(pick(count));
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// The object's members in a random order, as another writer may send them.
std::string shuffled_text(const boost::json::object& o, Gen& g) {
  // Pointers are shuffled because Boost.JSON's key-value pairs cannot be assigned; they stay valid
  // while `o` is unchanged.
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& kv : o) members.push_back(&kv);
  std::shuffle(members.begin(), members.end(), g.rng());
  std::string out = "{";
  for (const auto* kv : members) {
    // Before the first member the text holds only the opening brace, so that member gets no comma.
    if (out.size() > 1) out += ",";
    platform::json::append_string(out, kv->key());
    out += ":" + text_of(kv->value());
  }
  return out + "}";
}

// Compares twice: equality finds a lost or changed value, and the second text shows that the
// shuffled key order left no trace. A failed ASSERT leaves only this helper, so the calling loop
// goes on with the next record.
template <class R, class Read>
void check_round_trip(const R& record, Gen& g, Read read) {
  const auto object = record.to_json();
  const std::string text = text_of(object);
  auto names = std::vector<std::string>();
  for (const auto& kv : object) names.emplace_back(kv.key());
  // Boost.JSON iterates in insertion order, so this holds only if to_json adds its keys in
  // ascending order.
  ASSERT_TRUE(std::is_sorted(names.begin(), names.end())) << text;
  auto back = read(value_of(shuffled_text(object, g)));
  ASSERT_TRUE(back) << text;
  ASSERT_EQ(*back, record) << text;
  ASSERT_EQ(text_of(back->to_json()), text);
}

TEST(RoundTrip, ManyRandomRecordsOfEveryKind) {
  Gen g(kSeed);
  // The tag is passed for its type alone; its value is not read.
  auto lenient = [](auto tag) {
    return [](const boost::json::value& v) { return decltype(tag)::from_json(v); };
  };
  for (int i = 0; i < 300; ++i) {
    const ng::SessionBudget budget{g.u32(), g.u64(), g.u32()};
    // The counts given to word follow the sizes of the word lists in texts.hpp: 2 backends, 5
    // presets, 8 reject reasons.
    const ng::EngineDisclosure engine{g.word<ng::Backend>(2), g.coin(), g.u32()};
    check_round_trip(budget, g, lenient(ng::SessionBudget{}));
    check_round_trip(engine, g, lenient(ng::EngineDisclosure{}));
    check_round_trip(ng::SessionOffer{g.text(), g.text(), g.word<ng::Preset>(5), budget,
                                      g.word<ng::Backend>(2), g.text(), g.text()},
                     g, lenient(ng::SessionOffer{}));
    check_round_trip(ng::SessionAccept{g.text(), g.text(), g.word<ng::Preset>(5), budget, engine},
                     g, lenient(ng::SessionAccept{}));
    check_round_trip(ng::SessionReject{g.text(), g.text(), g.word<ng::SessionRejectReason>(8)}, g,
                     lenient(ng::SessionReject{}));
    check_round_trip(ng::WireSessionLease{g.text()}, g, lenient(ng::WireSessionLease{}));
    // Up to 40 tokens, past WINDOW_CAP, and sometimes none: from_json has to take both.
    check_round_trip(
        ng::WirePinCarrier{g.text(), g.text(), g.u64(), g.u32(), g.text(), g.text(), g.tokens(40),
                           g.text(), g.text(), g.u32(), g.text(), g.text()},
        g, lenient(ng::WirePinCarrier{}));
    check_round_trip(vd::RejectionFrame{g.text(), g.word<ng::FrameRejectReason>(8),
                                        g.coin() ? std::optional(g.u64()) : std::nullopt,
                                        g.coin() ? std::optional(g.text()) : std::nullopt},
                     g, lenient(vd::RejectionFrame{}));
    check_round_trip(vd::CancelRoundFrame{g.text(), g.u64(), g.word<ng::CancelRoundReason>(3)}, g,
                     lenient(vd::CancelRoundFrame{}));
    // 33 tokens are a full window of 32 and one more for the engine's own next token.
    check_round_trip(vd::WirePrefixCommit{g.text(), g.u64(), g.text(), g.tokens(33), g.text(),
                                          g.text(), g.text(), g.text()},
                     g, lenient(vd::WirePrefixCommit{}));
    auto window = g.tokens(32);
    // An empty window is refused by the strict reader, so one token is put in.
    if (window.empty()) window.push_back(g.u32());
    check_round_trip(
        vd::VerifyDrafts{g.text(), g.text(), g.u64(), g.u64(), g.text(), g.text(), g.text(), window,
                         g.text(), g.text(), g.u32(), g.text(), g.text()},
        g, [](const boost::json::value& v) { return vd::VerifyDrafts::parse(v); });
    // divergence_point and correction are drawn without regard to accepted_prefix_len, so parse
    // has to take combinations that do not fit together.
    check_round_trip(vd::VerifyDraftsResult{g.text(), g.text(), g.u64(), g.u64(), g.u32(),
                                            g.coin() ? std::optional(g.u32()) : std::nullopt,
                                            g.coin() ? std::optional(g.u32()) : std::nullopt,
                                            g.text(), g.u32(), g.text(), g.text(), g.text()},
                     g,
                     [](const boost::json::value& v) { return vd::VerifyDraftsResult::parse(v); });
  }
}

TEST(RoundTrip, WholeSessionsKeepBothChainsInStep) {
  Gen g(kSeed);
  for (int session = 0; session < 3; ++session) {
    auto coordinator = *vd::VerifyDraftsCoordinator::create(
        {kSessionId, kProfileId, params_hash(), verifier().verifying});
    // The token budget of 1,048,576 cannot run out here: 60 rounds of at most 33 tokens make
    // 1,980.
    auto gate = *vd::VerifyDraftsGate::create(
        {params(), kSessionId, kProfileId, params_hash(), std::string(GENESIS_PREFIX_HASH),
         verifier().installation_id, ng::EngineDisclosure{ng::Backend::cpu, true, 32},
         proposer().verifying, ng::SessionBudget{1, 1000, 1u << 20}, UINT64_MAX, 1,
         vd::PeerProof::proven});
    std::uint64_t now = 1'700'000'000'000;
    std::vector<std::uint32_t> committed;
    for (std::uint64_t round = 1; round <= 60; ++round, now += 7) {
      auto window = g.tokens(32);
      if (window.empty()) window.push_back(1);
      const auto req = request(round, round, coordinator.committed_prefix_hash(), window);
      // The request has to be tracked before its result arrives, because the coordinator checks a
      // result against the outstanding request.
      ASSERT_TRUE(coordinator.track_request(req));
      const auto admitted =
          gate.admit_verify_drafts(value_of(text_of(req.to_json())), now, now, proposer().peer_id);
      ASSERT_TRUE(std::holds_alternative<vd::Admitted>(admitted)) << round;

      // Both ends are possible: for a window of 5 this gives 0 (nothing accepted) to 5 (all
      // accepted).
      const auto accepted = static_cast<std::uint32_t>(g.pick(window.size() + 1));
      const std::optional<std::uint32_t> next =
          g.pick(8) == 0 ? std::nullopt : std::optional(g.u32());
      auto result = gate.complete_dispatch(accepted, next, 3);
      ASSERT_TRUE(result);
      // Signed last, once the other fields are final; a later change to them would no longer match
      // the signature.
      result->signature = *vd::sign_verify_drafts_result(*result, verifier().signing);

      const auto verdict =
          coordinator.admit_result(value_of(text_of(result->to_json())), verifier().peer_id);
      // get_if gives null for any other verdict, so the check below also proves that the result
      // was accepted.
      const auto* tokens = std::get_if<vd::ResultAccepted>(&verdict);
      ASSERT_TRUE(tokens) << round;
      committed.insert(committed.end(), tokens->tokens.begin(), tokens->tokens.end());

      const CommitPrefix commit{kSessionId,
                                round,
                                req.parent_prefix_hash,
                                tokens->tokens,
                                result->new_prefix_hash,
                                kProfileId,
                                params_hash(),
                                proposer().installation_id};
      auto wire = vd::WirePrefixCommit::from_json(
          value_of(text_of(vd::WirePrefixCommit::from(commit).to_json())));
      ASSERT_TRUE(wire && wire->passes_strict_carrier_schema());
      ASSERT_TRUE(
          std::holds_alternative<vd::Committed>(gate.apply_prefix_commit(wire->to_commit_prefix())))
          << round;
      // Compared after every commit, so a split between the chains is reported in the round that
      // caused it.
      ASSERT_EQ(gate.committed_prefix_hash(), coordinator.committed_prefix_hash());
    }
    // The gate's own count must match the tokens the coordinator released, summed over all rounds.
    EXPECT_EQ(gate.tokens_used(), committed.size());
    EXPECT_EQ(gate.last_committed_round(), 60U);
    EXPECT_EQ(gate.next_result_seq(), 61U);
    EXPECT_FALSE(gate.poison());
    EXPECT_FALSE(coordinator.poison());
  }
}

}  // namespace
}  // namespace corvane_session
