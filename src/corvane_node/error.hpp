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

// The failure of a node start; each case displays as one fixed line around its value.
struct NodeError {
  struct Io {
    IoError error;
  };
  struct Store {
    corvane_store::StoreError error;
  };
  struct Gateway {
    std::string error;
  };
  struct CloudExecutor {
    std::string message;
  };
  struct MockRuntime {};
  struct SidecarMisconfigured {
    std::string message;
  };
  struct SidecarNotLoopback {
    std::string address;
  };
  struct Engine {
    engine::EngineError error;
  };

  using Case = std::variant<Io, Store, Gateway, CloudExecutor, MockRuntime, SidecarMisconfigured,
                            SidecarNotLoopback, Engine>;
  Case value;

  std::string to_string() const;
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
