/*
 * Builds the node's file-system and sidecar errors, pairing each display text with the typed cause
 * or detail that callers can inspect.
 */
#include "corvane_node/error.hpp"

#include <utility>

namespace corvane_node {

IoError io_at_path(std::error_code code, const std::filesystem::path& path) {
  return IoError::make<IoError::Kind::AtPath>(path.string(), code.message()).with_cause(code);
}

IoError io_from_errno(int error_number, const std::filesystem::path& path) {
  // errno values are POSIX codes, which belong to the generic category.
  return io_at_path(std::error_code(error_number, std::generic_category()), path);
}

IoError seed_length_error(const std::filesystem::path& path, std::uint64_t size) {
  // No system call failed here, so invalid_argument serves as the cause that every IoError
  // carries.
  return IoError::make<IoError::Kind::SeedLength>(path.string(), size)
      .with_cause(std::make_error_code(std::errc::invalid_argument));
}

IoError io_failed(std::string text) {
  return IoError::make<IoError::Kind::Failed>(std::move(text))
      .with_cause(std::make_error_code(std::errc::io_error));
}

NodeError sidecar_misconfigured(std::string text) {
  // `text` is passed unmoved here because with_detail still needs it afterwards.
  return NodeError::make<NodeError::Kind::SidecarMisconfigured>(text, texts::kSidecarUrlVar,
                                                                texts::kSidecarTokenVar)
      .with_detail(std::move(text));
}

}  // namespace corvane_node
