/*
 * Pins down the exact output of the redactor in three ways. A table and a marker test go through
 * redact_field, where key rules, scrubbing and the length cut act together. The random and the
 * large text go to scrub_content, where neither a key nor the limit plays a part. The random texts
 * are compared with a slow reference scrubber kept here, so a change to the credential forms they
 * exercise has to be made in both places.
 */
#include "corvane_telemetry/redact.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane_telemetry::redact {
namespace {

// `n` counts copies, not bytes: 257 copies of the two-byte "\xC3\xA9" are 514 bytes but 257
// characters, one over the cut limit.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// `expected` is the whole output, so a case fixes what must remain as well as what is masked.
struct Case {
  const char* name;
  std::string key;
  std::string value;
  std::string expected;
};

TEST(Redactor, RedactFieldCases) {
  // The last JWT segment has no known prefix and no run of 32 hex digits, so it stays in the
  // output. A dot ends a token run, which is why the two segments before it get a marker each.
  const std::string jwt_sig = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // Scrubbing comes before the cut: 300 times "f" shrinks to an 18-character marker and gets no
  // cut suffix. Prefixes match inside words too: "risk-assessment" holds "sk-" followed by ten
  // token characters, so only "ri" is left of it.
  const std::vector<Case> cases = {
      // sensitive keys: only the lower-cased key and the length in characters survive
      {"accented prompt counts characters", "Prompt", "h\xC3\xA9llo", "[REDACTED:prompt len=5]"},
      {"empty api key", "API_KEY", "", "[REDACTED:api_key len=0]"},
      {"sensitive value is not scrubbed", "token", "hf_abcdefgh12", "[REDACTED:token len=13]"},
      {"every listed key", "Pin_Commitment", "x", "[REDACTED:pin_commitment len=1]"},
      // only A to Z are lower-cased: the Kelvin sign does not turn TOKEN into a sensitive key
      {"non-ASCII letters stay as they are", "TO\u212AEN", "abc", "abc"},
      {"longer key is not sensitive", "prompt_tokens_count", "[1,2]", "[REDACTED:TOKEN_ARRAY]"},
      {"prefix word is not sensitive", "my_prompt", "hello", "hello"},
      {"suffix word is not sensitive", "prompt_len", "12", "12"},
      // token-id arrays
      {"spaced token array", "ids", " [1, 2, 3] ", "[REDACTED:TOKEN_ARRAY]"},
      {"single token", "ids", "[42]", "[REDACTED:TOKEN_ARRAY]"},
      {"empty brackets", "ids", "[]", "[]"},
      {"space in brackets", "ids", "[ ]", "[ ]"},
      {"empty middle piece", "ids", "[1,,2]", "[1,,2]"},
      {"trailing comma", "ids", "[1,2,]", "[1,2,]"},
      {"sign", "ids", "[-1]", "[-1]"},
      {"decimal point", "ids", "[1.5]", "[1.5]"},
      {"space inside number", "ids", "[1 2]", "[1 2]"},
      {"unicode white space around", "ids", "\xE3\x80\x80[7]\xC2\xA0", "[REDACTED:TOKEN_ARRAY]"},
      // cut at 256 characters
      {"300 characters are cut", "note", repeat("z", 300), repeat("z", 256) + "\u2026[TRUNCATED]"},
      {"256 characters stay whole", "note", repeat("z", 256), repeat("z", 256)},
      {"cut counts characters", "note", repeat("\xC3\xA9", 257),
       repeat("\xC3\xA9", 256) + "\u2026[TRUNCATED]"},
      {"scrubbing below the limit avoids the cut", "note", repeat("f", 300), "[REDACTED:HEXBLOB]"},
      // bearer credentials
      {"authorization header", "header", "Authorization: Bearer abcdefgh",
       "Authorization: [REDACTED:BEARER]"},
      {"seven characters are too short", "header", "Bearer abcdefg", "Bearer abcdefg"},
      {"second space before token", "header", "Bearer  abcdefgh", "Bearer  abcdefgh"},
      {"bearer run counts characters", "header", "Bearer " + repeat("\xC3\xA9", 7),
       "Bearer " + repeat("\xC3\xA9", 7)},
      {"bearer run of eight characters", "header", "Bearer " + repeat("\xC3\xA9", 8) + " end",
       "[REDACTED:BEARER] end"},
      {"lower-case bearer is no prefix", "header", "bearer abcdefghij", "bearer abcdefghij"},
      // hexadecimal blobs
      {"31 hex digits stay", "note", repeat("a", 31), repeat("a", 31)},
      {"32 hex digits go", "note", repeat("B", 32), "[REDACTED:HEXBLOB]"},
      {"sha-256 digest in a message", "note",
       "digest " + repeat("0123456789abcdef", 4) + " mismatch",
       "digest [REDACTED:HEXBLOB] mismatch"},
      {"300 hex digits, no cut suffix", "note", repeat("0123456789", 30), "[REDACTED:HEXBLOB]"},
      // profile ids and shadow traces are names, not secrets: kept in exactly their form
      {"profile id", "profile", "cvp1:" + repeat("0123456789abcdef", 4),
       "cvp1:" + repeat("0123456789abcdef", 4)},
      {"profile id in a message", "note", "serving cvp1:" + repeat("ab", 32) + ", 3 peers",
       "serving cvp1:" + repeat("ab", 32) + ", 3 peers"},
      {"shadow trace", "trace", "shadow-" + repeat("0f", 16), "shadow-" + repeat("0f", 16)},
      {"two profile ids", "note", "cvp1:" + repeat("a", 64) + " cvp1:" + repeat("b", 64),
       "cvp1:" + repeat("a", 64) + " cvp1:" + repeat("b", 64)},
      {"upper-case profile id", "note", "cvp1:" + repeat("A", 64), "cvp1:[REDACTED:HEXBLOB]"},
      {"63 digits after cvp1:", "note", "cvp1:" + repeat("a", 63), "cvp1:[REDACTED:HEXBLOB]"},
      {"65 digits after cvp1:", "note", "cvp1:" + repeat("a", 65), "cvp1:[REDACTED:HEXBLOB]"},
      {"32 digits after cvp1:", "note", "cvp1:" + repeat("a", 32), "cvp1:[REDACTED:HEXBLOB]"},
      {"64 digits after shadow-", "note", "shadow-" + repeat("a", 64), "shadow-[REDACTED:HEXBLOB]"},
      {"33 digits after shadow-", "note", "shadow-" + repeat("a", 33), "shadow-[REDACTED:HEXBLOB]"},
      {"a request id is still masked", "note", "chat-" + repeat("a", 32),
       "chat-[REDACTED:HEXBLOB]"},
      {"other prefix", "note", "cvp2:" + repeat("a", 64), "cvp2:[REDACTED:HEXBLOB]"},
      {"hex after a profile id", "note", "cvp1:" + repeat("a", 64) + ":" + repeat("c", 32),
       "cvp1:" + repeat("a", 64) + ":[REDACTED:HEXBLOB]"},
      {"profile id as a bearer token", "header", "Bearer cvp1:" + repeat("a", 64),
       "[REDACTED:BEARER]"},
      {"profile id under a sensitive key", "secret", "cvp1:" + repeat("a", 64),
       "[REDACTED:secret len=69]"},
      // prefixes
      {"hyphenated word with the api-key prefix", "note", "risk-assessment report",
       "ri[REDACTED:API_KEY] report"},
      {"short hub prefix then a real token", "note", "hf_short then hf_abcdefgh12",
       "hf_short then [REDACTED:HF_TOKEN]"},
      {"api key then hub token", "note", "sk-abcdefgh12 and hf_ABCDEFGH_-9",
       "[REDACTED:API_KEY] and [REDACTED:HF_TOKEN]"},
      {"jwt", "note", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0." + jwt_sig,
       "[REDACTED:JWT].[REDACTED:JWT]." + jwt_sig},
      {"bearer with a hub token", "header", "Bearer hf_abcdefgh12", "Bearer [REDACTED:HF_TOKEN]"},
      {"run stops at non-ASCII", "note", "hf_abcdefgh\xC3\xA9rest",
       "[REDACTED:HF_TOKEN]\xC3\xA9rest"},
      {"prefix inside a word", "note", "xxhf_abcdefghyy/z", "xx[REDACTED:HF_TOKEN]/z"},
      {"plain text unchanged", "note", "nothing to see here", "nothing to see here"},
  };
  const Redactor r;
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(r.redact_field(c.key, c.value), c.expected) << c.name;
  }
}

// The limit applies only to text that neither the key rule nor the array rule has replaced.
TEST(Redactor, MarkersAreNeverCut) {
  const Redactor r;
  EXPECT_EQ(r.redact_field("content", repeat("x", 5000)), "[REDACTED:content len=5000]");
  std::string ids = "[";
  for (int i = 0; i < 400; ++i) ids += std::to_string(i) + ",";
  // The final number is needed: a list ending in a comma is not a token array, and these 1493
  // characters would then be cut instead of replaced.
  ids += "1]";
  EXPECT_EQ(r.redact_field("ids", ids), "[REDACTED:TOKEN_ARRAY]");
  EXPECT_EQ(r.value_limit(), 256u);
}

// The definition, written out as directly as possible: find each form's leftmost valid
// occurrence, take the first form that has one, and scrub both sides.
struct Naive {
  static bool token_char(char c) {
    // The cast matters because isalnum is undefined for negative values, which bytes of non-ASCII
    // letters have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  }
  static bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  // Only the ASCII space and tab count as white space in the generated texts, and every
  // non-ASCII piece is a two-byte letter, so characters are counted per lead byte here.
  static bool space(char c) { return c == ' ' || c == '\t'; }
  static std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped: of C3 A9 only C3 counts, giving
    // one character.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }

  // Gives the leftmost valid occurrence of one form as begin and end offsets, end exclusive. Forms
  // 0 to 3 index `prefixes`, form 4 is the hex run; the numbers must match the order of `markers`
  // in scrub.
  static std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view t, int form) {
    static const char* prefixes[] = {"hf_", "sk-", "eyJ", "Bearer "};
    if (form < 4) {
      const std::string_view p = prefixes[form];
      // A candidate that is too short must not end the search: in "hf_short then hf_abcdefgh12"
      // the first has five characters after its prefix, and the second is the match.
      for (std::size_t i = t.find(p); i != std::string_view::npos; i = t.find(p, i + 1)) {
        std::size_t e = i + p.size();
        // The first three forms stop at the first character that is not a token character; a
        // bearer run goes on to white space and so takes in punctuation and non-ASCII letters.
        if (form < 3) {
          while (e < t.size() && token_char(t[e])) ++e;
        } else {
          while (e < t.size() && !space(t[e])) ++e;
        }
        // The minimum excludes the prefix and counts characters: seven two-byte letters after
        // "Bearer " are 14 bytes, yet too short.
        if (chars(t.substr(i + p.size(), e - i - p.size())) >= 8) return std::pair{i, e};
      }
      return std::nullopt;
    }
    // The loop header has no step, since the body moves `i` past one non-hex character or past a
    // whole run.
    for (std::size_t i = 0; i < t.size();) {
      if (!hex(t[i])) {
        ++i;
        continue;
      }
      std::size_t e = i;
      while (e < t.size() && hex(t[e])) ++e;
      if (e - i >= 32) return std::pair{i, e};
      // Starting again inside a short run could only find a shorter one.
      i = e;
    }
    return std::nullopt;
  }

  // Both sides are scrubbed separately, so no match spans a marker and no marker is scanned again.
  // For "Bearer hf_abcdefgh12" the hub token goes first; the left side "Bearer " then has nothing
  // after its prefix and stays.
  static std::string scrub(std::string_view t) {
    // The order is also the priority: an earlier form wins even when a later one starts further
    // left.
    static const char* markers[] = {"[REDACTED:HF_TOKEN]", "[REDACTED:API_KEY]", "[REDACTED:JWT]",
                                    "[REDACTED:BEARER]", "[REDACTED:HEXBLOB]"};
    for (int f = 0; f < 5; ++f) {
      if (auto occ = find(t, f)) {
        return scrub(t.substr(0, occ->first)) + markers[f] + scrub(t.substr(occ->second));
      }
    }
    return std::string(t);
  }
};

TEST(Redactor, ScrubAgreesWithTheDirectDefinitionOnRandomTexts) {
  // Several pieces sit at a threshold: "hf_abcdefgh" has just the eight characters needed, and the
  // 31-digit hex piece needs one more digit. No piece contains "v" or "w", so "cvp1:" and
  // "shadow-" cannot arise; Naive has no rule for keeping such names.
  const std::vector<std::string> pieces = {
      "hf_", "sk-",      "eyJ",        "Bearer ",     "Bearer",
      "a",   "F",        "0",          "9",           "e",
      "-",   "_",        " ",          ".",           "\t",
      "x",   "\xC3\xA9", "abcdef0123", "hf_abcdefgh", "deadbeefdeadbeefdeadbeefdeadbee"};
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Both bounds are included, so empty texts are drawn as well.
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = length(rng);
    for (int k = 0; k < n; ++k) text += pieces[pick(rng)];
    ASSERT_EQ(Redactor::scrub_content(text), Naive::scrub(text)) << "text: " << text;
  }
}

TEST(Redactor, ScrubStaysFastOnManyOccurrences) {
  // Thousands of occurrences must neither recurse deeply nor rescan the text per occurrence.
  std::string text;
  // Each round adds two occurrences, 40,000 in all. The space between them matters: without it the
  // hex digits would join the API key's run and leave one marker.
  for (int i = 0; i < 20000; ++i) text += "sk-abcdefgh12 " + repeat("ab", 16) + " ";
  const std::string out = Redactor::scrub_content(text);
  // Expected text is written out directly, because Naive::scrub would nest a call for each
  // occurrence.
  EXPECT_EQ(out, repeat("[REDACTED:API_KEY] [REDACTED:HEXBLOB] ", 20000));
}

}  // namespace
}  // namespace corvane_telemetry::redact
