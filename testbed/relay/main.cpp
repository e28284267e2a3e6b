// corvane-testbed-relay: the testbed's circuit relay on 127.0.0.1, until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/ed25519.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testbed/relay/seed_file.hpp"

namespace {

// This is a fmt format string whose one {} takes argv[0], so a literal brace added to the text has
// to be doubled.
constexpr std::string_view kUsage =
    "usage: {} [flags]\n"
    "  A circuit relay v2 on 127.0.0.1 (QUIC, libp2p TLS) with the admission-ticket protocol;\n"
    "  prints its multiaddr and serves until SIGINT or SIGTERM.\n"
    "  --port N               UDP port (default: any free one)\n"
    "  --dir DIR              keep the relay's identity in DIR/relay.seed (0600), so a restarted\n"
    "                         relay is the same peer; the hub key comes from DIR/testbed.json\n"
    "                         when it holds one (the testbed's own directory)\n"
    "  --hub-key HEX          the hub's public key tickets must be signed with (64 hex digits;\n"
    "                         default: the testbed's, else the development hub key)\n"
    "  --require-ticket       reservations only after an admitted ticket\n"
    "  --ttl S                reservation lifetime in seconds (default 3600)\n"
    "  --max-reservations N   (default 128)\n"
    "  --max-circuits N       open at once (default 256)\n"
    "  --max-circuit-bytes N  data limit per circuit and direction, announced (default none)\n"
    "  --fault F              repeatable: refuse-tickets=CODE, no-ticket-protocol,\n"
    "                         malformed-status, refuse-reservations=CODE, expired-reservation,\n"
    "                         drop-after=N, stall, wrong-key\n"
    "  --help\n";

// Takes the text only when all of it is one number that fits T. "128" passes, while "", "12x" and,
// for an unsigned T, "-1" do not.
template <typename T>
bool number(std::string_view text, T& out) {
  // from_chars stops at the first character it can't use and still reports success, so "12x"
  // yields 12. Comparing end with the end of the text is what rejects it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

std::optional<std::array<std::uint8_t, 32>> key_from_hex(std::string_view hex) {
  auto bytes = platform::codec::hex_decode(hex);
  // 64 hex digits make 32 bytes. The size check also keeps the copy below from running past the
  // array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The hub key a testbed directory names in its testbed.json.
std::optional<std::array<std::uint8_t, 32>> testbed_hub_key(const std::filesystem::path& dir) {
  std::ifstream in(dir / "testbed.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const auto v = boost::json::parse(text.str(), ec);
  // The error code is tested first because a failed parse leaves no object to look into. A missing
  // file, bad JSON, a missing member, a non-string and a wrong length all end as nullopt, and
  // parse() then falls back to the development key.
  const auto* hex = !ec && v.is_object() ? v.as_object().if_contains("hubKeyHex") : nullptr;
  if (!hex || !hex->is_string()) return std::nullopt;
  return key_from_hex(hex->get_string());
}

// Turns the arguments into options, with the first bad flag ending the run. Flags after --help are
// still checked, so a mistake there wins over the help text.
std::expected<testbed::relay::RelayOptions, std::string> parse(
    const std::vector<std::string_view>& args, bool& help) {
  testbed::relay::RelayOptions o;
  std::optional<std::filesystem::path> dir;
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
    // From here on each flag takes a value, so the two that take none must be handled above. The
    // ++i below consumes the value, and the loop's own ++i then moves on to the next flag.
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{}: needs a value", flag));
    const auto value = args[++i];
    std::uint64_t n = 0;
    if (flag == "--hub-key") {
      auto key = key_from_hex(value);
      if (!key) return std::unexpected("--hub-key: not 64 hex digits");
      o.hub_key = key;
    } else if (flag == "--dir") {
      dir = std::filesystem::path(value);
    } else if (flag == "--fault") {
      if (auto f = o.faults.apply_flag(value); !f) return std::unexpected(f.error());
    } else if (!number(value, n)) {
      // All flags with text values are matched before this test, so a new one belongs above it.
      // Below it n holds a parsed number.
      return std::unexpected(fmt::format("{}: not a number: {}", flag, value));
    } else if (flag == "--port" && n <= 65535) {
      // A number over 65535 fails this condition and falls through to the last branch: "--port
      // 70000" is reported as an unknown flag or value.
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
  // Done after the loop so that the order of --dir and --hub-key doesn't matter. A key given by
  // flag wins over the directory's, and the directory's wins over the development key.
  if (dir) {
    auto seed = testbed::seed_file::load_or_create(*dir / "relay.seed");
    if (!seed) return std::unexpected(seed.error());
    o.seed = *seed;
    if (!o.hub_key) o.hub_key = testbed_hub_key(*dir);
  }
  if (!o.hub_key) {
    // The key a testbed signs with unless it was told to make its own.
    const auto dev = platform::crypto::Ed25519SigningKey::from_seed(
                         corvane_eligibility::testsupport::development_hub_seed())
                         .public_key();
    o.hub_key.emplace();
    std::copy(dev.begin(), dev.end(), o.hub_key->begin());
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets a program reading this output through a pipe see the address as soon as it
  // is printed, not when a block fills up.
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
  // The live reservations, said whenever their number changes: how a watcher sees the nodes
  // come back after a restart.
  std::atomic<bool> done{false};
  // The thread holds a bare pointer to the server, so it has to be joined before the relay is
  // reset.
  std::thread counter([&done, server = relay->get()] {
    std::uint64_t shown = 0;
    while (!done.load()) {
      // The count is taken against the clock on each round, so a reservation that merely runs out
      // is noticed too. With shown starting at 0, nothing is printed before the first reservation.
      const auto active = server->counts().reservations_active;
      if (active != shown) {
        std::printf("relay: %llu reservations\n", static_cast<unsigned long long>(active));
        shown = active;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // The coroutine uses the closure it was made from, so the lambda is a named local that outlives
  // block_on below.
  auto wait = [&]() -> boost::asio::awaitable<int> {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
    auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? 0 : sig;
  };
  const auto signal_number = platform::async::block_on(wait());
  std::printf("signal %d: stopping\n", signal_number.value_or(0));
  // The order matters from here: end the polling thread, stop the server, destroy it, and only
  // then shut down the runtime its tasks run on.
  done.store(true);
  // Waits for at most about one 250 ms nap of the thread.
  counter.join();
  (*relay)->stop();
  relay->reset();
  runtime.shutdown();
  return 0;
}
