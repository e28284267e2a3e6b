#include "engine_server/error.hpp"

#include "engine_server/texts.hpp"

namespace engine_server {

StartError StartError::library(FfiError error) {
  StartError e(Kind::Library);
  e.ffi_ = std::move(error);
  return e;
}
StartError StartError::wrong_version(std::string found) {
  return StartError(Kind::WrongVersion, std::move(found));
}
StartError StartError::abi_refused(FfiError error) {
  StartError e(Kind::AbiRefused);
  e.ffi_ = std::move(error);
  return e;
}
StartError StartError::model_load(FfiError error, std::string log) {
  StartError e(Kind::ModelLoad, std::move(log));
  e.ffi_ = std::move(error);
  return e;
}
StartError StartError::context_failed(std::string log) {
  return StartError(Kind::ContextFailed, std::move(log));
}
StartError StartError::context_mismatch(std::uint32_t n_ctx, std::uint32_t got_ctx,
                                        std::uint32_t n_batch, std::uint32_t got_batch) {
  StartError e(Kind::ContextMismatch);
  e.sizes_[0] = n_ctx;
  e.sizes_[1] = got_ctx;
  e.sizes_[2] = n_batch;
  e.sizes_[3] = got_batch;
  return e;
}
StartError StartError::not_an_address(std::string host) {
  return StartError(Kind::NotAnAddress, std::move(host));
}
StartError StartError::listen(std::string host, std::uint16_t port, std::string reason) {
  StartError e(Kind::Listen, std::move(host));
  e.port_ = port;
  e.reason_ = std::move(reason);
  return e;
}
StartError StartError::no_device_registry() {
  return StartError(Kind::NoDeviceRegistry);
}

namespace {

// The message, then the library's log when it said anything.
std::string with_log(std::string message, const std::string& log) {
  return log.empty() ? message : fmt::format(texts::kWithLog, message, log);
}

}  // namespace

std::string StartError::to_string() const {
  switch (kind_) {
    case Kind::Library:
      return ffi_ ? ffi_->to_string() : std::string();
    case Kind::WrongVersion:
      return fmt::format(texts::kWrongVersion, texts::kLibraryVersion, text_);
    case Kind::AbiRefused:
      return fmt::format(texts::kAbiRefused, ffi_ ? ffi_->to_string() : std::string());
    case Kind::ModelLoad:
      return with_log(ffi_ ? ffi_->to_string() : std::string(), text_);
    case Kind::ContextFailed:
      return with_log(std::string(texts::kContextFailed), text_);
    case Kind::ContextMismatch:
      return fmt::format(texts::kContextMismatch, sizes_[0], sizes_[1], sizes_[2], sizes_[3]);
    case Kind::NotAnAddress:
      return fmt::format(texts::kNotAnAddress, text_);
    case Kind::Listen:
      return fmt::format(texts::kListenFailed, text_, port_, reason_);
    case Kind::NoDeviceRegistry:
      return std::string(texts::kNoDeviceRegistry);
  }
  return text_;
}

}  // namespace engine_server
