/*
 * ReachFixture pairs a temporary data directory with an identity cache and a telemetry that writes
 * to memory. SetUp creates the telemetry and its sink together; own_identity then loads through
 * the cache and reports to that telemetry, own_peer_id derives from its public key, and logged
 * searches the sink. The free functions need no fixture.
 */
#pragma once
// A hosting node's identity on a fresh data directory, its telemetry in memory, and the
// polling and port helpers the listener and relay tests share. Test-only.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::testsupport {

using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return platform::async::block_on(std::move(task)).value();
}

using platform::async::testing::eventually;

// "/ip4/A.B.C.D/udp/PORT/quic-v1..." -> PORT
inline std::uint16_t port_of(const std::string& addr) {
  const auto at = addr.find("/udp/") + 5;
  return static_cast<std::uint16_t>(std::stoi(addr.substr(at, addr.find('/', at) - at)));
}

// Binding to the wildcard address also fails when one IPv4 interface holds the port. The probe
// socket closes on return, so the port is not kept.
inline bool udp_port_free(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return false;
  s.bind({boost::asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

class ReachFixture : public ::testing::Test {
 protected:
  // A derived fixture that overrides this must call it first, since own_identity dereferences
  // `telemetry`.
  void SetUp() override {
    auto [t, ring] = corvane_telemetry::Telemetry::memory();
    telemetry = t;
    lines = ring;
  }

  // The installation identity of this data directory, loaded through the test's own cell.
  corvane_identity::installation::InstallationIdentity own_identity() {
    return identity.get(data_dir(), *telemetry).value();
  }
  std::string own_peer_id() {
    return corvane_identity::installation::peer_id_for(own_identity().public_key());
  }
  const std::filesystem::path& data_dir() const { return home.path(); }

  std::vector<std::string> logged(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines->lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  // Declared first, so the directory is removed after the other members are gone.
  TempDir home{"reach"};
  common::IdentityCache identity;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> lines;
};

}  // namespace corvane_desktop::testsupport
