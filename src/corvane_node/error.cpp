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

IoError IoError::from_errno(int error_number, const std::filesystem::path& path) {
  const std::error_code code(error_number, std::generic_category());
  return IoError{code, fmt::format("{}: {}", path.string(), code.message())};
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
