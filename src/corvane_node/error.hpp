// The node's errors: a failed file-system step and the failure of a node start.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "corvane_node/engine.hpp"
#include "corvane_store/error.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_node {

// A failed file-system step: its category and the text shown to the user.
struct IoError {
  std::error_code code;
  std::string message;

  // "{path}: {system message}" for an errno value.
  static IoError from_errno(int error_number, const std::filesystem::path& path);

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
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

}  // namespace corvane_node
