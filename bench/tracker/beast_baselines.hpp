#pragma once
// The bare Beast baselines of the tracker bench, each a compile unit of its own: Beast's
// instantiations over TLS are most of the bench's compile time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::http::testsupport {
class IoRunner;
}

namespace bench::tracker {

// A duration in microseconds, as the bench's samples are kept.
inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// A blocking Beast loop on the benchmark's thread, one kept-alive TLS connection to `port`.
void beast_loop(benchmark::State& state, std::uint16_t port, const std::string& path);
// The same loop as one coroutine on `io`'s threads.
void beast_async(benchmark::State& state, platform::http::testsupport::IoRunner& io,
                 std::uint16_t port, const std::string& path);

}  // namespace bench::tracker
