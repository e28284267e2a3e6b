/*
 * Builds a ranking of candidate peers next to the production choice and writes it as JSON. A
 * QueueDiscountPolicy comes from defaults plus environment overrides, and its values bound and
 * weight the queue estimates. shadow_decision turns each usable roster entry into a
 * MappedCandidate through candidate_from_observations, lets the microswarm functions select and
 * score, then sorts the rows. to_json_text renders the finished decision, with absent and
 * non-finite numbers as null. No state is kept between calls, apart from the C locale that
 * parse_number creates once.
 */
#include "corvane_scheduler/shadow.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <limits>

#include "corvane_scheduler/texts.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/write.hpp"

namespace corvane_scheduler::shadow {
namespace {

using microswarm::Candidate;
// Stands in for a missing prediction when rows are sorted, so peers without one go last; it is
// also what parse_number gives for "inf".
constexpr double kInf = std::numeric_limits<double>::infinity();
// Added to a candidate once per recorded failure, so 3 failures cost 150 ms in its score.
constexpr double kFailurePenaltyMs = 50.0;

// A decimal number: an optional sign, then digits with an optional point and an optional
// exponent, or the words for infinity and not-a-number (any letter case).
std::optional<double> parse_number(std::string_view text) {
  // The sign is taken off by hand and put back at the end, so the word comparisons and the
  // character filter below see an unsigned body.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign must be refused here: strtod accepts a sign of its own, and "+-5" would
  // otherwise read as -5.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "inf" || lower == "infinity") return negative ? -kInf : kInf;
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Only digits, a point and an exponent from here on: strtod would also take hex and "nan(...)".
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-'))
      return std::nullopt;
  // Under the C locale, whatever locale the window toolkit set: subnormals kept, an overflow
  // reads as infinity (refused by the caller), an underflow as zero.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminated string, which a string_view does not promise.
  const std::string digits(body);
  char* end = nullptr;
  const double value = strtod_l(digits.c_str(), &end, c_locale);
  // The whole text must be consumed. The character filter lets through shapes such as "1e" or
  // "1.2.3", where strtod stops early, and "." where it converts nothing.
  if (end != digits.c_str() + digits.size() || digits.empty()) return std::nullopt;
  return negative ? -value : value;
}

// Shortest round-trip digits written out in plain notation: 2, 1.5, 0.0001, 100000000000000000000.
std::string plain_decimal(double x) {
  // Non-finite values have no digits to rearrange, so they leave before to_chars.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  // signbit rather than x < 0, so negative zero keeps its sign and prints as "-0".
  if (std::signbit(x)) out.push_back('-');
  x = std::fabs(x);
  if (x == 0.0) return out + "0";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double, always with one digit before the point: 1.5 becomes "1.5e+00".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;  // a finite double always fits
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  // Position of the decimal point counted from the start of `digits`. The exponent is relative to
  // the first digit, hence the +1: "2.5e-01" gives digits "25" and point 0, "1e+20" gives digits
  // "1" and point 21.
  const int point = std::atoi(std::string(sci.substr(e_at + 1)).c_str()) + 1;
  const int len = static_cast<int>(digits.size());
  // The value is below 1, so zeros fill the gap after the point: 0.0001 has point -3 and becomes
  // "0." + "000" + "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    // A whole number, padded with zeros up to the point: 1e20 has one digit and point 21, so 20
    // zeros follow.
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
  } else {
    // The point falls inside the digits: 1.5 has digits "15" and point 1, giving "1" + "." + "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// One part of a profile id: it starts with a lower-case ASCII letter or a digit, and "-" may
// follow from the second character on. `underscore` also admits "_" there, never in first place.
bool is_slug(std::string_view part, bool underscore) {
  if (part.empty()) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(part.front())) return false;
  return std::all_of(part.begin() + 1, part.end(), [&](char c) {
    return lower_or_digit(c) || c == '-' || (underscore && c == '_');
  });
}

// Splits on ":" into views of `text` and demands exactly four parts: "cvp", a slug without "_", a
// slug that may hold "_", and "v" with at least one digit.
bool is_shadow_profile_id(std::string_view text) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    // Tested before the store, so a fifth part ends the search instead of writing past the array.
    if (count == parts.size()) return false;
    parts[count++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 4 || parts[0] != "cvp") return false;
  if (!is_slug(parts[1], false) || !is_slug(parts[2], true)) return false;
  const auto version = parts[3];
  return version.size() >= 2 && version.front() == 'v' &&
         std::all_of(version.begin() + 1, version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// NaN propagates, as the weights' clamp must let it.
double clamp_unit(double x) { return std::isnan(x) ? x : std::clamp(x, 0.0, 1.0); }

// Turns an infinite or NaN score into an absent prediction, so later code has one case to handle
// rather than three.
std::optional<double> finite(double x) {
  return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// JSON has no notation for NaN or infinity, so these become null just as an absent value does.
boost::json::value real_or_null(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return nullptr;
  return *x;
}

boost::json::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::string(*text);
}

}  // namespace

// Asks `lookup` for each variable in table order, so warnings come out in that order too. A value
// that is not finite, or a cap that is not positive, leaves the default and is not counted. A
// weight outside [0,1] is clamped, applied and counted: "1.5" gives weight 1, one override and one
// warning.
EnvPolicy QueueDiscountPolicy::from_lookup(const Lookup& lookup) {
  enum class Kind { weight, cap };
  struct Override {
    std::string_view name;
    // A pointer to member lets one loop fill all three fields; a new override of an existing kind
    // needs just a new row and the larger array size.
    double QueueDiscountPolicy::*field;
    Kind kind;
  };
  static constexpr std::array<Override, 3> kOverrides = {{
      {texts::kEnvAdvertisedWeight, &QueueDiscountPolicy::advertised_weight, Kind::weight},
      {texts::kEnvMeasuredWeight, &QueueDiscountPolicy::measured_weight, Kind::weight},
      {texts::kEnvCapMs, &QueueDiscountPolicy::cap_ms, Kind::cap},
  }};
  EnvPolicy env;
  for (const auto& override : kOverrides) {
    const auto raw = lookup(override.name);
    if (!raw) continue;
    const auto trimmed = corvane_telemetry::white_space::trim(*raw);
    const auto number = parse_number(trimmed);
    // Overflow arrives here as infinity, so "1e400" is refused like "inf". The warning quotes the
    // trimmed text, since there may be no number to print.
    if (!number || !std::isfinite(*number)) {
      env.warnings.push_back(
          fmt::format(texts::kWarnNotFinite, override.name, platform::json::debug_quote(trimmed)));
      continue;
    }
    double value = *number;
    if (override.kind == Kind::weight) {
      if (value < 0.0 || value > 1.0) {
        env.warnings.push_back(
            fmt::format(texts::kWarnClamped, override.name, plain_decimal(value)));
        value = std::clamp(value, 0.0, 1.0);
      }
    } else if (value <= 0.0) {
      env.warnings.push_back(
          fmt::format(texts::kWarnNotPositive, override.name, plain_decimal(value)));
      continue;
    }
    // Reached just by values that passed or were clamped. The member access on `override` binds
    // first, so this reads the pointer from the row and applies it to env.policy.
    env.policy.*override.field = value;
    ++env.env_overrides;
  }
  return env;
}

EnvPolicy QueueDiscountPolicy::from_env() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name, hence the temporary string. The value is copied at once
    // because the returned pointer belongs to the environment.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // A value that is not valid UTF-8 counts as absent, as the environment reader refuses it.
    if (!platform::codec::utf8::is_valid(text)) return std::nullopt;
    return text;
  });
}

// The "s" before the hex makes the second part start with a letter and never be empty, whatever
// the bytes: "p" is byte 70, giving "cvp:s70:x:v1". The result is checked against the same rule as
// a given id before it is returned.
std::optional<std::string> shadow_profile_id(std::string_view text) {
  if (is_shadow_profile_id(text)) return std::string(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string built = "cvp:s" + platform::codec::hex_encode({bytes, text.size()}) + ":x:v1";
  if (!is_shadow_profile_id(built)) return std::nullopt;
  return built;
}

bool is_direct_addr(std::string_view address) noexcept {
  return address.size() >= 7 && address.ends_with("quic-v1") &&
         address.find("0.0.0.0") == std::string_view::npos;
}

// Combines the hub's facts with this node's measurements for one peer. It gives none just when
// `slug` yields no profile id, which depends on `slug` alone, so for one slug either every entry
// maps or none does.
std::optional<MappedCandidate> candidate_from_observations(const ShadowCandidateInput& entry,
                                                           std::string_view slug,
                                                           std::uint32_t prompt_tokens,
                                                           const QueueDiscountPolicy& policy) {
  auto model = shadow_profile_id(slug);
  if (!model) return std::nullopt;
  // fmax/fmin pass over a NaN operand, which is what the bounds below rely on.
  const double cap = std::fmax(policy.cap_ms, 0.0);
  const double prompt = static_cast<double>(prompt_tokens);
  const auto& obs = entry.observations;
  const corvane_transport::observe::ProfileObservations* found = nullptr;
  for (const auto& profile : obs.profiles) {
    // Observations are matched by the raw slug, not by the id in `model`; the first match wins.
    if (profile.profile_id == slug) {
      found = &profile;
      break;
    }
  }

  MappedCandidate mapped;
  // Time to first token less round trip and prompt processing leaves the time spent queued. With
  // ttft 300, rtt 50, 100 prompt tokens and 1 token per ms that is 300 - 50 - 100 = 150. A missing
  // or non-positive rate subtracts no prefill time, and a negative rest becomes 0.
  if (obs.rtt_p50_ms && found && found->ttft_ms) {
    const double prefill = found->prefill_tokens_per_ms && *found->prefill_tokens_per_ms > 0
                               ? prompt / *found->prefill_tokens_per_ms
                               : 0.0;
    mapped.measured_queue_estimate_ms = std::fmax(*found->ttft_ms - *obs.rtt_p50_ms - prefill, 0.0);
  }
  if (entry.facts.advertised_queue_ms)
    mapped.advertised_queue_ms = static_cast<double>(*entry.facts.advertised_queue_ms);
  // The cap is applied before the weight: a queue of 500000 under cap 120000 and weight 0.5 counts
  // as 60000, not 120000.
  const double advertised_part =
      mapped.advertised_queue_ms
          ? std::fmin(*mapped.advertised_queue_ms, cap) * clamp_unit(policy.advertised_weight)
          : 0.0;
  const double measured_part =
      mapped.measured_queue_estimate_ms
          ? std::fmin(cap, *mapped.measured_queue_estimate_ms) * clamp_unit(policy.measured_weight)
          : 0.0;
  // The larger part wins; they are not added, as both estimate the same wait. A NaN part, from a
  // NaN weight, is passed over for the other one. If both are NaN, the outer fmin yields the cap.
  mapped.effective_queue_ms = std::fmin(std::fmax(advertised_part, measured_part), cap);
  mapped.measured = obs.rtt_p50_ms.has_value() || (found && found->completion_count != 0);

  Candidate& c = mapped.candidate;
  c.peer_id = entry.facts.peer_id;
  c.model = std::move(*model);
  // Unknown round trip and rates become 0 here; `measured` and the optional fields of `mapped`
  // keep the difference between unknown and zero.
  c.rtt_ms = obs.rtt_p50_ms.value_or(0.0);
  c.queue_ms = mapped.effective_queue_ms;
  c.prefill_tokens_per_ms = found ? found->prefill_tokens_per_ms.value_or(0.0) : 0.0;
  c.decode_tokens_per_ms = found ? found->decode_tokens_per_ms.value_or(0.0) : 0.0;
  c.failure_penalty_ms = static_cast<double>(obs.failure_count) * kFailurePenaltyMs;
  c.extra_latency_ms = 0.0;
  c.free_slots = entry.facts.free_slots;
  c.penalty_tier = microswarm::PenaltyTier::none;
  return mapped;
}

// The filtered entries feed two separate results: the pick, through the microswarm selection, and
// the ranked rows, which also keep ineligible peers. The first row can therefore be a different
// peer from the pick.
ShadowDecision shadow_decision(const std::vector<ShadowCandidateInput>& roster,
                               std::string_view local_peer_id, std::string_view slug,
                               const std::optional<std::string>& production_pick,
                               std::uint32_t prompt_tokens, std::uint32_t output_tokens,
                               const EnvPolicy& env) {
  std::vector<MappedCandidate> mapped;
  for (const auto& entry : roster) {
    // This node itself and peers without a direct address are left out before counting, so
    // candidate_count does not include them.
    if (entry.facts.peer_id == local_peer_id || !entry.facts.has_direct_addr) continue;
    if (auto one = candidate_from_observations(entry, slug, prompt_tokens, env.policy))
      mapped.push_back(std::move(*one));
  }

  ShadowDecision decision;
  decision.label = std::string(texts::kShadowLabel);
  decision.profile = std::string(slug);
  decision.prompt_tokens_estimate = prompt_tokens;
  decision.output_tokens_estimate = output_tokens;
  decision.candidate_count = static_cast<std::uint32_t>(mapped.size());
  decision.measured_count = static_cast<std::uint32_t>(
      std::count_if(mapped.begin(), mapped.end(), [](const auto& m) { return m.measured; }));
  decision.policy = {env.policy.advertised_weight, env.policy.measured_weight, env.policy.cap_ms,
                     env.env_overrides};

  // Candidates carry the derived id as their model, so the selection must be asked for that id and
  // not for `slug`.
  if (const auto model = shadow_profile_id(slug)) {
    std::vector<Candidate> candidates;
    candidates.reserve(mapped.size());
    for (const auto& m : mapped) candidates.push_back(m.candidate);
    const auto best = microswarm::select_microswarm(candidates, *model, prompt_tokens, output_tokens, 1);
    // A selected candidate whose score is not finite gives no pick, for instance when its rates
    // are unknown.
    if (!best.empty() && std::isfinite(microswarm::score(*best.front(), prompt_tokens, output_tokens)))
      decision.pick = best.front()->peer_id;
  }

  decision.ranked.reserve(mapped.size());
  for (const auto& m : mapped) {
    decision.ranked.push_back({
        .peer_id = m.candidate.peer_id,
        .predicted_ms = finite(microswarm::score(m.candidate, prompt_tokens, output_tokens)),
        .advertised_queue_ms = m.advertised_queue_ms,
        .measured_queue_estimate_ms = m.measured_queue_estimate_ms,
        .effective_queue_ms = m.effective_queue_ms,
        .eligible = microswarm::admissible(m.candidate),
        .measured = m.measured,
    });
  }
  // Peers without a prediction compare as infinity and so follow those with one; equal times go by
  // peer id. finite() has already removed NaN. Should two rows share both keys, the stable sort
  // keeps their roster order.
  std::stable_sort(decision.ranked.begin(), decision.ranked.end(),
                   [](const ShadowRankEntry& a, const ShadowRankEntry& b) {
                     const int by_time = microswarm::total_order_compare(
                         a.predicted_ms.value_or(kInf), b.predicted_ms.value_or(kInf));
                     if (by_time != 0) return by_time < 0;
                     return a.peer_id < b.peer_id;
                   });

  decision.production_pick = production_pick;
  // Stays unset unless both picks exist, so "nothing to compare" is not reported as a
  // disagreement.
  if (decision.pick && production_pick) decision.agree = *decision.pick == *production_pick;
  return decision;
}

// The order of the insertions below is the order of the output, because the writer is asked for
// declared order. Moving a line changes the text.
std::optional<std::string> to_json_text(const ShadowDecision& d) {
  boost::json::object policy;
  policy["advertised_weight"] = real_or_null(d.policy.advertised_weight);
  policy["measured_weight"] = real_or_null(d.policy.measured_weight);
  policy["cap_ms"] = real_or_null(d.policy.cap_ms);
  policy["env_overrides"] = d.policy.env_overrides;

  boost::json::array ranked;
  ranked.reserve(d.ranked.size());
  for (const auto& row : d.ranked) {
    boost::json::object o;
    o["peer_id"] = row.peer_id;
    o["predicted_ms"] = real_or_null(row.predicted_ms);
    o["advertised_queue_ms"] = real_or_null(row.advertised_queue_ms);
    o["measured_queue_estimate_ms"] = real_or_null(row.measured_queue_estimate_ms);
    o["effective_queue_ms"] = real_or_null(row.effective_queue_ms);
    o["eligible"] = row.eligible;
    o["measured"] = row.measured;
    ranked.push_back(std::move(o));
  }

  boost::json::object o;
  o["label"] = d.label;
  o["profile"] = d.profile;
  o["prompt_tokens_estimate"] = d.prompt_tokens_estimate;
  o["output_tokens_estimate"] = d.output_tokens_estimate;
  o["candidate_count"] = d.candidate_count;
  o["measured_count"] = d.measured_count;
  o["policy"] = std::move(policy);
  o["ranked"] = std::move(ranked);
  o["pick"] = text_or_null(d.pick);
  o["production_pick"] = text_or_null(d.production_pick);
  // Three outcomes: true, false, or null when there was no comparison.
  o["agree"] = d.agree ? boost::json::value(*d.agree) : boost::json::value(nullptr);
  auto text = platform::json::to_text(o, {.order = platform::json::KeyOrder::declared});
  if (!text) return std::nullopt;
  // The explicit move takes the string out of its wrapper; returning *text alone would copy it.
  return std::move(*text);
}

}  // namespace corvane_scheduler::shadow
