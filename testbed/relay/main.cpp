// corvane-testbed-relay: the testbed's circuit relay on 127.0.0.1, until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/hex.hpp"
#include "testbed/relay/relay_server.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: {} [flags]\n"
    "  A circuit relay v2 on 127.0.0.1 (QUIC, libp2p TLS) with the admission-ticket protocol;\n"
    "  prints its multiaddr and serves until SIGINT or SIGTERM.\n"
    "  --port N               UDP port (default: any free one)\n"
    "  --hub-key HEX          the hub's public key tickets must be signed with (64 hex digits)\n"
    "  --require-ticket       reservations only after an admitted ticket\n"
    "  --ttl S                reservation lifetime in seconds (default 3600)\n"
    "  --max-reservations N   (default 128)\n"
    "  --max-circuits N       open at once (default 256)\n"
    "  --max-circuit-bytes N  data limit per circuit and direction, announced (default none)\n"
    "  --fault F              repeatable: refuse-tickets=CODE, no-ticket-protocol,\n"
    "                         malformed-status, refuse-reservations=CODE, expired-reservation,\n"
    "                         drop-after=N, stall, wrong-key\n"
    "  --help\n";

template <typename T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

std::expected<testbed::relay::RelayOptions, std::string> parse(
    const std::vector<std::string_view>& args, bool& help) {
  testbed::relay::RelayOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto flag = args[i];
    if (flag == "--help") {
      help = true;
      continue;
    }
    if (flag == "--require-ticket") {
      o.require_ticket = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{}: needs a value", flag));
    const auto value = args[++i];
    std::uint64_t n = 0;
    if (flag == "--hub-key") {
      auto bytes = platform::codec::hex_decode(value);
      if (!bytes || bytes->size() != 32) return std::unexpected("--hub-key: not 64 hex digits");
      std::array<std::uint8_t, 32> key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      o.hub_key = key;
    } else if (flag == "--fault") {
      if (auto f = o.faults.apply_flag(value); !f) return std::unexpected(f.error());
    } else if (!number(value, n)) {
      return std::unexpected(fmt::format("{}: not a number: {}", flag, value));
    } else if (flag == "--port" && n <= 65535) {
      o.port = static_cast<std::uint16_t>(n);
    } else if (flag == "--ttl") {
      o.reservation_ttl = std::chrono::seconds(n);
    } else if (flag == "--max-reservations") {
      o.max_reservations = n;
    } else if (flag == "--max-circuits") {
      o.max_circuits = n;
    } else if (flag == "--max-circuit-bytes") {
      o.max_circuit_bytes = n;
    } else {
      return std::unexpected(fmt::format("unknown flag or value: {} {}", flag, value));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  bool help = false;
  auto options = parse(args, help);
  if (!options) {
    std::fprintf(stderr, "corvane-testbed-relay: %s\n\n%s", options.error().c_str(),
                 fmt::format(kUsage, argv[0]).c_str());
    return 2;
  }
  if (help) {
    std::fputs(fmt::format(kUsage, argv[0]).c_str(), stdout);
    return 0;
  }
  auto& runtime = platform::async::Runtime::shared();
  auto relay = testbed::relay::RelayServer::start(runtime.executor(), *options);
  if (!relay) {
    std::fprintf(stderr, "corvane-testbed-relay: %s\n", relay.error().c_str());
    return 1;
  }
  std::printf("relay: %s\n", (*relay)->multiaddr().c_str());
  auto wait = [&]() -> boost::asio::awaitable<int> {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
    auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? 0 : sig;
  };
  const auto signal_number = platform::async::block_on(wait());
  std::printf("signal %d: stopping\n", signal_number.value_or(0));
  (*relay)->stop();
  relay->reset();
  runtime.shutdown();
  return 0;
}
