#include "corvane_node/error.hpp"

#include "corvane_node/texts.hpp"

namespace corvane_node {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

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
  return std::visit(
      Overloaded{
          [](const Io& c) { return fmt::format(runtime(texts::kIo), c.error); },
          [](const Store& c) { return fmt::format(runtime(texts::kStore), c.error); },
          [](const Gateway& c) { return fmt::format(runtime(texts::kGateway), c.error); },
          [](const CloudExecutor& c) {
            return fmt::format(runtime(texts::kCloudExecutor), c.message);
          },
          [](const MockRuntime&) { return std::string(texts::kMockRuntime); },
          [](const SidecarMisconfigured& c) {
            return fmt::format(runtime(texts::kSidecarMisconfigured), c.message,
                               texts::kSidecarUrlVar, texts::kSidecarTokenVar);
          },
          [](const SidecarNotLoopback& c) {
            return fmt::format(runtime(texts::kSidecarNotLoopback), c.address);
          },
          [](const Engine& c) { return fmt::format(runtime(texts::kEngine), c.error); },
      },
      value);
}

}  // namespace corvane_node
