// Median milliseconds from Node::start (engine on a tiny model, gateway on a free port) to the
// first answer of its gateway, against start_engine alone with the same engine settings. Both
// run alternately in one process, each round stopped and its engine gone before the next.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "bench/common/short_run.hpp"
#include "bench/common/tiny_engine.hpp"
#include "corvane_node/launch.hpp"
#include "corvane_node/node.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "testbed/raw_http/raw_server.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
const int kRounds = bench::full_or_short(7, 1);
const std::string kProfile = "cvp1:" + std::string(64, '1');

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One GET /v1/models answered in full.
bool gateway_answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const std::string request =
      "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply.starts_with("HTTP/1.1 200");
}

std::optional<double> node_round(const fs::path& data_dir, const fs::path& model) {
  auto [tx, rx] = platform::async::watch(false);
  corvane_node::NodeConfig config{
      .tracker = std::nullopt,
      .data_dir = data_dir,
      .profile_id = kProfile,
      .engine_binary = bench::engine_program(),
      .engine_gpu_binary = std::nullopt,
      .engine_model = model,
      .cloud = std::nullopt,
      .threads = 1,
      .gateway_port = 0,
      .mock = false,
  };
  const auto t0 = Clock::now();
  auto node = platform::async::block_on(corvane_node::Node::start(std::move(config), rx));
  if (!node || !*node) {
    fmt::print(stderr, "node start failed: {}\n",
               node ? (*node).error().to_string() : std::string("task"));
    return std::nullopt;
  }
  auto handle = std::move(**node);
  if (!gateway_answers(handle.gateway_addr.port)) return std::nullopt;
  const double ms = ms_since(t0);
  const auto engine_port = *handle.engine_port;
  tx.send(true);
  (void)platform::async::block_on(std::move(handle).stopped());
  if (!bench::engine_port_closed(engine_port)) return std::nullopt;
  return ms;
}

std::optional<double> engine_round(const fs::path& model) {
  auto spec = corvane_node::engine::EngineSpec::defaults();
  spec.binary = bench::engine_program();
  spec.model = model;
  spec.threads = 1;
  auto times = bench::timed_engine_start(std::move(spec));
  if (!times) return std::nullopt;
  return times->ready_ms;
}

int run_bench() {
  auto model = testbed::tiny_model::TempModel::create(
                   {.seed = 1, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                   .value();
  std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  // A node restarts on the same data directory: the first round creates it, the rest reuse it.
  std::vector<double> node_ms;
  std::vector<double> engine_ms;
  for (int r = 0; r < kRounds; ++r) {
    auto e = engine_round(model.path());
    auto n = node_round(dir / "data", model.path());
    if (!e || !n) {
      fmt::print(stderr, "round {} failed\n", r);
      fs::remove_all(dir);
      return 1;
    }
    engine_ms.push_back(*e);
    node_ms.push_back(*n);
  }
  fs::remove_all(dir);
  const double node = median(node_ms);
  const double engine = median(engine_ms);
  fmt::print("node_start: median of {} rounds, tiny model, 1 thread, context 4096\n", kRounds);
  fmt::print("  start_engine alone:               {:.1f} ms\n", engine);
  fmt::print("  Node::start to a gateway answer:  {:.1f} ms\n", node);
  fmt::print("  ratio (node / engine alone): {:.3f}; node overhead {:.1f} ms\n", node / engine,
             node - engine);
  return 0;
}

}  // namespace

int main() {
  // OpenSSL is set up before the shared run time exists (its clean-up at exit must come after
  // the run time's workers are gone).
  if (!platform::http::Client::builder().build()) return 1;
  const int status = run_bench();
  // The run time's threads end while OpenSSL is still set up.
  platform::async::Runtime::shared().shutdown();
  return status;
}
