// Why the engine server could not open its engine, listen, or list its devices.
#pragma once

#include <cstdint>
#include <string>

#include "corvane_runtime/capi/ffi_error.hpp"
#include "engine_server/texts.hpp"
#include "platform/error/error.hpp"

namespace engine_server {

// Where listening failed, and why (the system's text).
struct ListenFailure {
  std::string host;
  std::uint16_t port = 0;
  std::string reason;
  friend bool operator==(const ListenFailure&, const ListenFailure&) = default;
};

// The loader's error is kept as the cause of Library, AbiRefused and ModelLoad; the detail is
// the found version, the library's log, the host, or why listening failed.
struct StartErrorSpec {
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
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Library, texts::kShown},
      {Kind::WrongVersion, texts::kWrongVersion},
      {Kind::AbiRefused, texts::kAbiRefused},
      {Kind::ModelLoad, texts::kShown},      // the loader's error, then the log (with_log)
      {Kind::ContextFailed, texts::kShown},  // kContextFailed, then the log (with_log)
      {Kind::ContextMismatch, texts::kContextMismatch},
      {Kind::NotAnAddress, texts::kNotAnAddress},
      {Kind::Listen, texts::kListenFailed},
      {Kind::NoDeviceRegistry, texts::kNoDeviceRegistry},
  };
  static constexpr Kind detail_kinds[] = {Kind::NotAnAddress};
  using Causes = platform::error::Causes<corvane_runtime::capi::ffi::FfiError, ListenFailure>;
};
using StartError = platform::error::Error<StartErrorSpec>;

// `found` is the version the library reports, or the text shown for none.
StartError wrong_version_error(std::string found);
// `log` holds the library's own error lines of the load (may be empty).
StartError model_load_error(corvane_runtime::capi::ffi::FfiError error, std::string log);
StartError context_failed_error(std::string log);
StartError listen_error(std::string host, std::uint16_t port, std::string reason);

}  // namespace engine_server
