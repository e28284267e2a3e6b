// The node's errors: a failed file-system step, the failure of a node start and of a call
// bridged to its engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "corvane_node/engine.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_store/error.hpp"
#include "platform/error/error.hpp"

namespace corvane_node {

// A failed file-system step: its kind, what the text embeds, and the system's error code, kept as
// the cause of every kind.
struct IoErrorSpec {
  enum class Kind : std::uint8_t { AtPath, SeedLength, Failed };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::AtPath, texts::kIoAtPath},             // "{path}: {system message}"
      {Kind::SeedLength, texts::kSeedWrongLength},  // the path, and its size instead of 32
      {Kind::Failed, texts::kIoFailed},             // a lower component's failure, in its words
  };
  static constexpr Kind detail_kinds[] = {Kind::Failed};
  using Causes = platform::error::Causes<std::error_code>;
};
using IoError = platform::error::Error<IoErrorSpec>;

IoError io_at_path(std::error_code code, const std::filesystem::path& path);
IoError io_from_errno(int error_number, const std::filesystem::path& path);
// The seed file at `path` holds `size` bytes instead of 32.
IoError seed_length_error(const std::filesystem::path& path, std::uint64_t size);
IoError io_failed(std::string text);

// The failure of a node start; each kind displays as one fixed line around its value. The
// lower components' errors stay typed (the causes of Io, Store and Engine); the detail is the
// text of the text kinds.
struct NodeErrorSpec {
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
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Io, texts::kIo},
      {Kind::Store, texts::kStore},
      {Kind::Gateway, texts::kGateway},
      {Kind::CloudExecutor, texts::kCloudExecutor},
      {Kind::MockRuntime, texts::kMockRuntime},
      {Kind::SidecarMisconfigured, texts::kSidecarMisconfigured},  // the text, then the two vars
      {Kind::SidecarNotLoopback, texts::kSidecarNotLoopback},
      {Kind::Engine, texts::kEngine},
  };
  static constexpr Kind detail_kinds[] = {Kind::Gateway, Kind::CloudExecutor,
                                          Kind::SidecarMisconfigured, Kind::SidecarNotLoopback};
  using Causes = platform::error::Causes<IoError, corvane_store::StoreError, engine::EngineError>;
};
using NodeError = platform::error::Error<NodeErrorSpec>;

// A SidecarMisconfigured error: why, then the two variables to set together.
NodeError sidecar_misconfigured(std::string text);

// Why a bridge call got no answer: no engine runs, or the engine's own error, typed (the cause),
// with the step it failed in.
struct BridgeErrorSpec {
  enum class Kind : std::uint8_t { NoEngine, Engine, Load, Propose };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NoEngine, texts::kNoSupervisedEngine},
      {Kind::Engine, texts::kRuntimeFailed},
      {Kind::Load, texts::kEngineLoad},
      {Kind::Propose, texts::kEnginePropose},
  };
  using Causes = platform::error::Causes<corvane_runtime::RuntimeError>;
};
using BridgeError = platform::error::Error<BridgeErrorSpec>;

}  // namespace corvane_node
