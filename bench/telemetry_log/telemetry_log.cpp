// Telemetry::log lines per second through FileSink, against a plain O_APPEND write(2) of a line
// of the same size to another file, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/benchmark_init.hpp"
#include "bench/common/recording_reporter.hpp"
#include "bench/common/short_run.hpp"
#include "corvane_telemetry/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_telemetry::Field;
using corvane_telemetry::FileSink;
using corvane_telemetry::Level;
using corvane_telemetry::Telemetry;

// Enough lines for a steady rate without filling the disk (about 40 MB per file).
const benchmark::IterationCount kLines =
    bench::full_or_short<benchmark::IterationCount>(300'000, 2000);

// A typical event: a few short fields, one of them a secret the redactor rewrites.
const std::array<Field, 4> kFields = {Field{"peer", "12D3KooWabcdefghijklmnop"},
                                      Field{"model", "tiny-model"}, Field{"ms", "12.5"},
                                      Field{"token", "sk-live-0123456789abcdef"}};
constexpr std::string_view kEvent = "job.done";

fs::path temp_file(std::string_view name) {
  return fs::temp_directory_path() / fmt::format("corvane-bench-{}-{}.jsonl", ::getpid(), name);
}

void telemetry_log(benchmark::State& state) {
  const fs::path path = temp_file("telemetry");
  auto sink = FileSink::open(path);
  if (!sink) {
    state.SkipWithError(sink.error().to_string().c_str());
    return;
  }
  const auto telemetry = Telemetry::with_sink(std::move(*sink));
  for (auto _ : state) telemetry->log(Level::Info, kEvent, kFields);
  state.SetItemsProcessed(state.iterations());
  fs::remove(path);
}

void plain_append(benchmark::State& state) {
  // The same line the telemetry writes now, so both write the same number of bytes.
  auto [telemetry, ring] = Telemetry::memory();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string line = telemetry->format_line(now, Level::Info, kEvent, kFields) + "\n";
  const fs::path path = temp_file("plain");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
  fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("plain_append", plain_append)
      ->Iterations(kLines)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("telemetry_log/FileSink", telemetry_log)
      ->Iterations(kLines)
      ->Unit(benchmark::kMicrosecond);
  bench::initialize_benchmarks(argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto plain = reporter.time_of("plain_append");
  const auto logged = reporter.time_of("telemetry_log/FileSink");
  if (plain && logged) {
    fmt::print(
        "telemetry: {:.0f} lines/s through FileSink, {:.0f} lines/s plain append; "
        "Telemetry::log / plain append = {:.2f}\n",
        1e6 / *logged, 1e6 / *plain, *logged / *plain);
  }
  return 0;
}
