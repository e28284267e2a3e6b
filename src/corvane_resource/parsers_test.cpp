/*
 * Pins down what the text readers accept and refuse, using literal texts and no files. The stress
 * is on the edges: the largest 64-bit value, keys that are prefixes of others, process names that
 * imitate the fields after them, and texts that stop too early.
 */
#include "corvane_resource/parsers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane_resource::parsers {
namespace {

TEST(Parsers, UnsignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The two long figures are the largest 64-bit value and the one after it, so they sit on either
  // side of the overflow check.
  const Case cases[] = {
      {"0", 0},
      {"+4096", 4096},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << c.text;
}

TEST(Parsers, MeminfoKeysAndValues) {
  const std::string text =
      "MemTotalX:     1 kB\n"
      "MemTotal:      16384 kB\n"
      "MemFree:        100 kB\n"
      "MemAvailable:   abc kB\n"
      "MemAvailable:   +2048 kB\n"
      "Huge:\n";
  EXPECT_EQ(parse_meminfo_kib(text, "MemTotal"), 16384u);  // the "MemTotalX" line does not qualify
  EXPECT_EQ(parse_meminfo_kib(text, "MemAvailable"), 2048u);  // a bad value is passed over
  // Nothing follows the colon, so the token is empty and does not parse.
  EXPECT_EQ(parse_meminfo_kib(text, "Huge"), std::nullopt);
  EXPECT_EQ(parse_meminfo_kib(text, "Swap"), std::nullopt);
  // The line is exactly as long as the key, which must not lead to a read past its end.
  EXPECT_EQ(parse_meminfo_kib("MemTotal", "MemTotal"), std::nullopt);
  EXPECT_EQ(parse_meminfo_kib("MemTotal:7", "MemTotal"), 7u);
}

TEST(Parsers, StatFieldsAfterTheLastParenthesis) {
  const auto tail = std::string(" S 7 1 1 0 -1 4194560 100 0 0 0 25 5 0 0 20 0 1 0 100");
  // The name "a) S 99 (b" would give parent 99 if reading began after the first ")".
  for (const std::string name : {"plain", "a) S 99 (b", "two words", ")", "((x))"}) {
    const auto fields = parse_stat("42 (" + name + ")" + tail);
    ASSERT_TRUE(fields) << name;
    EXPECT_EQ(fields->parent, 7u) << name;
    EXPECT_EQ(fields->utime, 25u) << name;
    EXPECT_EQ(fields->stime, 5u) << name;
  }
  EXPECT_FALSE(parse_stat("42 no parenthesis S 7 1 1 0 -1 4194560 100 0 0 0 25 5"));
  // Twelve tokens follow the name, one short of the system time.
  EXPECT_FALSE(parse_stat("42 (short) S 7 1 1 0 -1 4194560 100 0 0 0 25"));
  EXPECT_FALSE(parse_stat("42 (bad) S x 1 1 0 -1 4194560 100 0 0 0 25 5"));
  // 4294967296 is 2^32, the first parent that does not fit a pid.
  EXPECT_FALSE(parse_stat("42 (big) S 4294967296 1 1 0 -1 4194560 100 0 0 0 25 5"));
}

TEST(Parsers, StatmAndCpuinfo) {
  EXPECT_EQ(parse_statm_resident("2500 300 10 0\n"), 300u);
  EXPECT_EQ(parse_statm_resident("2500\n"), std::nullopt);
  EXPECT_EQ(parse_statm_resident("2500 x\n"), std::nullopt);
  // The last line begins with a space, so it does not count.
  EXPECT_EQ(
      count_cpuinfo_processors("processor\t: 0\nmodel\t: x\n\nprocessor\t: 1\n processor: 2\n"),
      2u);
  EXPECT_EQ(count_cpuinfo_processors(""), 0u);
}

}  // namespace
}  // namespace corvane_resource::parsers
