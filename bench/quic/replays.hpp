// Dials behind replayed Initials from a silent sender, against plain dials of the same run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "bench/common/short_run.hpp"
#include "corvane_transport/libp2p_backend.hpp"

namespace bench::quic {

extern const int kBurstRuns;

struct BurstRun {
  double plain_ms = 0, behind_one_ms = 0, behind_many_ms = 0;
};

// kBurstRuns runs, each a plain dial, one behind 10 copies of one Initial and one behind 10
// copies each of 24, every dial with its first echo.
boost::asio::awaitable<std::optional<std::vector<BurstRun>>> burst_runs(
    corvane_transport::libp2p_backend::Libp2pTransport& server,
    corvane_transport::libp2p_backend::Libp2pTransport& client);

}  // namespace bench::quic
