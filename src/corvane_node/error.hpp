// The node's errors: a failed file-system step, the failure of a node start and of a call
// bridged to its engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "corvane_node/engine.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_store/error.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_node {

// A failed file-system step: its kind, the system's error code and what the text embeds.
class IoError {
 public:
  enum class Kind : std::uint8_t { AtPath, SeedLength, Failed };

  // "{path}: {system message}".
  static IoError at_path(std::error_code code, const std::filesystem::path& path);
  static IoError from_errno(int error_number, const std::filesystem::path& path);
  // The seed file at `path` holds `size` bytes instead of 32.
  static IoError seed_length(const std::filesystem::path& path, std::uint64_t size);
  // A lower component's failure, in its own words.
  static IoError failed(std::string text);

  Kind kind() const noexcept { return kind_; }
  const std::error_code& code() const noexcept { return code_; }

  std::string to_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::error_code code, std::string text, std::uint64_t size = 0)
      : kind_(kind), code_(code), text_(std::move(text)), size_(size) {}
  Kind kind_;
  std::error_code code_;
  std::string text_;  // the path, or a Failed case's text
  std::uint64_t size_;
};

// The failure of a node start; each kind displays as one fixed line around its value. The
// lower components' errors stay typed.
class NodeError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Store,
    Gateway,
    CloudExecutor,
    MockRuntime,
    SidecarMisconfigured,
    SidecarNotLoopback,
    Engine,
  };

  static NodeError io(IoError error) { return NodeError(Payload(std::move(error))); }
  static NodeError store(corvane_store::StoreError error) {
    return NodeError(Payload(std::move(error)));
  }
  static NodeError engine(engine::EngineError error) { return NodeError(Payload(std::move(error))); }
  static NodeError gateway(std::string text) { return {Kind::Gateway, std::move(text)}; }
  static NodeError cloud_executor(std::string text) {
    return {Kind::CloudExecutor, std::move(text)};
  }
  static NodeError mock_runtime() { return {Kind::MockRuntime, {}}; }
  static NodeError sidecar_misconfigured(std::string text) {
    return {Kind::SidecarMisconfigured, std::move(text)};
  }
  static NodeError sidecar_not_loopback(std::string address) {
    return {Kind::SidecarNotLoopback, std::move(address)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The wrapped error of an Io, Store or Engine kind; null for the others.
  [[nodiscard]] const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
  [[nodiscard]] const corvane_store::StoreError* store_error() const noexcept {
    return std::get_if<corvane_store::StoreError>(&payload_);
  }
  [[nodiscard]] const engine::EngineError* engine_error() const noexcept {
    return std::get_if<engine::EngineError>(&payload_);
  }

  [[nodiscard]] std::string to_string() const;

 private:
  using Payload = std::variant<std::string, IoError, corvane_store::StoreError, engine::EngineError>;
  explicit NodeError(Payload payload)
      : kind_(std::holds_alternative<IoError>(payload)                     ? Kind::Io
              : std::holds_alternative<corvane_store::StoreError>(payload) ? Kind::Store
                                                                           : Kind::Engine),
        payload_(std::move(payload)) {}
  NodeError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  Payload payload_;  // the text of the text kinds, or the wrapped error
};

// Why a bridge call got no answer: no engine runs, or the engine's own error, typed, with the
// step it failed in.
class BridgeError {
 public:
  enum class Kind : std::uint8_t { NoEngine, Engine, Load, Propose };

  static BridgeError no_engine() { return BridgeError(Kind::NoEngine, {}); }
  static BridgeError engine(corvane_runtime::RuntimeError e) {
    return {Kind::Engine, std::move(e)};
  }
  static BridgeError load(corvane_runtime::RuntimeError e) { return {Kind::Load, std::move(e)}; }
  static BridgeError propose(corvane_runtime::RuntimeError e) {
    return {Kind::Propose, std::move(e)};
  }

  Kind kind() const noexcept { return kind_; }
  // The engine's error; empty for NoEngine.
  const std::optional<corvane_runtime::RuntimeError>& runtime_error() const noexcept {
    return error_;
  }
  std::string to_string() const;
  friend bool operator==(const BridgeError&, const BridgeError&) = default;

 private:
  BridgeError(Kind kind, std::optional<corvane_runtime::RuntimeError> error)
      : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<corvane_runtime::RuntimeError> error_;
};

}  // namespace corvane_node
