// Where a verifier session gets its engine: a ready engine handed to every caller, or a new
// handle of the in-process engine per session with the root prompt prefilled.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_node/verifydrafts/engine_bridge.hpp"

namespace corvane_node::verifydrafts {

class FamilyEngineSource {
 public:
  struct Ready {
    std::shared_ptr<BatchVerifyEngine> engine;
  };
  struct Capi {
    std::string model_id;
    std::vector<std::uint32_t> pinned_prompt;
    std::shared_ptr<CapiVerifyEngine::Capi> capi;
    Backend backend = Backend::cpu;
  };

  explicit FamilyEngineSource(Ready r) : form_(std::move(r)) {}
  explicit FamilyEngineSource(Capi c) : form_(std::move(c)) {}

  // A fresh engine for every call of the Capi form; the root defaults to the pinned prompt.
  boost::asio::awaitable<std::expected<std::shared_ptr<BatchVerifyEngine>, RuntimeError>>
  engine_for_root(std::optional<std::vector<std::uint32_t>> root) const;

  EngineDisclosure disclosure() const;

 private:
  std::variant<Ready, Capi> form_;
};

// {"backend","batch_verify","batch_window_max"}, without building an engine.
boost::json::object disclosure_json(const FamilyEngineSource& source);

}  // namespace corvane_node::verifydrafts
