#pragma once
// Readers of the "/proc" texts the sampler and the hardware probe use. Pure: text in, figures out.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_resource::parsers {

// An unsigned 64-bit decimal: digits only, one optional leading "+". A lone sign, any other
// character, an empty text or overflow gives none.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The kB figure of `key` in a "/proc/meminfo" text: the first line that is the key followed at
// once by ":" and whose first token after the colon parses; the unit word is not read.
std::optional<std::uint64_t> parse_meminfo_kib(std::string_view text, std::string_view key);

// The figures of "/proc/{pid}/stat" the tree walk needs, read after the last ")" so that a
// process name holding spaces or parentheses cannot shift them.
struct StatFields {
  std::uint32_t parent = 0;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;
};
std::optional<StatFields> parse_stat(std::string_view text);

// The resident pages of "/proc/{pid}/statm" (its second token).
std::optional<std::uint64_t> parse_statm_resident(std::string_view text);

// The number of lines of a "/proc/cpuinfo" text that begin with "processor".
std::uint32_t count_cpuinfo_processors(std::string_view text);

}  // namespace corvane_resource::parsers
