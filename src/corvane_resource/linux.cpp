/*
 * Reads process and memory figures from a proc directory whose path is given, so a fixture can
 * stand in for the real one. A tree snapshot takes two passes: the first reads the stat file of
 * each listed process to learn parents and CPU ticks, the second adds resident memory for the
 * chosen roots and their descendants. The reads share one buffer and the per-process paths
 * another, so each result must be parsed before the next read.
 */
#include "corvane_resource/linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "corvane_resource/parsers.hpp"
#include "corvane_resource/saturating.hpp"
#include "corvane_resource/texts.hpp"

namespace corvane_resource {

namespace {

constexpr std::uint64_t kPageBytes = 4096;       // fixed, not queried
constexpr std::int64_t kTickNanos = 10'000'000;  // 100 ticks per second, fixed

std::string errno_text(int err, const std::string& path) {
  return std::error_code(err, std::generic_category()).message() + ": " + path;
}

// Reads the whole file into `buf`; the errno of the failure otherwise.
int read_file(const std::string& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  buf.clear();
  char chunk[4096];
  for (;;) {
    // A read may return less than the chunk, so the loop goes on until it returns 0 at the end of
    // the file.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came; it is tried again and is not a
      // failure.
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Plain numbers copied out of the shared buffer, which the next read overwrites.
struct StatEntry {
  std::uint64_t utime;
  std::uint64_t stime;
};

}  // namespace

LinuxSource::LinuxSource(std::optional<std::vector<std::uint32_t>> roots,
                         std::filesystem::path proc_root)
    : roots_(std::move(roots)), proc_(proc_root.string()) {
  while (proc_.size() > 1 && proc_.back() == '/') proc_.pop_back();
  if (read_file(proc_ + "/cpuinfo", buffer_) == 0) {
    // At least 1, even if no processor entry is counted.
    cores_ = std::max<std::uint32_t>(1, parsers::count_cpuinfo_processors(buffer_));
  } else {
    cores_ = available_parallelism().value_or(1);
  }
}

TimePoint LinuxSource::now() const {
  return Clock::now();
}

std::expected<TreeSnapshot, ResourceError> LinuxSource::process_tree() {
  DIR* dir = ::opendir(proc_.c_str());
  if (dir == nullptr)
    return std::unexpected(ResourceError::make<ResourceError::Kind::Io>(errno_text(errno, proc_)));
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    // Process directories are named by their pid; other entries give no number and are passed
    // over.
    const auto pid = parsers::parse_u64(entry->d_name);
    if (pid && *pid <= std::numeric_limits<std::uint32_t>::max()) {
      pids.push_back(static_cast<std::uint32_t>(*pid));
    }
  }
  ::closedir(dir);
  // Directory order is not by pid, and the binary search further down needs stats ascending.
  std::sort(pids.begin(), pids.end());

  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  parents.reserve(pids.size());
  std::vector<std::pair<std::uint32_t, StatEntry>> stats;  // ascending by pid, as read
  stats.reserve(pids.size());
  for (const auto pid : pids) {
    if (read_file(proc_path(pid, "stat"), buffer_) != 0) continue;  // the process may have ended
    const auto fields = parsers::parse_stat(buffer_);
    if (!fields) continue;
    parents.emplace(pid, fields->parent);
    stats.emplace_back(pid, StatEntry{fields->utime, fields->stime});
  }

  // Without configured roots the tree starts at this process. A configured but empty list is used
  // as it is.
  const std::vector<std::uint32_t> own{static_cast<std::uint32_t>(::getpid())};
  const auto& roots = roots_ ? *roots_ : own;
  TreeSnapshot snapshot;
  for (const auto pid : descendant_pids(parents, roots)) {
    const auto stat =
        std::lower_bound(stats.begin(), stats.end(), pid,
                         [](const auto& entry, std::uint32_t p) { return entry.first < p; });
    // lower_bound gives the first entry not below pid, which may be a different process; a pid
    // whose stat was not read is left out.
    if (stat == stats.end() || stat->first != pid) continue;
    ProcSample sample;
    sample.pid = pid;
    // If this read fails, the process stays in the snapshot with its CPU time but no working set
    // filled in here.
    if (read_file(proc_path(pid, "statm"), buffer_) == 0) {
      if (const auto pages = parsers::parse_statm_resident(buffer_)) {
        // Resident memory is counted in pages: 3 pages make 12,288 bytes.
        sample.working_set_bytes = saturating_mul(*pages, kPageBytes);
      }
    }
    const auto ticks = saturating_add(stat->second.utime, stat->second.stime);
    // Ticks beyond what the nanosecond count holds cannot occur on a real machine; they saturate.
    const auto max_ticks =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kTickNanos);
    // The clamp comes before the signed multiplication, which could otherwise overflow. For
    // example, 250 ticks become 2,500,000,000 ns, or 2.5 s.
    sample.cpu_time = CpuTime(static_cast<std::int64_t>(std::min(ticks, max_ticks)) * kTickNanos);
    snapshot.processes.push_back(sample);
  }
  return snapshot;
}

// Returns a reference to path_, which the next call overwrites; use it at once or copy it.
const std::string& LinuxSource::proc_path(std::uint32_t pid, const char* file) {
  path_.assign(proc_);
  path_ += '/';
  // A 32-bit pid has at most 10 digits, so the conversion cannot run out of room and ec needs no
  // check.
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, pid);
  path_.append(digits, end);
  path_ += '/';
  path_ += file;
  return path_;
}

std::expected<SystemMemory, ResourceError> LinuxSource::system_memory() {
  const std::string path = proc_ + "/meminfo";
  if (const int err = read_file(path, buffer_); err != 0) {
    return std::unexpected(ResourceError::make<ResourceError::Kind::Io>(errno_text(err, path)));
  }
  const auto total = parsers::parse_meminfo_kib(buffer_, texts::kMemTotal);
  const auto available = parsers::parse_meminfo_kib(buffer_, texts::kMemAvailable);
  // Both figures are required; one alone would not give the used amount.
  if (!total || !available)
    return std::unexpected(ResourceError::make<ResourceError::Kind::MeminfoParse>());
  // The file counts in units of 1,024 bytes.
  return SystemMemory{saturating_mul(*total, 1024), saturating_mul(*available, 1024)};
}

}  // namespace corvane_resource
