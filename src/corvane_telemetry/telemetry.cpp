#include "corvane_telemetry/telemetry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "corvane_telemetry/texts.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/write.hpp"

namespace corvane_telemetry {
namespace {

namespace utf8 = platform::codec::utf8;

// Appends `text` as one JSON string token. Malformed UTF-8 becomes U+FFFD first so the line
// always stays valid JSON; well-formed text (nearly all) is escaped without a copy.
void append_json_string(std::string& out, std::string_view text) {
  if (utf8::is_valid(text)) {
    platform::json::append_string(out, text);
  } else {
    platform::json::append_string(out, utf8::lossy(text, utf8::Replacement::per_byte));
  }
}

// The time text changes once a second: each thread keeps the last one it made.
std::string_view second_text(std::int64_t unix_seconds) {
  thread_local std::int64_t cached_seconds = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cached_text;
  if (unix_seconds != cached_seconds) {
    cached_text = utc_second_text(unix_seconds);
    cached_seconds = unix_seconds;
  }
  return cached_text;
}

// Per-thread buffers for building a line, kept between calls so a line costs no allocation;
// one that an unusually long line grew is given back.
struct LineBuffers {
  std::string line;
  std::string scratch;  // a redacted value being rewritten
  bool busy = false;    // a line is being built or written from these
  static constexpr std::size_t kKeep = 64 * 1024;
  void trim() {
    if (line.capacity() > kKeep) std::string().swap(line);
    if (scratch.capacity() > kKeep) std::string().swap(scratch);
  }
};

}  // namespace

std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return texts::kLevelDebug;
    case Level::Info:
      return texts::kLevelInfo;
    case Level::Warn:
      return texts::kLevelWarn;
    case Level::Error:
      return texts::kLevelError;
  }
  return texts::kLevelInfo;
}

namespace {

OpenError cannot_open(std::string path, int error_number) {
  return OpenError::make<OpenError::Kind::CannotOpen>(std::move(path), std::strerror(error_number))
      .with_cause(std::error_code(error_number, std::generic_category()));
}

}  // namespace

// ---- FileSink ----

std::expected<std::unique_ptr<FileSink>, OpenError> FileSink::open(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(cannot_open(path.string(), errno));
  return std::make_unique<FileSink>(fd);
}

std::expected<std::unique_ptr<FileSink>, OpenError> FileSink::open_node_log(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = data_dir / texts::kLogsDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(cannot_open(dir.string(), ec.value()));
  return open(dir / texts::kNodeLogFile);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::write_line(std::string_view line) noexcept {
  try {
    // Line and terminator from where they are, in one system call: with O_APPEND the kernel
    // places both together at the end of the file, as for a single write(2). A short or
    // failed write loses the line; nothing is retried piecewise, which could split the line
    // around another writer's.
    char newline = '\n';
    std::array<iovec, 2> parts = {{{const_cast<char*>(line.data()), line.size()}, {&newline, 1}}};
    std::lock_guard lock(mutex_);
    ssize_t n;
    do {
      n = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
    } while (n < 0 && errno == EINTR);
  } catch (...) {
    // A broken mutex: the line is dropped.
  }
}

// ---- MemSink ----

MemSink::MemSink(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  slots_.resize(capacity_);
}

void MemSink::write_line(std::string_view line) noexcept {
  try {
    std::string copy(line);
    std::lock_guard lock(mutex_);
    if (size_ == capacity_) {
      // Drop the oldest line; its slot takes the new one.
      slots_[head_] = std::move(copy);
      head_ = (head_ + 1) % capacity_;
    } else {
      slots_[(head_ + size_) % capacity_] = std::move(copy);
      ++size_;
    }
  } catch (...) {
  }
}

std::vector<std::string> MemSink::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(slots_[(head_ + i) % capacity_]);
  return out;
}

// ---- Metrics ----

void Metrics::incr(std::string_view name) noexcept {
  try {
    std::lock_guard lock(counters_mutex_);
    auto it = counters_.find(name);
    if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
    ++it->second;
  } catch (...) {
  }
}

void Metrics::observe_ms(std::string_view name, double ms) noexcept {
  try {
    std::lock_guard lock(observations_mutex_);
    auto it = observations_.find(name);
    if (it == observations_.end())
      it = observations_.emplace(std::string(name), Observation{}).first;
    it->second.count += 1;
    it->second.total_ms += ms;
  } catch (...) {
  }
}

std::optional<std::uint64_t> Metrics::counter(std::string_view name) const {
  std::lock_guard lock(counters_mutex_);
  const auto it = counters_.find(name);
  if (it == counters_.end()) return std::nullopt;
  return it->second;
}

std::optional<Observation> Metrics::observation(std::string_view name) const {
  std::lock_guard lock(observations_mutex_);
  const auto it = observations_.find(name);
  if (it == observations_.end()) return std::nullopt;
  return it->second;
}

// ---- time text ----

std::string utc_second_text(std::int64_t unix_seconds) {
  return platform::codec::format_rfc3339_seconds(unix_seconds,
                                                 platform::codec::BeforeEpoch::AsEpoch);
}

// ---- Telemetry ----

Telemetry::Telemetry(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}

std::shared_ptr<Telemetry> Telemetry::with_sink(std::unique_ptr<Sink> sink) {
  return std::make_shared<Telemetry>(std::move(sink));
}

std::pair<std::shared_ptr<Telemetry>, std::shared_ptr<MemSink>> Telemetry::memory() {
  auto ring = std::make_shared<MemSink>(MemSink::kDefaultCapacity);
  auto telemetry = with_sink(std::make_unique<MemSinkShim>(ring));
  return {std::move(telemetry), std::move(ring)};
}

void Telemetry::append_line(std::string& line, std::string& scratch, std::int64_t unix_seconds,
                            Level level, std::string_view event,
                            std::span<const Field> fields) const {
  line.clear();
  const auto member = [&](std::string_view name, std::string_view value) {
    if (line.size() > 1) line.push_back(',');
    append_json_string(line, name);
    line.push_back(':');
    append_json_string(line, value);
  };
  line.push_back('{');
  member(texts::kMemberTs, second_text(unix_seconds));
  member(texts::kMemberLevel, level_word(level));
  member(texts::kMemberEvent, event);
  // Written member by member rather than through an object: a key given twice stays twice.
  for (const auto& [key, value] : fields) member(key, redactor_.redact(key, value, scratch));
  line.push_back('}');
}

std::string Telemetry::format_line(std::int64_t unix_seconds, Level level, std::string_view event,
                                   std::span<const Field> fields) const {
  std::string line, scratch;
  append_line(line, scratch, unix_seconds, level, event, fields);
  return line;
}

void Telemetry::log(Level level, std::string_view event,
                    std::span<const Field> fields) const noexcept {
  try {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A sink that logs from inside write_line gets buffers of its own.
    thread_local LineBuffers shared;
    LineBuffers local;
    LineBuffers& buffers = shared.busy ? local : shared;
    const struct Hold {
      bool& busy;
      explicit Hold(bool& b) : busy(b) { busy = true; }
      ~Hold() { busy = false; }
    } hold(buffers.busy);
    append_line(buffers.line, buffers.scratch, now, level, event, fields);
    sink_->write_line(buffers.line);
    buffers.trim();
  } catch (...) {
    // Logging never fails its caller.
  }
}

void Telemetry::log(Level level, std::string_view event,
                    std::span<const std::pair<std::string, std::string>> fields) const noexcept {
  try {
    std::vector<Field> views;
    views.reserve(fields.size());
    for (const auto& [k, v] : fields) views.emplace_back(k, v);
    log(level, event, std::span<const Field>(views));
  } catch (...) {
  }
}

}  // namespace corvane_telemetry
