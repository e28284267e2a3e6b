// Why the engine server could not open its engine, listen, or list its devices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "corvane_runtime/capi/ffi_error.hpp"
#include "platform/format/to_string.hpp"

namespace engine_server {

class StartError {
 public:
  using FfiError = corvane_runtime::capi::ffi::FfiError;

  enum class Kind : std::uint8_t {
    Library,           // the bundle's libraries or backends did not load; shown as the loader said
    WrongVersion,      // the library is of another release than the one this program knows
    AbiRefused,        // its records differ from the declared layouts
    ModelLoad,         // the model did not load
    ContextFailed,     // no context could be made
    ContextMismatch,   // the context reads back other sizes than asked for
    NotAnAddress,      // the host to listen on is no IP address
    Listen,            // the listening socket could not be set up
    NoDeviceRegistry,  // the ggml library lacks the device entries
  };

  static StartError library(FfiError error);
  // `found` is the version the library reports, or the text shown for none.
  static StartError wrong_version(std::string found);
  static StartError abi_refused(FfiError error);
  // `log` holds the library's own error lines of the load (may be empty).
  static StartError model_load(FfiError error, std::string log);
  static StartError context_failed(std::string log);
  static StartError context_mismatch(std::uint32_t n_ctx, std::uint32_t got_ctx,
                                     std::uint32_t n_batch, std::uint32_t got_batch);
  static StartError not_an_address(std::string host);
  static StartError listen(std::string host, std::uint16_t port, std::string reason);
  static StartError no_device_registry();

  Kind kind() const noexcept { return kind_; }
  // The loader's error for Library, AbiRefused and ModelLoad.
  const std::optional<FfiError>& ffi_error() const noexcept { return ffi_; }
  // The found version, the library's log, or the host.
  const std::string& text() const noexcept { return text_; }
  // Why listening failed.
  const std::string& reason() const noexcept { return reason_; }
  std::uint16_t port() const noexcept { return port_; }

  std::string to_string() const;
  friend bool operator==(const StartError&, const StartError&) = default;

 private:
  explicit StartError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::optional<FfiError> ffi_;
  std::string text_;
  std::string reason_;
  std::uint16_t port_ = 0;
  // Asked and read back: n_ctx, then n_batch.
  std::array<std::uint32_t, 4> sizes_{};
};

}  // namespace engine_server
