/*
 * Turns the round records of a session into JSON and back, hashes generation parameters, and
 * judges whether a commit's text fields and an accept fit. The two signed records go through one
 * strict reader, which settles the key set before it reads a value, so the first error found is
 * the same whatever order the frame's keys came in. The request adds its own window rule after
 * that reader succeeds. The parameter hash is taken over canonical JSON with whole numbers stored
 * as integers.
 */
#include "corvane_session/verifydrafts/records.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "corvane_session/detail/record.hpp"
#include "corvane_session/detail/words.hpp"
#include "corvane_session/texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

using namespace corvane_session::verifydrafts;

// A missing or null "round" or "prefix_hash" of a rejection reads as none.
CORVANE_SESSION_RECORD(RejectionFrame, false, 0b1100, r.session_id, r.code, r.round, r.prefix_hash)
CORVANE_SESSION_RECORD(CancelRoundFrame, false, 0, r.session_id, r.round, r.reason)
CORVANE_SESSION_RECORD(WirePrefixCommit, true, 0, r.session_id, r.round, r.previous_prefix_hash,
                       r.accepted_token_ids, r.new_prefix_hash, r.profile_id,
                       r.generation_params_hash, r.sender)
CORVANE_SESSION_RECORD(VerifyDrafts, true, 0, r.session_id, r.protocol_version, r.seq, r.round,
                       r.profile_id, r.parent_prefix_hash, r.generation_params_hash,
                       r.window_tokens, r.proposer_id, r.nonce, r.deadline_ms, r.sender,
                       r.signature)
CORVANE_SESSION_RECORD(VerifyDraftsResult, true, 0, r.session_id, r.protocol_version, r.seq,
                       r.round, r.accepted_prefix_len, r.divergence_point, r.correction,
                       r.new_prefix_hash, r.verify_pass_ms, r.nonce_echo, r.sender, r.signature)

namespace corvane_session::detail {
namespace {

// The strict reading of the two signed round records: every key present, no other key, then
// the values by type.
template <Record R>
std::expected<R, VerifyDraftsParseError> parse_strict(const value& v) {
  using Texts = typename RecordTraits<R>::Texts;
  if (!v.is_object())
    return std::unexpected(VerifyDraftsParseError::make<VerifyDraftsParseError::Kind::NotObject>());
  const auto& obj = v.get_object();
  // Walks the declared names, not the object, so a frame lacking both "seq" and "nonce" reports
  // "seq".
  for (const std::string_view name : Texts::fields)
    if (!obj.contains(name))
      return std::unexpected(
          VerifyDraftsParseError::make<VerifyDraftsParseError::Kind::MissingKey>(name));
  // Keeps the smallest unknown key instead of stopping at the first, so the error does not depend
  // on object order: "zeta" then "alpha" reports "alpha".
  std::optional<std::string_view> unknown;
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    if (std::find(Texts::fields.begin(), Texts::fields.end(), key) != Texts::fields.end()) continue;
    if (!unknown || key < *unknown) unknown = key;
  }
  if (unknown)
    return std::unexpected(
        VerifyDraftsParseError::make<VerifyDraftsParseError::Kind::UnknownKey>(*unknown));
  R out{};
  auto members = RecordTraits<R>::members(out);
  constexpr std::size_t n = std::tuple_size_v<decltype(members)>;
  // Index i pairs a name with a member, so the field names and the record's member list must stay
  // in the same order. The presence loop above guarantees that at() finds the key.
  for (std::size_t i = 0; i < n; ++i) {
    const value& field = obj.at(Texts::fields[i]);
    auto read = with_member(
        members, i, [&](auto& slot) { return read_slot(field, slot); },
        std::make_index_sequence<n>{});
    if (!read)
      return std::unexpected(VerifyDraftsParseError::make<VerifyDraftsParseError::Kind::Malformed>(
          read.error().to_string()));
  }
  return out;
}

// A whole float that a signed 64-bit integer holds exactly.
std::optional<std::int64_t> integral(float x) {
  // Infinity equals its own truncation, so the finite test is what stops it; 0.5 fails because it
  // truncates to 0.
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  constexpr float kTwo63 = 9223372036854775808.0F;
  // The bounds differ on purpose: -2^63 is a valid signed 64-bit value, while 2^63 is one past the
  // largest. The check must precede the cast, which is undefined for values out of range.
  if (x < -kTwo63 || x >= kTwo63) return std::nullopt;
  const auto i = static_cast<std::int64_t>(x);
  // Negative zero passes, since it compares equal to 0, and comes out as integer 0.
  if (static_cast<float>(i) != x) return std::nullopt;
  return i;
}

}  // namespace
}  // namespace corvane_session::detail

namespace corvane_session::verifydrafts {

CORVANE_SESSION_RECORD_IO(RejectionFrame)
CORVANE_SESSION_RECORD_IO(CancelRoundFrame)
CORVANE_SESSION_RECORD_IO(WirePrefixCommit)

WirePrefixCommit WirePrefixCommit::from(const CommitPrefix& c) {
  return WirePrefixCommit{c};
}

// Slices down to the base, which loses nothing because the wire type adds no fields of its own.
CommitPrefix WirePrefixCommit::to_commit_prefix() const {
  return *this;
}

// Looks at form alone; the session id, round, token ids and sender are not examined here.
bool WirePrefixCommit::passes_strict_carrier_schema() const {
  return is_profile_id_form(profile_id) && is_hash_text(previous_prefix_hash) &&
         is_hash_text(new_prefix_hash) && is_hash_text(generation_params_hash);
}

boost::json::object VerifyDrafts::to_json() const {
  return detail::write_record(*this);
}

std::expected<VerifyDrafts, VerifyDraftsParseError> VerifyDrafts::parse(
    const boost::json::value& v) {
  auto r = detail::parse_strict<VerifyDrafts>(v);
  // Reached with a fully typed record, so an empty window beside a null sender reports the sender.
  if (r && r->window_tokens.empty())
    return std::unexpected(
        VerifyDraftsParseError::make<VerifyDraftsParseError::Kind::EmptyWindow>());
  return r;
}

boost::json::object VerifyDraftsResult::to_json() const {
  return detail::write_record(*this);
}

std::expected<VerifyDraftsResult, VerifyDraftsParseError> VerifyDraftsResult::parse(
    const boost::json::value& v) {
  return detail::parse_strict<VerifyDraftsResult>(v);
}

std::vector<std::uint32_t> VerifyDraftsResult::accepted_tokens(
    std::span<const std::uint32_t> window) const {
  // The length comes from the peer and may exceed the window. With window {5, 6, 7}, length 2 and
  // correction 9 give {5, 6, 9}; length 10 without a correction gives the whole window.
  const std::size_t n = std::min<std::size_t>(accepted_prefix_len, window.size());
  std::vector<std::uint32_t> out(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
  if (correction) out.push_back(*correction);
  return out;
}

std::expected<std::string, ParamsHashError> batch_generation_params_hash(
    const GenerationParams& g) {
  const auto temperature = detail::integral(g.temperature);
  if (!temperature)
    return std::unexpected(ParamsHashError::make<ParamsHashError::Kind::NonIntegral>());
  const auto top_p = detail::integral(g.top_p);
  if (!top_p) return std::unexpected(ParamsHashError::make<ParamsHashError::Kind::NonIntegral>());
  boost::json::object o;
  // An unset seed stays in the object as null, which keeps it distinct from seed 0.
  o["seed"] = g.seed ? boost::json::value(*g.seed) : boost::json::value(nullptr);
  // Stored as an integer, so 1.0F enters the hashed object as 1.
  o["temperature"] = *temperature;
  o["top_k"] = static_cast<std::uint64_t>(g.top_k);
  o["top_p"] = *top_p;
  auto bytes = corvane_types::canonical::canonical_json(o);
  if (!bytes)
    return std::unexpected(
        ParamsHashError::make<ParamsHashError::Kind::Canonical>(std::move(bytes.error())));
  return platform::codec::hex_encode(platform::crypto::sha256(*bytes));
}

// The prefix test runs before substr, which throws when its start lies past the end; in a noexcept
// function that would terminate the program.
bool is_profile_id_form(std::string_view text) noexcept {
  return text.size() == texts::kProfileIdLength && text.starts_with(texts::kProfileIdPrefix) &&
         is_hash_text(text.substr(texts::kProfileIdPrefix.size()));
}

// Limits are inclusive, so a grant equal to the offer passes. The offer's profile id and
// parameters hash take no part in the decision.
bool eligible_batch_verifier(const negotiation::SessionOffer& offer,
                             const negotiation::SessionAccept& accept) {
  return accept.session_id == offer.session_id &&
         accept.protocol_version == offer.protocol_version && accept.preset == offer.preset &&
         accept.engine.batch_window_max >= 1 && accept.engine.batch_window_max <= WINDOW_CAP &&
         accept.budget.max_endpoints <= offer.budget.max_endpoints &&
         accept.budget.max_endpoint_seconds <= offer.budget.max_endpoint_seconds &&
         accept.budget.max_output_tokens <= offer.budget.max_output_tokens &&
         accept.engine.batch_verify && accept.engine.backend == offer.verifier_backend;
}

}  // namespace corvane_session::verifydrafts
