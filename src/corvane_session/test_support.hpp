/*
 * Builds the parties, requests and answers that the session tests feed to both sides. A Party
 * comes from one repeated seed byte, so keys, ids and signatures are the same in every run.
 * request fills a window request and signs it last; answer takes that request, copies what must
 * match it, works out the next prefix hash and signs as the verifier. A test that edits a signed
 * record calls resign afterwards, so that the edit is met and not a stale signature. text_of and
 * value_of carry records through their text form.
 */
#pragma once
// Shared pieces of the session tests: fixed keys for a proposer and a verifier, a session's
// facts, signed records built the way the two sides build them, and text <-> tree helpers.

#include <gtest/gtest.h>

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_session/negotiation.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/write.hpp"

namespace corvane_session::testing {

namespace vd = corvane_session::verifydrafts;
namespace ng = corvane_session::negotiation;

// A party of a session: its key and the names derived from it.
struct Party {
  platform::crypto::Ed25519SigningKey signing;
  platform::crypto::Ed25519VerifyingKey verifying;
  std::string installation_id;
  std::string peer_id;

  // Fills all 32 seed bytes with `b`, so different bytes give different parties. Both ids are
  // derived from the public key and cannot drift from the signing key.
  static Party from_seed_byte(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    auto signing = platform::crypto::Ed25519SigningKey::from_seed(seed);
    auto verifying = *platform::crypto::Ed25519VerifyingKey::from_bytes(signing.public_key());
    return Party{signing, verifying,
                 corvane_identity::installation::installation_id_for(signing.public_key()),
                 corvane_identity::installation::peer_id_for(signing.public_key())};
  }
};

// Built on first use and then shared; being a function-local static, it does not depend on the
// order in which globals are initialised.
inline const Party& proposer() {
  static const Party p = Party::from_seed_byte(0x11);
  return p;
}
inline const Party& verifier() {
  static const Party p = Party::from_seed_byte(0x22);
  return p;
}
inline const Party& stranger() {
  static const Party p = Party::from_seed_byte(0x33);
  return p;
}

inline std::string hex_sha256(std::span<const std::uint8_t> bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}
inline std::string hex_sha256(std::string_view text) {
  return platform::codec::hex_encode(platform::crypto::sha256(text));
}

// The prefix has 5 characters and the rest 64, which makes the 69 of texts::kProfileIdLength.
inline const std::string kProfileId = "cvp1:" + std::string(64, 'a');
inline const std::string kOtherProfileId = "cvp1:" + std::string(64, 'b');
inline const std::string kSessionId = "vd-00112233445566778899aabbccddeeff";

// The session's parameters: no seed, temperature 1, top_p 1, top_k 40.
inline vd::GenerationParams params() {
  return vd::GenerationParams{std::nullopt, 1.0F, 1.0F, 40};
}
inline const std::string& params_hash() {
  // Computed once. The dereference relies on params() holding whole numbers; a fractional setting
  // there would leave no hash to read.
  static const std::string h = *vd::batch_generation_params_hash(params());
  return h;
}

// Pads with zeros to 32 digits: 1001 becomes 28 zeros and then 1001. A 64-bit number has at most
// 20 digits, so the subtraction cannot wrap.
inline std::string nonce_of(std::uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

// A window request as the proposer builds it, signed by `by`.
inline vd::VerifyDrafts request(std::uint64_t seq, std::uint64_t round, std::string parent,
                                std::vector<std::uint32_t> window,
                                std::uint32_t deadline_ms = 20000, const Party& by = proposer()) {
  vd::VerifyDrafts r;
  r.session_id = kSessionId;
  r.protocol_version = std::string(PROTOCOL_VERSION);
  r.seq = seq;
  r.round = round;
  r.profile_id = kProfileId;
  r.parent_prefix_hash = std::move(parent);
  r.generation_params_hash = params_hash();
  r.window_tokens = std::move(window);
  r.proposer_id = by.peer_id;
  // Different for each pair of seq and round while round stays below 1000: seq 2 and round 3 give
  // 2003.
  r.nonce = nonce_of(seq * 1000 + round);
  r.deadline_ms = deadline_ms;
  r.sender = by.installation_id;
  // Signing comes after every other field is set, because the signature is made over the record's
  // contents.
  r.signature = *vd::sign_verify_drafts(r, by.signing);
  return r;
}

inline void resign(vd::VerifyDrafts& r, const Party& by = proposer()) {
  r.signature = *vd::sign_verify_drafts(r, by.signing);
}
inline void resign(vd::VerifyDraftsResult& r, const Party& by = verifier()) {
  r.signature = *vd::sign_verify_drafts_result(r, by.signing);
}

// The verifier's signed answer to `req`: `accepted` leading tokens and the engine's own next.
inline vd::VerifyDraftsResult answer(const vd::VerifyDrafts& req, std::uint64_t seq,
                                     std::uint32_t accepted, std::optional<std::uint32_t> next) {
  vd::VerifyDraftsResult r;
  r.session_id = req.session_id;
  r.protocol_version = std::string(PROTOCOL_VERSION);
  r.seq = seq;
  r.round = req.round;
  r.accepted_prefix_len = accepted;
  // Set only when some of the window was refused: with 4 tokens and 2 accepted it is 2, with all 4
  // accepted it stays empty.
  if (accepted < req.window_tokens.size()) r.divergence_point = accepted;
  r.correction = next;
  // Needs accepted_prefix_len and correction already set, since accepted_tokens works from the
  // record as filled so far.
  r.new_prefix_hash =
      *compute_prefix_hash(req.parent_prefix_hash, r.accepted_tokens(req.window_tokens));
  r.verify_pass_ms = 10;
  r.nonce_echo = req.nonce;
  r.sender = verifier().installation_id;
  resign(r);
  return r;
}

inline std::string text_of(const boost::json::value& v) {
  return *platform::json::to_text(v);
}
// Uses EXPECT because ASSERT cannot be used in a function that returns a value; text that does not
// parse fails the test and gives a JSON null.
inline boost::json::value value_of(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

}  // namespace corvane_session::testing
