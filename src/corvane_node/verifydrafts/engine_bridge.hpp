// The verifier's batch-verify engine: one engine handle of its own over the in-process engine,
// with the token prefix its KV memory has committed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_runtime/capi/capi.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_session/negotiation.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "platform/async/sync.hpp"

namespace corvane_node::verifydrafts {

using corvane_runtime::RuntimeError;
using corvane_session::negotiation::Backend;
using corvane_session::negotiation::EngineDisclosure;
using corvane_session::verifydrafts::GenerationParams;

// What one verification found: how many window tokens were accepted, and the replacement for the
// first rejected draft or the bonus token after a full window (none at the end of generation).
struct VerifyOutcome {
  std::uint32_t accepted = 0;
  std::optional<std::uint32_t> next;
  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};

class BatchVerifyEngine {
 public:
  virtual ~BatchVerifyEngine() = default;
  virtual boost::asio::awaitable<std::expected<VerifyOutcome, RuntimeError>> verify_window(
      std::vector<std::uint32_t> window, GenerationParams params) = 0;
  virtual EngineDisclosure capabilities() const = 0;
};

// The prefix the handle's KV memory holds; empty until the root prompt is prefilled.
struct VerifySession {
  std::vector<std::uint32_t> committed;
  bool finished = false;
};

// One handle of the in-process engine for one verifier session. The handle, and with it the
// handle's KV memory, is released when the engine goes, so sessions can follow each other
// without spending the engine's KV budget.
class CapiVerifyEngine final : public BatchVerifyEngine {
 public:
  using Capi = corvane_runtime::capi::LlamaCppCapi;

  static boost::asio::awaitable<std::expected<std::shared_ptr<CapiVerifyEngine>, RuntimeError>>
  create(std::shared_ptr<Capi> capi, std::string model_id, Backend backend);
  ~CapiVerifyEngine() override;
  CapiVerifyEngine(const CapiVerifyEngine&) = delete;
  CapiVerifyEngine& operator=(const CapiVerifyEngine&) = delete;

  boost::asio::awaitable<std::expected<void, RuntimeError>> prefill(
      std::vector<std::uint32_t> root);
  boost::asio::awaitable<std::expected<VerifyOutcome, RuntimeError>> verify_window(
      std::vector<std::uint32_t> window, GenerationParams params) override;
  EngineDisclosure capabilities() const override;

  // A copy of the committed prefix.
  boost::asio::awaitable<std::vector<std::uint32_t>> committed();

 private:
  CapiVerifyEngine(std::shared_ptr<Capi> capi, corvane_runtime::ModelHandle handle, Backend backend)
      : capi_(std::move(capi)), handle_(std::move(handle)), backend_(backend) {}

  std::shared_ptr<Capi> capi_;
  corvane_runtime::ModelHandle handle_;
  platform::async::Mutex<VerifySession> session_;
  Backend backend_;
};

corvane_runtime::SamplingParams sampling_of(const GenerationParams& params);

}  // namespace corvane_node::verifydrafts
