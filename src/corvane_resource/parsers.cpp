/*
 * Cuts figures out of process filesystem texts through string views, without copying any text.
 * Line readers take one line at a time off the front of their own view, and next_token does the
 * same for words. The decimal figures all pass through parse_u64, so a missing, malformed or
 * overflowing one ends as an empty optional, never as a wrong number.
 */
#include "corvane_resource/parsers.hpp"

#include <limits>

#include "corvane_resource/texts.hpp"

namespace corvane_resource::parsers {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The next whitespace-separated token of `rest` (advanced past it), or an empty view at the end.
std::string_view next_token(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && !is_space(rest[j])) ++j;
  // At the end of the text both indexes equal its size, so the token is empty, which callers read
  // as "no more".
  const auto token = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return token;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product could wrap. For a last digit of 6 the limit is
    // 1844674407370955160, so 18446744073709551616 is refused, while the same number ending in 5
    // passes.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_meminfo_kib(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and a last line without a newline would loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The length test comes first because it makes line[key.size()] a valid index.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    if (auto value = parse_u64(next_token(rest))) return value;
  }
  return std::nullopt;
}

std::optional<StatFields> parse_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Tokens after the name: 1 state, 2 parent, 3..11 skipped, 12 utime, 13 stime.
  std::string_view tokens[13];
  for (auto& t : tokens) {
    t = next_token(rest);
    // Fewer than 13 tokens means a cut-off text, and no partial figures are returned.
    if (t.empty()) return std::nullopt;
  }
  const auto parent = parse_u64(tokens[1]);
  const auto utime = parse_u64(tokens[11]);
  const auto stime = parse_u64(tokens[12]);
  // The parent must fit 32 bits before the cast below, which would silently drop the high bits.
  if (!parent || *parent > std::numeric_limits<std::uint32_t>::max() || !utime || !stime) {
    return std::nullopt;
  }
  return StatFields{static_cast<std::uint32_t>(*parent), *utime, *stime};
}

std::optional<std::uint64_t> parse_statm_resident(std::string_view text) {
  (void)next_token(text);
  // The first token was dropped above; if it was the only one, this one is empty and parse_u64
  // gives none.
  return parse_u64(next_token(text));
}

std::uint32_t count_cpuinfo_processors(std::string_view text) {
  std::uint32_t count = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (text.substr(0, end).starts_with(texts::kProcessorPrefix)) ++count;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return count;
}

}  // namespace corvane_resource::parsers
