#pragma once
// The structured event log: one JSON object per line, every field value through the redactor,
// handed to a line sink; plus a small in-process metrics registry. Logging never fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane_telemetry/redact.hpp"
#include "corvane_telemetry/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_telemetry {

enum class Level : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view level_word(Level level) noexcept;

// Receives complete lines without terminator; must accept calls from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) noexcept = 0;
};

// The log file or directory that cannot be opened (the detail), with the system's reason (kept
// as the cause).
struct OpenErrorSpec {
  enum class Kind : std::uint8_t { CannotOpen };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::CannotOpen, texts::kCannotOpen},
  };
  static constexpr Kind detail_kinds[] = {Kind::CannotOpen};
  using Causes = platform::error::Causes<std::error_code>;
};
using OpenError = platform::error::Error<OpenErrorSpec>;

// Appends each line plus '\n' to one file in a single write(2) on an O_APPEND descriptor, so a
// line never interleaves with lines of another sink or process on the same file.
class FileSink final : public Sink {
 public:
  // Opens `path` for appending, creating it (mode 0666 before the umask) when missing.
  static std::expected<std::unique_ptr<FileSink>, OpenError> open(
      const std::filesystem::path& path);
  // Opens "logs/node.jsonl" under `data_dir`, creating the directory and the file when missing.
  static std::expected<std::unique_ptr<FileSink>, OpenError> open_node_log(
      const std::filesystem::path& data_dir);

  explicit FileSink(int fd) noexcept : fd_(fd) {}  // takes ownership of `fd`
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write_line(std::string_view line) noexcept override;

 private:
  std::mutex mutex_;
  int fd_;
};

// The most recent `capacity` lines, oldest first. Slots are reserved at construction.
class MemSink final : public Sink {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  explicit MemSink(std::size_t capacity = kDefaultCapacity);

  void write_line(std::string_view line) noexcept override;
  std::vector<std::string> lines() const;  // copy, oldest first
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> slots_;  // ring storage
  std::size_t head_ = 0;            // index of the oldest line
  std::size_t size_ = 0;
  std::size_t capacity_;
};

// The sink installed by Telemetry::memory: forwards to a shared ring.
class MemSinkShim final : public Sink {
 public:
  explicit MemSinkShim(std::shared_ptr<MemSink> ring) noexcept : ring_(std::move(ring)) {}
  void write_line(std::string_view line) noexcept override { ring_->write_line(line); }

 private:
  std::shared_ptr<MemSink> ring_;
};

struct Observation {
  std::uint64_t count = 0;
  double total_ms = 0.0;
  friend bool operator==(const Observation&, const Observation&) = default;
};

class Metrics {
 public:
  void incr(std::string_view name) noexcept;
  void observe_ms(std::string_view name, double ms) noexcept;

  std::optional<std::uint64_t> counter(std::string_view name) const;
  std::optional<Observation> observation(std::string_view name) const;

 private:
  mutable std::mutex counters_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  mutable std::mutex observations_mutex_;
  std::map<std::string, Observation, std::less<>> observations_;
};

using Field = std::pair<std::string_view, std::string_view>;

// The "ts" text of a line: UTC whole seconds, "YYYY-MM-DDTHH:MM:SSZ"; before the epoch counts as 0.
std::string utc_second_text(std::int64_t unix_seconds);

class Telemetry {
 public:
  static std::shared_ptr<Telemetry> with_sink(std::unique_ptr<Sink> sink);
  // A telemetry over a fresh 1024-line ring, and a second handle to that ring.
  static std::pair<std::shared_ptr<Telemetry>, std::shared_ptr<MemSink>> memory();

  void log(Level level, std::string_view event,
           std::initializer_list<Field> fields) const noexcept {
    log(level, event, std::span<const Field>(fields.begin(), fields.size()));
  }
  void log(Level level, std::string_view event, std::span<const Field> fields) const noexcept;
  void log(Level level, std::string_view event,
           std::span<const std::pair<std::string, std::string>> fields) const noexcept;

  // The line `log` would write at `unix_seconds`, without the terminator.
  std::string format_line(std::int64_t unix_seconds, Level level, std::string_view event,
                          std::span<const Field> fields) const;

  Metrics& metrics() const noexcept { return metrics_; }
  const redact::Redactor& redactor() const noexcept { return redactor_; }

  explicit Telemetry(std::unique_ptr<Sink> sink);

 private:
  // Builds the line into `line` (replacing its contents); `scratch` holds rewritten values.
  void append_line(std::string& line, std::string& scratch, std::int64_t unix_seconds, Level level,
                   std::string_view event, std::span<const Field> fields) const;

  std::unique_ptr<Sink> sink_;
  redact::Redactor redactor_;
  mutable Metrics metrics_;
};

}  // namespace corvane_telemetry
