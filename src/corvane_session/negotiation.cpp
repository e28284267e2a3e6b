/*
 * Gives the negotiation records their JSON form and the pin carrier its own checks. The record
 * descriptions come first, because the reader and writer templates behind to_json and from_json
 * take field order, strictness and optional fields from them. Enumerations go through the same
 * slot functions as record members. The carrier's validation looks at plain fields and hash forms,
 * then recomputes the commitment from the prompt tokens.
 */
#include "corvane_session/negotiation.hpp"

#include <fmt/core.h>

#include "corvane_session/detail/record.hpp"
#include "corvane_session/detail/tokens.hpp"
#include "corvane_session/detail/words.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/write.hpp"

using namespace corvane_session::negotiation;

// Members must follow the order of the field names in the record's texts, since the two are paired
// by position alone; swapping two members of the same type would still compile and exchange their
// values on the wire. A mask of 0 makes every key required in the object form.
CORVANE_SESSION_RECORD(SessionBudget, false, 0, r.max_endpoints, r.max_endpoint_seconds,
                       r.max_output_tokens)
CORVANE_SESSION_RECORD(EngineDisclosure, false, 0, r.backend, r.batch_verify, r.batch_window_max)
CORVANE_SESSION_RECORD(SessionOffer, false, 0, r.session_id, r.protocol_version, r.preset, r.budget,
                       r.verifier_backend, r.profile_id, r.generation_params_hash)
CORVANE_SESSION_RECORD(SessionAccept, false, 0, r.session_id, r.protocol_version, r.preset,
                       r.budget, r.engine)
CORVANE_SESSION_RECORD(SessionReject, false, 0, r.session_id, r.protocol_version, r.reason)
CORVANE_SESSION_RECORD(WireSessionLease, true, 0, r.lease)
CORVANE_SESSION_RECORD(WirePinCarrier, true, 0, r.session_id, r.protocol_version, r.seq, r.round,
                       r.profile_id, r.generation_params_hash, r.prompt_tokens, r.pin_commitment,
                       r.nonce, r.deadline_ms, r.sender, r.signature)

namespace corvane_session::negotiation {

template <class E>
std::string_view wire_word(E value) {
  // The value must be a declared enumerator, as it indexes the table with no range check:
  // Preset::deep is 2 and picks the third word.
  return detail::EnumWords<E>::words[static_cast<std::size_t>(value)];
}

template <class E>
platform::json::Result<E> word_from_json(const boost::json::value& v) {
  E out{};
  if (auto r = detail::read_slot(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The header only declares these two templates, so an enumeration needs an instantiation here
// before other units can link against them.
#define CORVANE_SESSION_ENUM(E)              \
  template std::string_view wire_word<E>(E); \
  template platform::json::Result<E> word_from_json<E>(const boost::json::value&);
CORVANE_SESSION_ENUM(Preset)
CORVANE_SESSION_ENUM(Backend)
CORVANE_SESSION_ENUM(SessionRejectReason)
CORVANE_SESSION_ENUM(CancelRoundReason)
CORVANE_SESSION_ENUM(FrameRejectReason)
#undef CORVANE_SESSION_ENUM

CORVANE_SESSION_RECORD_IO(SessionBudget)
CORVANE_SESSION_RECORD_IO(EngineDisclosure)
CORVANE_SESSION_RECORD_IO(SessionOffer)
CORVANE_SESSION_RECORD_IO(SessionAccept)
CORVANE_SESSION_RECORD_IO(SessionReject)
CORVANE_SESSION_RECORD_IO(WireSessionLease)
CORVANE_SESSION_RECORD_IO(WirePinCarrier)

std::expected<void, PinCarrierDefect> WirePinCarrier::validate() const {
  using K = PinCarrierDefect::Kind;
  auto defect = [](K k) { return std::unexpected(PinCarrierDefect::make(k)); };
  // The first failing line decides the result, so reordering these checks changes which defect a
  // carrier with several of them reports.
  if (protocol_version != PROTOCOL_VERSION) return defect(K::ProtocolVersion);
  if (round != 0) return defect(K::RoundNotSessionOpen);
  if (seq < 1) return defect(K::SeqBaseline);
  if (prompt_tokens.empty()) return defect(K::EmptyPromptTokens);
  if (!is_hash_text(generation_params_hash)) return defect(K::ParamsHashForm);
  if (!is_hash_text(pin_commitment)) return defect(K::CommitmentForm);
  // Runs last because it hashes the whole prompt, and so that a commitment of bad form is not
  // reported as a mismatch.
  if (!commitment_matches()) return defect(K::CommitmentMismatch);
  return {};
}

bool WirePinCarrier::commitment_matches() const {
  return pin_commitment == pin_commitment_of(prompt_tokens);
}

std::string WirePinCarrier::to_json_text() const {
  std::string out;
  // A record of strings and integers always writes.
  (void)platform::json::write(detail::write_record<WirePinCarrier, true>(*this), out);
  return out;
}

std::string pin_commitment_of(std::span<const std::uint32_t> tokens) {
  platform::crypto::Sha256 hash;
  // Token 258 (0x102), for example, enters the hash as the bytes 02 01 00 00.
  detail::hash_tokens_le(hash, tokens);
  return platform::codec::hex_encode(hash.finish());
}

}  // namespace corvane_session::negotiation
