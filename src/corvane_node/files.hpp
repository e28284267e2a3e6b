// Crash-safe file writes: a staged sibling flushed and renamed into place, and the whole-file
// write and copy built on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "corvane_node/error.hpp"

namespace corvane_node::files {

enum class Existing {
  Replace,  // an existing target is replaced in one step
  Keep,     // an existing target wins: the commit fails with EEXIST and changes nothing
};

// A file written beside its target under a temporary name and moved into place only when
// complete, so a crash leaves either the old content or the new one, never a short file.
class StagedFile {
 public:
  // The temporary sibling is created with `mode` from the start (then set again, so the
  // umask cannot weaken or strengthen it).
  static std::expected<StagedFile, IoError> create(const std::filesystem::path& target,
                                                   mode_t mode);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();  // an uncommitted file is removed

  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
  // Flushes the data to disk, moves it to the target and flushes the directory.
  std::expected<void, IoError> commit(Existing existing);

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, int fd, mode_t mode)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  mode_t mode_ = 0;
};

std::expected<void, IoError> write_file(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> bytes, mode_t mode,
                                        Existing existing);

// Copies `from` to `to` through a staged file with the source's permission bits, replacing
// any file at `to`.
std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

}  // namespace corvane_node::files
