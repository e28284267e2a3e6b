#pragma once
// The resource governor: whether one more copy of a model's weights fits under the 70% RAM (and,
// when it lands there, VRAM) ceiling. Fails closed: a figure it cannot observe refuses the copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_resource/enforce.hpp"
#include "corvane_resource/sampler.hpp"

namespace corvane_resource {

struct AdmissionRequest {
  std::optional<std::uint64_t> kv_overhead_bytes = std::nullopt;  // none: not modelled
  std::optional<std::uint64_t> vram_total_bytes = std::nullopt;   // none: no GPU geometry
  std::uint64_t added_weight_bytes = 0;
  bool lands_in_vram = false;
  bool arm_enforcement = false;
};

struct CeilingProjection {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t added_bytes = 0;
  std::uint64_t projected_bytes = 0;  // used + added, saturating
  std::uint64_t ceiling_bytes = 0;    // total x 70 / 100, the product saturating

  static CeilingProjection of(std::uint64_t total, std::uint64_t used, std::uint64_t added);
  friend bool operator==(const CeilingProjection&, const CeilingProjection&) = default;
};

class DegradeReason {
 public:
  enum class Kind : std::uint8_t {
    WeightsNotPositive,
    RamUnobservable,
    VramUnobservable,
    VramTotalUnknown,
    RamCeiling,   // carries the RAM projection
    VramCeiling,  // carries the VRAM projection
  };

  static DegradeReason of(Kind kind) { return DegradeReason(kind, std::nullopt); }
  static DegradeReason ceiling(Kind kind, CeilingProjection projection) {
    return DegradeReason(kind, projection);
  }

  Kind kind() const noexcept { return kind_; }
  const std::optional<CeilingProjection>& projection() const noexcept { return projection_; }
  std::string_view code() const;
  std::string detail() const;
  friend bool operator==(const DegradeReason&, const DegradeReason&) = default;

 private:
  DegradeReason(Kind kind, std::optional<CeilingProjection> projection)
      : kind_(kind), projection_(projection) {}
  Kind kind_;
  std::optional<CeilingProjection> projection_;
};

struct GovernorVerdict {
  std::optional<CeilingProjection> ram;
  std::optional<CeilingProjection> vram;
  std::optional<DegradeReason> degrade;  // none: admitted
  std::vector<std::string> gaps;         // "kv_unmodeled" when the request had no KV figure
  EnforcementOutcome enforcement;
  bool degraded = false;

  // The reason's code, or "unknown" without one.
  std::string_view reason_code() const;
  std::string detail_line() const;
};

// The verdict on `request` for what `sample` observed; arms a cap through `enforcer` when asked.
GovernorVerdict judge(const AdmissionRequest& request, const ResourceSample& sample,
                      CeilingEnforcer& enforcer);

class ResourceGovernor {
 public:
  ResourceGovernor(std::unique_ptr<CeilingEnforcer> enforcer, ResourceSampler sampler)
      : enforcer_(std::move(enforcer)), sampler_(std::move(sampler)) {}

  // One sample, then the verdict. Never fails.
  GovernorVerdict evaluate(const AdmissionRequest& request);

  CeilingEnforcer& enforcer() { return *enforcer_; }

 private:
  std::unique_ptr<CeilingEnforcer> enforcer_;
  ResourceSampler sampler_;
};

}  // namespace corvane_resource
