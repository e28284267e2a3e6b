#pragma once
// Two pure rules of the model picker: the requirement estimate of a model file's size, and the
// fit of that model on this machine's hardware.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_desktop/catalogue/hardware.hpp"

namespace corvane_desktop::catalogue {

struct Requirements {
  std::uint64_t download_mb = 0;  // bytes / 1000000
  std::uint64_t ram_mb_est = 0;   // download_mb rounded up to a multiple of 128, plus 384
  friend bool operator==(const Requirements&, const Requirements&) = default;
};

// None for an unknown size.
std::optional<Requirements> hardware_requirements(std::optional<std::uint64_t> bytes);

// {"download_mb", "gpu", "note", "ram_mb_est"}, or null without an estimate.
boost::json::value requirements_json(const std::optional<Requirements>& requirements);

enum class ModelFit : std::uint8_t { gpu_full, gpu_partial, ram_only };
std::string_view fit_word(ModelFit fit);
boost::json::value fit_json(const std::optional<ModelFit>& fit);

// None: the size is unknown, there is no RAM figure, or the estimate needs over 90% of the RAM.
std::optional<ModelFit> model_fit(bool size_known, const std::optional<Requirements>& requirements,
                                  const HardwareInfo& hardware);

// An unknown size is not held against a model.
bool feasible(bool size_known, const std::optional<ModelFit>& fit);

}  // namespace corvane_desktop::catalogue
