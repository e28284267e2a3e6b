#pragma once
// The last check of an assistant request: the exact body bytes are parsed again, every value
// re-matched against the egress vocabulary, and the redactor must leave the whole body unchanged.
// A body that fails here is not sent.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string_view>

namespace corvane_node::advisory {

enum class RescanFailure : std::uint8_t {
  Unparsed,  // not JSON, not an object, or a member other than turn, context and history
  Mismatch,  // a value of one of the three members breaks its rule
  Scrubbed,  // the redactor's content scrub would change the body
  OverCap,   // longer than the byte cap
};

// A short word naming the failure, for telemetry.
std::string_view rescan_failure_word(RescanFailure failure);

std::expected<void, RescanFailure> choke_point_rescan_assistant(std::string_view body,
                                                                std::uint64_t cap_bytes);

// Whether an already serialised context value still has `declared_type`.
bool context_value_rematches(std::string_view declared_type, const boost::json::value& value);

}  // namespace corvane_node::advisory
