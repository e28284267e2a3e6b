/*
 * Puts files in place through a temporary sibling, so the target name changes only after the data
 * is flushed. The order is create, write as often as needed, then one commit, which syncs, closes,
 * moves and syncs the directory. A staged file owns its descriptor and its temporary name until
 * the move, so an early return on an error removes the sibling through the destructor.
 */
#include "corvane_node/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"

namespace corvane_node::files {
namespace {

// Reads errno, so it must be called before anything else can overwrite it.
std::unexpected<IoError> errno_error(const std::filesystem::path& path) {
  return std::unexpected(io_from_errno(errno, path));
}

class Fd {
 public:
  // Takes the result of a failed open too; a negative descriptor is not closed.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<void, IoError> sync_directory(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  // A bare name such as "a.txt" has an empty parent, which means the current directory.
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(dir);
  // Some file systems cannot sync a directory; the file's own data is on disk already.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno_error(dir);
  return {};
}

// Moves `from` to `to` unless `to` exists. renameat2 does it in one step; file systems
// without it get link + unlink, which is just as exclusive.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only "not supported" errors lead to the fallback; EEXIST goes straight to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::expected<StagedFile, IoError> StagedFile::create(const std::filesystem::path& target,
                                                      mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = target;
    temp += ".tmp-" + platform::codec::hex_encode(platform::codec::random_array<6>());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      StagedFile file(target, std::move(temp), fd, mode);
      if (::fchmod(fd, mode) != 0) return errno_error(file.temp_);
      return file;
    }
    // Only a name collision is retried, with new random digits, for at most four tries (attempt 0
    // to 3).
    if (errno != EEXIST || attempt == 3) return errno_error(temp);
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_) {
  // A moved-from path has an unspecified value; left set, it could make the old object unlink the
  // new one's file.
  other.temp_.clear();
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

std::expected<void, IoError> StagedFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(temp_);
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> StagedFile::commit(Existing existing) {
  // Must come before the move: otherwise a crash could leave the target name on unwritten data.
  if (::fsync(fd_) != 0) return errno_error(temp_);
  if (::close(std::exchange(fd_, -1)) != 0) return errno_error(temp_);
  const int moved = existing == Existing::Replace ? ::rename(temp_.c_str(), target_.c_str())
                                                  : rename_no_replace(temp_, target_);
  if (moved != 0) return errno_error(target_);
  // The name is no longer ours to unlink. If the directory sync then fails, the error is returned
  // with the target already in place.
  temp_.clear();
  return sync_directory(target_);
}

std::expected<void, IoError> write_file(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> bytes, mode_t mode,
                                        Existing existing) {
  auto file = StagedFile::create(target, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit(existing);
}

std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (source.get() < 0 || ::fstat(source.get(), &info) != 0) return errno_error(from);
  // Drops the file type and keeps the permission, set-id and sticky bits.
  auto file = StagedFile::create(to, info.st_mode & 07777);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(from);
    }
    if (n == 0) break;
    if (auto written = file->write(std::span(buffer).first(static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
  return file->commit(Existing::Replace);
}

}  // namespace corvane_node::files
