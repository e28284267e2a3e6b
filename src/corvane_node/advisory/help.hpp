#pragma once
// Built-in help: the fixed table of status words the page, the status record or the assistant can
// show, answered whenever the model-backed assistant is off or has no hosted model.

#include <array>
#include <string_view>
#include <vector>

namespace corvane_node::advisory {

struct HelpEntry {
  std::string_view label;  // lower-case status word of letters, digits and "_"
  std::string_view text;
};

// The status vocabularies' words, then the desktop's own reason for keeping a cloud profile out.
inline constexpr std::size_t kHelpRows = 48;
extern const std::array<HelpEntry, kHelpRows> HELP_TABLE;

// The rows whose label is one of the message's words, once each, in table order.
std::vector<const HelpEntry*> static_help_lookup(std::string_view message);

}  // namespace corvane_node::advisory
