#pragma once
// The records that open a verify-drafts session: the proposer's offer, lease carrier and signed
// pin carrier, the verifier's accept or reject, and the enumerations they carry.
//
// Every record is written as a JSON object with all of its keys (null for an absent value) in
// ascending byte order of the names, and read from a parsed JSON value: keys in any order, or the
// array form by position. The lease and pin carriers refuse keys they do not have; the other
// records pass over them.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_session/texts.hpp"
#include "platform/error/error.hpp"
#include "platform/json/error.hpp"

namespace corvane_session::negotiation {

enum class Preset : std::uint8_t { fast, balanced, deep, verified, maximum };
enum class Backend : std::uint8_t { cpu, vulkan };
enum class SessionRejectReason : std::uint8_t {
  preset_unavailable,
  backend_mismatch,
  batch_verify_unsupported,
  budget_infeasible,
  profile_mismatch,
  params_mismatch,
  pin_mismatch,
  content_carriage_refused,
};
enum class CancelRoundReason : std::uint8_t { parent_mismatch, round_mismatch, commit_mismatch };
enum class FrameRejectReason : std::uint8_t {
  bad_frame,
  replayed_request,
  expired_token,
  cancelled_by_peer,
  profile_mismatch,
  payload_too_large,
  overloaded,
  deadline_exceeded,
};

// The wire word of an enumeration value ("fast", "bad_frame", ...).
template <class E>
std::string_view wire_word(E value);
// An enumeration from its wire word, or from an object whose one key is the word and whose value
// is null. Case matters.
template <class E>
platform::json::Result<E> word_from_json(const boost::json::value& v);

struct SessionBudget {
  std::uint32_t max_endpoints = 0;
  std::uint64_t max_endpoint_seconds = 0;
  std::uint32_t max_output_tokens = 0;

  boost::json::object to_json() const;
  static platform::json::Result<SessionBudget> from_json(const boost::json::value& v);
  friend bool operator==(const SessionBudget&, const SessionBudget&) = default;
};

struct EngineDisclosure {
  Backend backend = Backend::cpu;
  bool batch_verify = false;
  std::uint32_t batch_window_max = 0;  // read as it comes; users hold it to 1..=WINDOW_CAP

  boost::json::object to_json() const;
  static platform::json::Result<EngineDisclosure> from_json(const boost::json::value& v);
  friend bool operator==(const EngineDisclosure&, const EngineDisclosure&) = default;
};

struct SessionOffer {
  std::string session_id;
  std::string protocol_version;
  Preset preset = Preset::fast;
  SessionBudget budget;
  Backend verifier_backend = Backend::cpu;
  std::string profile_id;
  std::string generation_params_hash;

  boost::json::object to_json() const;
  static platform::json::Result<SessionOffer> from_json(const boost::json::value& v);
  friend bool operator==(const SessionOffer&, const SessionOffer&) = default;
};

struct SessionAccept {
  std::string session_id;
  std::string protocol_version;
  Preset preset = Preset::fast;
  SessionBudget budget;
  EngineDisclosure engine;

  boost::json::object to_json() const;
  static platform::json::Result<SessionAccept> from_json(const boost::json::value& v);
  friend bool operator==(const SessionAccept&, const SessionAccept&) = default;
};

struct SessionReject {
  std::string session_id;
  std::string protocol_version;
  SessionRejectReason reason = SessionRejectReason::preset_unavailable;

  boost::json::object to_json() const;
  static platform::json::Result<SessionReject> from_json(const boost::json::value& v);
  friend bool operator==(const SessionReject&, const SessionReject&) = default;
};

// The proposer's eligibility lease in its wire form, sent first when the proposer has one.
struct WireSessionLease {
  std::string lease;

  boost::json::object to_json() const;
  // Strict: a key other than "lease" is refused.
  static platform::json::Result<WireSessionLease> from_json(const boost::json::value& v);
  friend bool operator==(const WireSessionLease&, const WireSessionLease&) = default;
};

// Why a pin carrier's own form is wrong; the rules are checked in this order. The display is the
// refusal word of the verifier's carrier admission: "protocol_version", ..., "commitment_form",
// and "pin_mismatch" for a commitment that does not match.
struct PinCarrierDefectSpec {
  enum class Kind : std::uint8_t {
    ProtocolVersion,
    RoundNotSessionOpen,
    SeqBaseline,
    EmptyPromptTokens,
    ParamsHashForm,
    CommitmentForm,
    CommitmentMismatch,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::ProtocolVersion, texts::kPinCarrierDefectWords[0]},
      {Kind::RoundNotSessionOpen, texts::kPinCarrierDefectWords[1]},
      {Kind::SeqBaseline, texts::kPinCarrierDefectWords[2]},
      {Kind::EmptyPromptTokens, texts::kPinCarrierDefectWords[3]},
      {Kind::ParamsHashForm, texts::kPinCarrierDefectWords[4]},
      {Kind::CommitmentForm, texts::kPinCarrierDefectWords[5]},
      {Kind::CommitmentMismatch, texts::kPinCarrierDefectWords[6]},
  };
};
using PinCarrierDefect = platform::error::Error<PinCarrierDefectSpec>;

// Pins the prompt for the whole session; signed by the proposer (verifydrafts/signing.hpp).
struct WirePinCarrier {
  std::string session_id;
  std::string protocol_version;
  std::uint64_t seq = 0;
  std::uint32_t round = 0;
  std::string profile_id;
  std::string generation_params_hash;
  std::vector<std::uint32_t> prompt_tokens;
  std::string pin_commitment;
  std::string nonce;
  std::uint32_t deadline_ms = 0;
  std::string sender;
  std::string signature;

  // The first broken rule of the carrier's own form, or success.
  std::expected<void, PinCarrierDefect> validate() const;
  // "pin_commitment" equals the commitment of "prompt_tokens".
  bool commitment_matches() const;
  // Compact text with the keys in declared order, as long as the written object; the proposer
  // measures a carrier against the frame limit with it.
  std::string to_json_text() const;

  boost::json::object to_json() const;
  // Strict: a key the carrier does not have is refused.
  static platform::json::Result<WirePinCarrier> from_json(const boost::json::value& v);
  friend bool operator==(const WirePinCarrier&, const WirePinCarrier&) = default;
};

// Lowercase hex SHA-256 over the tokens, each as 4 bytes little-endian; the empty list gives the
// digest of empty input.
std::string pin_commitment_of(std::span<const std::uint32_t> tokens);

}  // namespace corvane_session::negotiation
