// A peer that turns hostile, as a process: every row of the hostile-peer table that attacks a
// serving node, against one node's listener, over and over until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "testbed/soak/soak.hpp"
#include "testsupport/corvane_node/hostile_peers.hpp"

namespace testbed::soak {

namespace hostile = corvane_node::testing::hostile;
using corvane_node::testing::serving_peers::Peer;

int run_hostile(std::span<const std::string_view> args) {
  std::string addr, peer_id, profile;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--addr") addr = args[i + 1];
    if (args[i] == "--peer-id") peer_id = args[i + 1];
    if (args[i] == "--profile") profile = args[i + 1];
  }
  if (addr.empty() || peer_id.empty() || profile.empty()) {
    fmt::print(stderr, "corvane-testbed --soak-hostile --addr A --peer-id ID --profile P\n");
    return 2;
  }
  // Another peer's valid lease, for the row that borrows one; over the direct connection, as
  // this process dials no relay.
  Peer owner(250);
  hostile::Target target{
      .dial = [&](Peer& p) { return p.transport.dial(addr, peer_id, std::chrono::seconds(20)); },
      .dial_circuit =
          [&](Peer& p) { return p.transport.dial(addr, peer_id, std::chrono::seconds(20)); },
      .profile = profile,
      .borrowed_lease = corvane_node::testing::serving_peers::lease_for(owner, profile),
      .give_up = std::chrono::seconds(30),
  };
  std::atomic<bool> again{true};
  auto launched = hostile::launch_all(target, true, 100, &again);
  fmt::print("hostile: {} sessions against {} at {}\n", launched.size(), peer_id, addr);
  std::fflush(stdout);
  auto wait = [&]() -> boost::asio::awaitable<int> {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
    auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? 0 : sig;
  };
  (void)platform::async::block_on(wait());
  again = false;
  std::size_t rounds = 0;
  for (auto& l : launched) {
    rounds += *l.rounds;
    l.task.abort();
  }
  fmt::print("hostile: stopped after {} sessions\n", rounds);
  std::fflush(stdout);
  // Its sessions are cut where they stand: an attacker that is gone, not one that says goodbye.
  ::_exit(0);
}

}  // namespace testbed::soak
