// The asynchronous Beast baseline on the bench's I/O threads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "bench/common/stats.hpp"
#include "bench/tracker/beast_baselines.hpp"
#include "bench/tracker/beast_connection.hpp"
#include "platform/http/testsupport/io_runner.hpp"

namespace bench::tracker {

using namespace detail;
using Clock = std::chrono::steady_clock;

// Connects and completes the TLS handshake before timing starts, then runs the loop as one
// coroutine and waits for it, so the samples are complete when the median is taken. With
// use_awaitable a failed write or read throws, so it leaves no sample.
void beast_async(benchmark::State& state, platform::http::testsupport::IoRunner& io,
                 std::uint16_t port, const std::string& path) {
  BeastConnection c(io.executor(), port, path);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      co_await beast::http::async_write(c.stream, c.req, asio::use_awaitable);
      beast::http::response<beast::http::string_body> res;
      // The buffer belongs to the connection, as a read may take in bytes beyond the current
      // response; the response itself starts empty each time.
      co_await beast::http::async_read(c.stream, c.buffer, res, asio::use_awaitable);
      benchmark::DoNotOptimize(res.body().data());
      samples.push_back(micros(Clock::now() - t0));
    }
  };
  io.run(loop());
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] = bench::median(std::move(samples));
}

}  // namespace bench::tracker
