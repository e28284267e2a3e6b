/*
 * Builds the start errors that need more than a fixed text: each factory fills in the message
 * first, then hands its arguments over as the detail and, for two of them, as the cause.
 */
#include "engine_server/error.hpp"

#include <fmt/core.h>

#include <utility>

namespace engine_server {

namespace {

// The message, then the library's log when it said anything.
std::string with_log(std::string message, const std::string& log) {
  return log.empty() ? message : fmt::format(texts::kWithLog, message, log);
}

}  // namespace

StartError wrong_version_error(std::string found) {
  return StartError::make<StartError::Kind::WrongVersion>(texts::kLibraryVersion, found)
      .with_detail(std::move(found));
}

StartError model_load_error(corvane_runtime::capi::ffi::FfiError error, std::string log) {
  // The text is made before the moves below, which leave both arguments empty or unspecified.
  return StartError::make<StartError::Kind::ModelLoad>(with_log(error.to_string(), log))
      .with_detail(std::move(log))
      .with_cause(std::move(error));
}

StartError context_failed_error(std::string log) {
  return StartError::make<StartError::Kind::ContextFailed>(
             with_log(std::string(texts::kContextFailed), log))
      .with_detail(std::move(log));
}

StartError listen_error(std::string host, std::uint16_t port, std::string reason) {
  // The reason is used three times, so only the last use moves it.
  return StartError::make<StartError::Kind::Listen>(host, port, reason)
      .with_detail(reason)
      .with_cause(ListenFailure{std::move(host), port, std::move(reason)});
}

}  // namespace engine_server
