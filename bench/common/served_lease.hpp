#pragma once
// What the benches that serve a peer (bench/serving, bench/remote) share: a requester's lease
// kept fresh as the chat side keeps its own, and the serving node's own words for a session it
// ended. The development hub's leases run for five minutes, and a run on a slow, loaded machine
// outlasts one: its requests were then refused "invalid_lease" with no figure.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/corvane_node/serving_peers.hpp"

namespace bench {

class ServedLease {
 public:
  ServedLease(const corvane_node::testing::serving_peers::Peer& peer, std::string profile)
      : peer_(peer), profile_(std::move(profile)) {}

  // The lease, issued again once a minute old: every request starts on one with four minutes
  // left. A bench calls it before each round, so the signing stays out of what it times.
  std::string get() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (lease_.empty() || now - issued_ > kRenewAfter) {
      lease_ = corvane_node::testing::serving_peers::lease_for(peer_, profile_);
      issued_ = now;
    }
    return lease_;
  }

 private:
  static constexpr auto kRenewAfter = std::chrono::minutes(1);

  const corvane_node::testing::serving_peers::Peer& peer_;
  std::string profile_;
  std::mutex mutex_;
  std::string lease_;
  std::chrono::steady_clock::time_point issued_{};
};

// Lines of the host's log that say how a session ended or was refused.
inline std::vector<std::string> host_endings(
    const corvane_node::testing::serving_peers::Host& host) {
  std::vector<std::string> endings;
  for (const auto& line : host.sink->lines()) {
    const std::string_view l(line);
    if (l.find("serving.session_ended") != l.npos || l.find("serving.refused") != l.npos ||
        l.find("serving.first_frame_timeout") != l.npos)
      endings.push_back(line);
  }
  return endings;
}

// The last `count` sessions the host ended or refused, in its own words (after "invalid_lease: "
// the lease check that failed), for a bench to print when a request of it failed. The host logs
// an ending once its refusal has lingered, so a new one is waited for a while.
inline void print_host_endings(const corvane_node::testing::serving_peers::Host& host,
                               std::size_t count = 4) {
  const auto before = host_endings(host).size();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host_endings(host).size() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto endings = host_endings(host);
  const auto from = endings.size() > count ? endings.size() - count : 0;
  for (auto i = from; i < endings.size(); ++i)
    fmt::print(stderr, "  the serving node: {}\n", endings[i]);
}

}  // namespace bench
