// The blocking Beast baseline: one unit, as each Beast instantiation over TLS is heavy.
#include <boost/asio/io_context.hpp>
#include <vector>

#include "bench/common/stats.hpp"
#include "bench/tracker/beast_baselines.hpp"
#include "bench/tracker/beast_connection.hpp"

namespace bench::tracker {

using namespace detail;
using Clock = std::chrono::steady_clock;

void beast_loop(benchmark::State& state, std::uint16_t port, const std::string& path) {
  // This context is never run: the socket only needs its executor, and the blocking calls finish
  // on the calling thread.
  asio::io_context ioc;
  BeastConnection c(ioc.get_executor(), port, path);
  std::vector<double> samples;
  // Reserved up front so that growing the vector does not add to the benchmark's own mean time.
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    beast::http::write(c.stream, c.req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(c.stream, c.buffer, res);
    benchmark::DoNotOptimize(res.body().data());
    // The clock is read before push_back stores the value, so a sample covers only the exchange.
    samples.push_back(micros(Clock::now() - t0));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] = bench::median(std::move(samples));
}

}  // namespace bench::tracker
