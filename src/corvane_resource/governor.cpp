/*
 * Decides whether added weights, plus any KV overhead given, fit under a percentage ceiling, and
 * words the result. The checks in judge run in a fixed order and stop at the first failure, so RAM
 * comes before VRAM and a cap is asked for only once the checks have passed. The verdict fills up
 * along the way, so a refusal still carries the gaps and projections found before it. detail_line
 * then turns the verdict into one line of text.
 */
#include "corvane_resource/governor.hpp"

#include <fmt/core.h>

#include "corvane_resource/saturating.hpp"
#include "corvane_resource/texts.hpp"

namespace corvane_resource {

namespace {

// Decimal megabytes, rounded down: 1,999,999 bytes shows as 1. Only the texts use this; the
// comparisons are made in bytes.
std::uint64_t mb(std::uint64_t bytes) {
  return bytes / 1'000'000;
}

// Projected, total, the ceiling, in use and added, in MB.
using RefusalText =
    fmt::format_string<std::uint64_t, std::uint64_t, const unsigned&, std::uint64_t, std::uint64_t>;

std::string refusal(const CeilingProjection& p, RefusalText text) {
  return fmt::format(text, mb(p.projected_bytes), mb(p.total_bytes), texts::kCeilingPercent,
                     mb(p.used_bytes), mb(p.added_bytes));
}

}  // namespace

CeilingProjection CeilingProjection::of(std::uint64_t total, std::uint64_t used,
                                        std::uint64_t added) {
  // Multiplying before dividing loses less to rounding: 10,050 gives 7,035, where dividing first
  // would give 7,000. For a huge total the product stops at the 64-bit maximum, so the ceiling
  // comes out low and errs towards refusal.
  return {total, used, added, saturating_add(used, added),
          saturating_mul(total, texts::kCeilingPercent) / 100};
}

std::string_view DegradeReason::code() const {
  // The enumerator's number is the index, so the order of Kind and of the code table must match.
  return texts::kReasonCodes[static_cast<std::size_t>(kind_)];
}

std::string DegradeReason::detail() const {
  switch (kind_) {
    case Kind::WeightsNotPositive:
      return std::string(texts::kWeightsNotPositive);
    case Kind::RamUnobservable:
      return fmt::format(texts::kRamUnobservable, texts::kCeilingPercent);
    case Kind::VramUnobservable:
      return fmt::format(texts::kVramUnobservable, texts::kCeilingPercent);
    case Kind::VramTotalUnknown:
      return fmt::format(texts::kVramTotalUnknown, texts::kCeilingPercent);
    case Kind::RamCeiling:
      return refusal(projection_.value_or(CeilingProjection{}), texts::kRamCeiling);
    case Kind::VramCeiling:
      return refusal(projection_.value_or(CeilingProjection{}), texts::kVramCeiling);
  }
  return {};
}

std::string_view GovernorVerdict::reason_code() const {
  return degrade ? degrade->code() : texts::kReasonUnknown;
}

std::string GovernorVerdict::detail_line() const {
  std::string line;
  if (degrade) {
    line = degrade->detail();
  } else {
    if (ram) {
      line = fmt::format(texts::kRamStaysUnder, mb(ram->projected_bytes), mb(ram->total_bytes),
                         texts::kCeilingPercent);
    }
    if (vram) {
      if (!line.empty()) line += texts::kDetailSeparator;
      line += fmt::format(texts::kVramStaysUnder, mb(vram->projected_bytes), mb(vram->total_bytes),
                          texts::kCeilingPercent);
    }
  }
  // One note however many gaps there are, and on refusals too.
  if (!gaps.empty()) line += texts::kGapNote;
  if (const auto* armed = std::get_if<EnforcementOutcome::Armed>(&enforcement.value)) {
    line += fmt::format(texts::kEnforcementArmed, mb(armed->cap_bytes), armed->via);
  } else {
    line += fmt::format(texts::kEnforcementNot,
                        std::get<EnforcementOutcome::NotEnforced>(enforcement.value).reason);
  }
  return line;
}

GovernorVerdict judge(const AdmissionRequest& request, const ResourceSample& sample,
                      CeilingEnforcer& enforcer) {
  GovernorVerdict v;
  // Set before the checks so that each refusal goes out with it; only the enforcement step at the
  // end replaces it.
  v.enforcement = EnforcementOutcome::not_enforced(texts::kNotEnforcedNoAdmission);
  std::uint64_t added = request.added_weight_bytes;
  if (request.kv_overhead_bytes) {
    added = saturating_add(*request.kv_overhead_bytes, request.added_weight_bytes);
  } else {
    v.gaps.emplace_back(texts::kGapKvUnmodeled);
  }
  auto refuse = [&v](DegradeReason reason) {
    v.degrade = std::move(reason);
    v.degraded = true;
    return v;
  };
  using Kind = DegradeReason::Kind;

  // Looks at the weights alone: 500 bytes of KV with no weights is still refused.
  if (request.added_weight_bytes == 0) return refuse(DegradeReason::of(Kind::WeightsNotPositive));
  if (!sample.system_ram_total_bytes || !sample.system_ram_used_bytes) {
    return refuse(DegradeReason::of(Kind::RamUnobservable));
  }
  const auto ram =
      CeilingProjection::of(*sample.system_ram_total_bytes, *sample.system_ram_used_bytes, added);
  // Stored before the comparison so that a refusal carries the figures as well.
  v.ram = ram;
  // Reaching the ceiling exactly is allowed.
  if (ram.projected_bytes > ram.ceiling_bytes)
    return refuse(DegradeReason::ceiling(Kind::RamCeiling, ram));

  if (request.lands_in_vram) {
    // What the source observes is checked before what the caller knows.
    if (!sample.gpu_vram_used_bytes) return refuse(DegradeReason::of(Kind::VramUnobservable));
    if (!request.vram_total_bytes) return refuse(DegradeReason::of(Kind::VramTotalUnknown));
    const auto vram =
        CeilingProjection::of(*request.vram_total_bytes, *sample.gpu_vram_used_bytes, added);
    v.vram = vram;
    if (vram.projected_bytes > vram.ceiling_bytes) {
      return refuse(DegradeReason::ceiling(Kind::VramCeiling, vram));
    }
  }

  if (!request.arm_enforcement) {
    v.enforcement = EnforcementOutcome::not_enforced(texts::kNotEnforcedOptedOut);
    return v;
  }
  // RAM used outside the tree. The subtraction stops at 0 when the tree's working set exceeds the
  // used figure.
  const std::uint64_t outside =
      sample.process_tree_working_set_bytes
          ? saturating_sub(ram.used_bytes, *sample.process_tree_working_set_bytes)
          : ram.used_bytes;
  // The unsigned subtraction below would wrap round if outside use were above the ceiling. With a
  // ceiling of 7,000 and 500 outside, the cap is 6,500.
  if (ram.ceiling_bytes <= outside) {
    v.enforcement = EnforcementOutcome::not_enforced(texts::kNotEnforcedCapUnderflow);
  } else {
    v.enforcement = enforcer.arm_tree_commit_cap(ram.ceiling_bytes - outside);
  }
  return v;
}

GovernorVerdict ResourceGovernor::evaluate(const AdmissionRequest& request) {
  return judge(request, sampler_.sample(), *enforcer_);
}

}  // namespace corvane_resource
