#include "corvane_node/error.hpp"

#include "corvane_node/texts.hpp"

namespace corvane_node {
IoError IoError::at_path(std::error_code code, const std::filesystem::path& path) {
  return IoError(Kind::AtPath, code, path.string());
}

IoError IoError::from_errno(int error_number, const std::filesystem::path& path) {
  return at_path(std::error_code(error_number, std::generic_category()), path);
}

IoError IoError::seed_length(const std::filesystem::path& path, std::uint64_t size) {
  return IoError(Kind::SeedLength, std::make_error_code(std::errc::invalid_argument), path.string(),
                 size);
}

IoError IoError::failed(std::string text) {
  return IoError(Kind::Failed, std::make_error_code(std::errc::io_error), std::move(text));
}

std::string IoError::to_string() const {
  switch (kind_) {
    case Kind::AtPath:
      return fmt::format(texts::kIoAtPath, text_, code_.message());
    case Kind::SeedLength:
      return fmt::format(fmt::runtime(texts::kSeedWrongLength), text_, size_);
    case Kind::Failed:
      break;
  }
  return text_;
}

std::string NodeError::to_string() const {
  using fmt::runtime;
  switch (kind_) {
    case Kind::Io:
      return fmt::format(runtime(texts::kIo), *io_error());
    case Kind::Store:
      return fmt::format(runtime(texts::kStore), *store_error());
    case Kind::Engine:
      return fmt::format(runtime(texts::kEngine), *engine_error());
    case Kind::MockRuntime:
      return std::string(texts::kMockRuntime);
    default:
      break;
  }
  const auto& text = std::get<std::string>(payload_);
  switch (kind_) {
    case Kind::Gateway:
      return fmt::format(runtime(texts::kGateway), text);
    case Kind::CloudExecutor:
      return fmt::format(runtime(texts::kCloudExecutor), text);
    case Kind::SidecarMisconfigured:
      return fmt::format(runtime(texts::kSidecarMisconfigured), text, texts::kSidecarUrlVar,
                         texts::kSidecarTokenVar);
    default:
      break;
  }
  return fmt::format(runtime(texts::kSidecarNotLoopback), text);
}

}  // namespace corvane_node
