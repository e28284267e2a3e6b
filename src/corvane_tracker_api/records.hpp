#pragma once
// Hub replies the node reads: peers serving a profile, an issued lease, and the heartbeat reply.
// Members of other names are passed over; a reply that does not fit fails whole.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/error.hpp"

namespace corvane_tracker_api {

struct PeerEntry {
  std::string peer_id;
  std::vector<std::string> addresses;
  std::uint64_t queue_ms = 0;
  std::uint8_t free_slots = 0;
  std::string last_seen_at;
  std::optional<std::string> capacity_class;
  std::string lease_expires_at;
  friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

struct LeaseIssued {
  std::string token;  // the eligibility lease in wire form
  friend bool operator==(const LeaseIssued&, const LeaseIssued&) = default;
};

struct Standing {
  std::string grade;
  double served_tok_per_sec = 0;
  double served_tokens_decayed = 0;
  std::uint32_t strikes = 0;
  friend bool operator==(const Standing&, const Standing&) = default;
};

struct Notice {
  std::string type;
  std::vector<std::string> peer_ids;
  std::vector<std::string> token_nonces;
  std::optional<std::uint64_t> catalog_version;
  std::optional<std::string> until_at;
  std::optional<std::string> reason;
  friend bool operator==(const Notice&, const Notice&) = default;
};

struct HeartbeatResponse {
  std::string lease_expires_at;
  std::string relay_ticket;  // empty when the hub sent none
  std::string relay_addr;    // empty when the hub sent none
  std::vector<Notice> notices;
  std::optional<Standing> standing;
  std::optional<std::string> suspended_until_at;
  friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};

platform::json::Result<PeerEntry> peer_entry_from(const boost::json::value& v);
platform::json::Result<std::vector<PeerEntry>> peer_entries_from(const boost::json::value& v);
platform::json::Result<LeaseIssued> lease_issued_from(const boost::json::value& v);
platform::json::Result<Standing> standing_from(const boost::json::value& v);
platform::json::Result<Notice> notice_from(const boost::json::value& v);
platform::json::Result<HeartbeatResponse> heartbeat_response_from(const boost::json::value& v);

}  // namespace corvane_tracker_api
