#pragma once
// What every chat road hands back: the reply record that send_chat gives the page, and the
// engage labels it carries (whether drafting ahead, family verification or the cross check took
// part in a turn, and why). Both serialise with their members in byte order of their names.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::chat {

struct EngageLabel {
  bool engaged = false;
  std::string reason;         // a snake_case word
  boost::json::object extra;  // further members of the label ("rounds", "cohort", ...)

  // {"engaged", "reason", then `extra`} with every member in byte order of its name.
  boost::json::value to_json() const;
  friend bool operator==(const EngageLabel&, const EngageLabel&) = default;
};

// A label that took no part for `reason`.
EngageLabel not_engaged(std::string_view reason);
// The composed road's label once it armed and failed before its reply.
EngageLabel spec_engage_fallback_label();
// The composed road's label on its reply.
EngageLabel measurement_unlocked_label(std::uint32_t rounds);
// The label a remote road's reply carries in place of any spec_engage under a preset above fast.
EngageLabel turn_not_local_label();

struct ChatReplyError {
  std::string code;
  std::string message;
  friend bool operator==(const ChatReplyError&, const ChatReplyError&) = default;
};

struct ChatReply {
  std::string content;
  std::string mode;
  std::uint64_t completion_tokens = 0;
  double tokens_per_second = 0.0;  // written as null when not finite
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> served_by;
  std::optional<std::string> served_profile;
  std::optional<EngageLabel> spec_engage;
  std::optional<EngageLabel> family_engage;
  std::optional<bool> family_verified;
  std::optional<EngageLabel> cross_check;
  std::optional<ChatReplyError> error;

  // The page's reply object; absent members are left out.
  boost::json::value to_json() const;
  boost::json::object to_object() const;
  friend bool operator==(const ChatReply&, const ChatReply&) = default;
};

// `members` re-inserted in byte order of their names (one level): what a reply or label that had
// members set into it is turned back into before it leaves.
boost::json::object sorted_members(const boost::json::object& members);

// Tokens per second over `elapsed_ms`; 0 when either is 0.
double tokens_per_second(std::uint64_t tokens, std::uint64_t elapsed_ms);

}  // namespace corvane_desktop::chat
