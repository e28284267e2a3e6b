/*
 * Turns a model file's size into a download and RAM estimate and compares that with the probed
 * hardware. hardware_requirements makes the figures, model_fit tests them against RAM and then
 * VRAM, and feasible reduces the outcome to yes or no. An absent value passes through the steps as
 * none and becomes null in JSON.
 */
#include "corvane_desktop/catalogue/model_fit.hpp"

#include <boost/json/object.hpp>

#include "corvane_desktop/catalogue/texts.hpp"

namespace corvane_desktop::catalogue {

namespace json = boost::json;

namespace {

// floor(x * 9 / 10) without the product overflowing for a listing's outsized figure.
std::uint64_t ninety_percent(std::uint64_t x) {
  // Tens and last digit are scaled apart: 8192 gives 819 * 9 + 2 * 9 / 10 = 7371 + 1 = 7372.
  return x / 10 * 9 + x % 10 * 9 / 10;
}

}  // namespace

std::optional<Requirements> hardware_requirements(std::optional<std::uint64_t> bytes) {
  if (!bytes) return std::nullopt;
  const std::uint64_t download_mb = *bytes / 1'000'000;
  const std::uint64_t rounded =
      (download_mb + 127) / 128 * 128;  // no overflow: at most 2^64 / 10^6
  // For 129 MB the rounding gives 256, and the estimate is 640.
  return Requirements{download_mb, rounded + 384};
}

json::value requirements_json(const std::optional<Requirements>& requirements) {
  if (!requirements) return nullptr;
  return json::object{{"download_mb", requirements->download_mb},
                      {"gpu", texts::kRequirementGpu},
                      {"note", texts::kRequirementNote},
                      {"ram_mb_est", requirements->ram_mb_est}};
}

std::string_view fit_word(ModelFit fit) {
  // The enum value is the index, so kFitWords must keep the order of ModelFit.
  return texts::kFitWords[static_cast<std::size_t>(fit)];
}

json::value fit_json(const std::optional<ModelFit>& fit) {
  if (!fit) return nullptr;
  return json::string(fit_word(*fit));
}

std::optional<ModelFit> model_fit(bool size_known, const std::optional<Requirements>& requirements,
                                  const HardwareInfo& hardware) {
  if (!size_known || !requirements) return std::nullopt;
  if (hardware.ram_mb == 0) return std::nullopt;
  // RAM is tested before the GPU, so no amount of VRAM makes up for too little RAM.
  if (requirements->ram_mb_est > ninety_percent(hardware.ram_mb)) return std::nullopt;
  if (!hardware.gpu || hardware.gpu->vram_mb == 0) return ModelFit::ram_only;
  // Only the download size is held against VRAM, not the larger RAM estimate.
  if (requirements->download_mb <= ninety_percent(hardware.gpu->vram_mb)) return ModelFit::gpu_full;
  return ModelFit::gpu_partial;
}

bool feasible(bool size_known, const std::optional<ModelFit>& fit) {
  return fit.has_value() || !size_known;
}

}  // namespace corvane_desktop::catalogue
