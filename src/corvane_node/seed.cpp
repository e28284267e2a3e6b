/*
 * Loads the installation's identity from its 32-byte seed file, or generates one and stores it on
 * first use. The read has three outcomes: an identity, a missing file or an error, and only a
 * missing file leads to creation. The write refuses an existing target, which settles races
 * between processes: the loser reads the winner's seed and returns that. Seed bytes held in local
 * buffers are wiped once they are no longer needed.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <variant>

#include "corvane_node/data_dir.hpp"
#include "corvane_node/files.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"

namespace corvane_node {
namespace {

namespace fs = std::filesystem;
using corvane_identity::installation::InstallationIdentity;

// Kept apart from IoError because absence is the one outcome that allows a new identity to be
// generated.
struct Missing {};
using ReadResult = std::variant<InstallationIdentity, Missing, IoError>;

// The identity of the seed file at `path`. Only the first 32 bytes are kept, whatever the
// file's size, so a stray large file cannot exhaust memory before it is refused.
ReadResult read_seed(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Missing{};
    return io_from_errno(errno, path);
  }
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 4096> buffer;
  // Counts the whole file, not just the kept bytes, so the length error gives the true size. A
  // 5000-byte file may arrive as 4096 and 904 bytes: the first read fills the seed, the second
  // copies nothing, and the total is 5000.
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int error_number = errno;
      ::close(fd);
      OPENSSL_cleanse(buffer.data(), buffer.size());
      OPENSSL_cleanse(seed.data(), seed.size());
      return io_from_errno(error_number, path);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && total + static_cast<std::uint64_t>(i) < seed.size(); ++i) {
      seed[total + static_cast<std::uint64_t>(i)] = buffer[static_cast<std::size_t>(i)];
    }
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (total != seed.size()) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return seed_length_error(path, total);
  }
  auto identity = InstallationIdentity::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return identity;
}

NodeError io(IoError error) {
  return NodeError::make<NodeError::Kind::Io>(std::move(error));
}

void log_seed_event(const corvane_telemetry::Telemetry& telemetry, std::string_view event) {
  telemetry.log(corvane_telemetry::Level::Info, event, {{texts::kFieldFile, texts::kSeedFile}});
}

}  // namespace

std::expected<InstallationIdentity, NodeError> load_or_create_identity(
    const fs::path& data_dir, const corvane_telemetry::Telemetry& telemetry) {
  const fs::path path = data_dir / texts::kSeedFile;
  ReadResult read = read_seed(path);
  // A seed of the wrong length also ends here, so a damaged file is reported and not replaced.
  if (auto* error = std::get_if<IoError>(&read)) return std::unexpected(io(std::move(*error)));
  if (auto* identity = std::get_if<InstallationIdentity>(&read)) {
    log_seed_event(telemetry, texts::kEventIdentityLoaded);
    return std::move(*identity);
  }

  InstallationIdentity created = InstallationIdentity::generate();
  auto written = files::write_file(path, created.seed_bytes(), 0600, files::Existing::Keep);
  if (!written && written.error().cause_or(std::error_code()) == std::errc::file_exists) {
    // Another process created the seed between our read and our write: its identity is the
    // installation's, ours is dropped.
    read = read_seed(path);
    if (auto* error = std::get_if<IoError>(&read)) return std::unexpected(io(std::move(*error)));
    if (auto* identity = std::get_if<InstallationIdentity>(&read)) {
      log_seed_event(telemetry, texts::kEventIdentityLoaded);
      return std::move(*identity);
    }
    // The file existed at the write but was gone at the second read; this is reported as ENOENT,
    // with no further attempt.
    return std::unexpected(io(io_from_errno(ENOENT, path)));
  }
  if (!written) return std::unexpected(io(std::move(written.error())));
  log_seed_event(telemetry, texts::kEventIdentityCreated);
  return created;
}

}  // namespace corvane_node
