#include "corvane_telemetry/redact.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_telemetry/texts.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_telemetry::redact {
namespace {

namespace utf8 = platform::codec::utf8;
using white_space::trim;

// The longest sensitive name: a longer key is never one.
constexpr std::size_t kLongestKey = [] {
  std::size_t n = 0;
  for (std::string_view k : texts::kSensitiveKeys) n = std::max(n, k.size());
  return n;
}();

// `key` with A to Z lowered, in `buffer`; none when it is too long to be sensitive.
std::optional<std::string_view> lowered_key(std::string_view key,
                                            std::array<char, kLongestKey>& buffer) {
  if (key.size() > buffer.size()) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buffer.data(), key.size());
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' ||
         c == '-';
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_token_array(std::string_view value) {
  // Most values hold no bracket at all; trimming would walk them character by character.
  if (value.find('[') == std::string_view::npos) return false;
  const std::string_view v = trim(value);
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  const std::string_view inner = trim(v.substr(1, v.size() - 2));
  if (inner.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece = trim(inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_ascii_digit)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// One credential form's valid occurrences in the whole text: where it starts, where its run
// starts and where the run ends when nothing cuts it short.
struct Candidate {
  std::size_t start;
  std::size_t run_start;
  std::size_t run_end;
};

enum class RunClass { Token, NonSpace, Hex };

struct Form {
  std::string_view prefix;  // empty for the hexadecimal blob
  RunClass run_class;
  std::size_t min_run;  // in characters
  std::string_view marker;
};

const std::array<Form, 5> kForms = {{
    {texts::kHfTokenPrefix, RunClass::Token, 8, texts::kHfTokenMarker},
    {texts::kApiKeyPrefix, RunClass::Token, 8, texts::kApiKeyMarker},
    {texts::kJwtPrefix, RunClass::Token, 8, texts::kJwtMarker},
    {texts::kBearerPrefix, RunClass::NonSpace, 8, texts::kBearerMarker},
    {{}, RunClass::Hex, 32, texts::kHexBlobMarker},
}};

// End of the maximal run of `cls` starting at `pos`.
std::size_t run_end_from(std::string_view text, std::size_t pos, RunClass cls) {
  switch (cls) {
    case RunClass::Token:
      while (pos < text.size() && is_token_char(text[pos])) ++pos;
      return pos;
    case RunClass::Hex:
      while (pos < text.size() && is_hex_digit(text[pos])) ++pos;
      return pos;
    case RunClass::NonSpace:
      while (pos < text.size()) {
        const utf8::Step s = utf8::step(text, pos);
        if (s.valid && white_space::is_white_space(s.code_point)) break;
        pos += s.length;
      }
      return pos;
  }
  return pos;
}

// Characters in text[from, to), counting no further than `cap`.
std::size_t chars_up_to(std::string_view text, std::size_t from, std::size_t to, std::size_t cap) {
  std::size_t n = 0;
  while (from < to && n < cap) {
    from += utf8::step(text, from).length;
    ++n;
  }
  return n;
}

// Whether the hexadecimal run text[start, end) is a profile id ("cvp1:" and 64 lower-case hex
// digits) or a shadow trace ("shadow-" and 32): public names that join log lines, not secrets.
bool is_public_id(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view run = text.substr(start, end - start);
  if (!std::all_of(run.begin(), run.end(),
                   [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }))
    return false;
  const std::string_view before = text.substr(0, start);
  return (run.size() == texts::kProfileIdHexDigits && before.ends_with(texts::kProfileIdPrefix)) ||
         (run.size() == texts::kShadowTraceHexDigits &&
          before.ends_with(texts::kShadowTracePrefix));
}

std::vector<Candidate> find_candidates(std::string_view text, const Form& form) {
  std::vector<Candidate> out;
  if (form.prefix.empty()) {
    for (std::size_t pos = 0; pos < text.size();) {
      if (!is_hex_digit(text[pos])) {
        ++pos;
        continue;
      }
      const std::size_t end = run_end_from(text, pos, RunClass::Hex);
      if (end - pos >= form.min_run && !is_public_id(text, pos, end))
        out.push_back({pos, pos, end});
      pos = end;
    }
    return out;
  }
  // Prefixes nested inside one run share its end; remember the last run measured so that a
  // text made of repeated prefixes stays linear.
  std::size_t known_start = 0, known_end = 0;
  for (std::size_t pos = text.find(form.prefix); pos != std::string_view::npos;
       pos = text.find(form.prefix, pos + 1)) {
    const std::size_t run_start = pos + form.prefix.size();
    std::size_t run_end;
    if (run_start >= known_start && run_start < known_end) {
      run_end = known_end;
    } else {
      run_end = run_end_from(text, run_start, form.run_class);
      known_start = run_start;
      known_end = run_end;
    }
    if (chars_up_to(text, run_start, run_end, form.min_run) >= form.min_run) {
      out.push_back({pos, run_start, run_end});
    }
  }
  return out;
}

struct Occurrence {
  std::size_t start;
  std::size_t end;
};

// Leftmost valid occurrence of a form inside text[a, b). A segment never starts inside a run
// (it starts at 0 or right after an occurrence, whose run ended at a character outside every
// form's class), so only the end of the segment can cut a run short.
std::optional<Occurrence> leftmost_in(std::string_view text, const Form& form,
                                      const std::vector<Candidate>& cands, std::size_t a,
                                      std::size_t b) {
  auto it = std::lower_bound(cands.begin(), cands.end(), a,
                             [](const Candidate& c, std::size_t v) { return c.start < v; });
  for (; it != cands.end() && it->start < b; ++it) {
    const std::size_t end = std::min(it->run_end, b);
    if (end <= it->run_start) continue;
    if (end == it->run_end || chars_up_to(text, it->run_start, end, form.min_run) >= form.min_run) {
      return Occurrence{it->start, end};
    }
  }
  return std::nullopt;
}

}  // namespace

Redactor::Redactor() {
  sensitive_keys_.reserve(texts::kSensitiveKeys.size());
  for (std::string_view k : texts::kSensitiveKeys) sensitive_keys_.emplace(k);
}

bool Redactor::is_sensitive_key(std::string_view key) const {
  std::array<char, kLongestKey> buffer;
  const auto lowered = lowered_key(key, buffer);
  return lowered && sensitive_keys_.find(*lowered) != sensitive_keys_.end();
}

std::string_view Redactor::redact(std::string_view key, std::string_view value,
                                  std::string& scratch) const {
  std::array<char, kLongestKey> buffer;
  if (const auto lowered = lowered_key(key, buffer);
      lowered && sensitive_keys_.find(*lowered) != sensitive_keys_.end()) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), utf8::count_chars(value));
    scratch.assign(texts::kRedactedKeyOpen);
    scratch.append(*lowered);
    scratch.append(texts::kRedactedKeyLen);
    scratch.append(digits, end.ptr);
    scratch.append(texts::kRedactedClose);
    return scratch;
  }
  if (is_token_array(value)) return texts::kTokenArrayMarker;
  std::string_view scrubbed = value;
  if (scrub_into(value, scratch)) scrubbed = scratch;
  // A text of no more bytes than the limit has no more characters either.
  if (scrubbed.size() > value_limit_ && utf8::count_chars(scrubbed) > value_limit_) {
    const std::size_t cut = utf8::prefix_bytes(scrubbed, value_limit_);
    if (scrubbed.data() == scratch.data()) {
      scratch.resize(cut);
    } else {
      scratch.assign(scrubbed.substr(0, cut));
    }
    scratch.append(texts::kTruncatedSuffix);
    return scratch;
  }
  return scrubbed;
}

std::string Redactor::redact_field(std::string_view key, std::string_view value) const {
  std::string scratch;
  return std::string(redact(key, value, scratch));
}

std::string Redactor::scrub_content(std::string_view text) {
  std::string out;
  if (!scrub_into(text, out)) return std::string(text);
  return out;
}

bool Redactor::scrub_into(std::string_view text, std::string& out) {
  std::array<std::vector<Candidate>, kForms.size()> cands;
  bool any = false;
  for (std::size_t f = 0; f < kForms.size(); ++f) {
    cands[f] = find_candidates(text, kForms[f]);
    any = any || !cands[f].empty();
  }
  if (!any) return false;

  // The text splits around the occurrence of the first form (in table order) that has one, and
  // both sides are scrubbed the same way. An explicit work list keeps deep splits off the stack.
  struct Work {
    std::size_t a, b;
    int marker;  // -1: scrub text[a, b); otherwise emit kForms[marker].marker
  };
  out.clear();
  out.reserve(text.size());
  std::vector<Work> work{{0, text.size(), -1}};
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    if (w.marker >= 0) {
      out.append(kForms[static_cast<std::size_t>(w.marker)].marker);
      continue;
    }
    std::optional<Occurrence> occ;
    int form = -1;
    for (std::size_t f = 0; f < kForms.size() && !occ; ++f) {
      occ = leftmost_in(text, kForms[f], cands[f], w.a, w.b);
      if (occ) form = static_cast<int>(f);
    }
    if (!occ) {
      out.append(text.substr(w.a, w.b - w.a));
      continue;
    }
    work.push_back({occ->end, w.b, -1});
    work.push_back({0, 0, form});
    work.push_back({w.a, occ->start, -1});
  }
  return true;
}

}  // namespace corvane_telemetry::redact
