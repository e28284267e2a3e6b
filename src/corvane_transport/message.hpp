#pragma once
// Peer messages: the twelve records exchanged over a peer session, their compact externally
// tagged JSON form, and the strict one-pass reader of a received frame body.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/error.hpp"

namespace platform::json {
class TextReader;
}

namespace corvane_transport::message {

// ---- the job receipt carried in `completed`

struct JobReceiptPeer {
  std::string peer_id;
  std::string installation_id;
  std::string role;
  friend bool operator==(const JobReceiptPeer&, const JobReceiptPeer&) = default;
};

struct JobReceipt {
  std::string request_id;
  std::string profile_id;
  std::string preset;
  std::string mode_id;
  std::string cohort_digest;
  std::vector<JobReceiptPeer> peers;
  std::string started_at;
  std::string ended_at;
  std::string outcome;
  std::uint64_t accepted_tokens = 0;
  std::uint64_t verified_tokens = 0;
  std::uint64_t endpoint_seconds = 0;
  std::string usage_digest;
  boost::json::value budgets;  // any JSON value, held as read
  std::string server_signature;
  std::string requester_signature;

  // From JSON text, the reader standing before the value (object or array of 16).
  static platform::json::Result<JobReceipt> deserialize(platform::json::TextReader& reader);
  // From a parsed value: errors without position.
  static platform::json::Result<JobReceipt> deserialize(const boost::json::value& v);
  // Into a JSON object (members inserted in the bytewise order of their names, so text written
  // from it lists them that way).
  boost::json::value serialize() const;

  friend bool operator==(const JobReceipt&, const JobReceipt&) = default;
};

// ---- nested request records

struct ChatMessage {
  std::string role;
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct Sampling {
  double temperature = 0;
  double top_p = 0;
  std::uint32_t top_k = 0;
  std::optional<std::uint64_t> seed;

  static platform::json::Result<Sampling> deserialize(platform::json::TextReader& reader);
  friend bool operator==(const Sampling&, const Sampling&) = default;
};

// The `messages` list reader.
platform::json::Result<std::vector<ChatMessage>> read_messages(platform::json::TextReader& reader);

// ---- the twelve records

struct Handshake {
  std::string protocol_version, peer_id, installation_id, profile_id, runtime_name, runtime_build,
      ts, nonce, signature;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};
struct HandshakeAck {
  bool ok = false;
  std::string error_code;
  std::uint32_t queue_position = 0;
  std::uint32_t eta_ms = 0;
  friend bool operator==(const HandshakeAck&, const HandshakeAck&) = default;
};
struct InferenceRequest {
  std::string request_id;
  std::string profile_id;
  std::string capability_token;
  std::vector<ChatMessage> messages;
  Sampling sampling;
  std::uint32_t max_tokens = 0;
  std::uint32_t deadline_ms = 0;
  bool stream = false;
  friend bool operator==(const InferenceRequest&, const InferenceRequest&) = default;
};
struct TokenDelta {
  std::string request_id;
  std::string delta;
  std::uint32_t index = 0;
  friend bool operator==(const TokenDelta&, const TokenDelta&) = default;
};
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t prefill_ms = 0;
  std::uint32_t decode_ms = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct StreamError {
  std::string request_id;
  std::string code;
  std::string message;
  bool retryable_peer_hint = false;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};
struct Cancelled {
  std::string request_id;
  std::string reason;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Completed {
  std::string request_id;
  std::string finish_reason;
  std::optional<JobReceipt> job_receipt;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Cancel {
  std::string request_id;
  std::string reason;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct ReceiptAck {
  std::string request_id;
  friend bool operator==(const ReceiptAck&, const ReceiptAck&) = default;
};
struct Accepted {
  std::string request_id;
  std::uint32_t queue_position = 0;
  std::uint32_t eta_ms = 0;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Control {
  std::string kind;
  std::string nonce;

  // kind "ping" and 32 lowercase hex digits from 16 fresh random bytes. The random source
  // cannot fail silently: the process stops when it does.
  static Control ping();
  // kind "pong" and the nonce unchanged.
  static Control pong(std::string nonce);
  friend bool operator==(const Control&, const Control&) = default;
};

// ---- the message

// Index order = tag order: handshake, handshake_ack, ..., control.
using WireBody =
    std::variant<Handshake, HandshakeAck, InferenceRequest, TokenDelta, Usage, StreamError,
                 Cancelled, Completed, Cancel, ReceiptAck, Accepted, Control>;

struct WireMessage {
  WireBody body;

  // The tag ("usage") and the record's name ("Usage") of this message.
  std::string_view tag() const;
  std::string_view kind_name() const;

  // Appends {"tag":{...members in declared order...}}, no whitespace. A NaN or infinite
  // temperature or top_p is refused (nothing a peer could read back) and nothing is appended.
  platform::json::Result<void> serialize(std::string& out) const;

  // Reads one whole frame body; every error carries its line and column.
  static platform::json::Result<WireMessage> read(std::span<const std::uint8_t> body);
  static platform::json::Result<WireMessage> read(std::string_view body);
  // The record index 0 to 11 of a tag, or "unknown variant" listing the twelve tags.
  static platform::json::Result<std::size_t> read_tag(std::string_view tag);
  // Reads the record of index `index` at the reader (standing before its value).
  static platform::json::Result<WireMessage> read_body(platform::json::TextReader& reader,
                                                       std::size_t index);

  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

}  // namespace corvane_transport::message
