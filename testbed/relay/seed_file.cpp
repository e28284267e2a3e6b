/*
 * Loads a 32-byte seed from a file, or makes one and keeps it there. load_or_create asks load
 * first and writes only when that reports no file, so a seed once stored is reused and a malformed
 * file is an error, not overwritten.
 */
#include "testbed/relay/seed_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/codec/random.hpp"

namespace testbed::seed_file {

namespace fs = std::filesystem;

std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<std::array<std::uint8_t, 32>>();
  std::array<std::uint8_t, 32> seed{};
  in.read(reinterpret_cast<char*>(seed.data()), std::streamsize(seed.size()));
  const bool whole = in.gcount() == std::streamsize(seed.size());
  // Both wrong lengths fail: 31 bytes leave gcount short, and with 33 peek still finds a byte.
  if (!whole || in.peek() != std::ifstream::traits_type::eof())
    return std::unexpected(path.string() + ": not a 32-byte seed");
  return std::optional(seed);
}

std::expected<std::array<std::uint8_t, 32>, std::string> load_or_create(const fs::path& path) {
  auto kept = load(path);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return **kept;
  const auto seed = platform::codec::random_array<32>();
  // Written beside and renamed, so a reader never sees half a seed.
  const fs::path part = path.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", part.string(), std::strerror(errno)));
  const bool written = ::write(fd, seed.data(), seed.size()) == ssize_t(seed.size());
  // Synced before the rename, so the final name is not given to data still waiting to reach the
  // disk.
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (synced) fs::rename(part, path, ec);
  if (!synced || ec) return std::unexpected(fmt::format("{}: cannot write", path.string()));
  return seed;
}

}  // namespace testbed::seed_file
