// The serving listener on real QUIC sockets: pairing off, a bind that cannot start, the
// identity that cannot load, the advertised address a peer dials; the advertised-address watch.
#include "corvane_desktop/hosting/serving_listener.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>

#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/crypto/ed25519.hpp"
#include "testsupport/corvane_desktop/reach.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;
namespace {

using namespace testsupport;
using corvane_transport::libp2p_backend::Libp2pTransport;

// Adds only a suite name; the data directory, telemetry, identity cache and captured log lines
// come from the fixture.
class ServingListener : public ReachFixture {};

// With pairing off the bind returns first of all, so the empty log and the empty directory
// together show that no later step ran.
TEST_F(ServingListener, PairingOffOpensNothingAndLogsNothing) {
  auto bind = run(bind_serving_listener(data_dir(), telemetry, false, identity));
  EXPECT_TRUE(std::holds_alternative<ListenerBind::PairingOff>(bind.value));
  EXPECT_TRUE(lines->lines().empty());
  // Not even the identity was touched.
  EXPECT_TRUE(std::filesystem::is_empty(data_dir()));
}

TEST_F(ServingListener, AnIdentityThatCannotLoadFailsTheBind) {
  // A data directory that is a plain file: no seed can be read or written.
  const auto not_a_dir = data_dir() / "file";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the bind looks at it.
  std::ofstream(not_a_dir) << "x";
  auto bind = run(bind_serving_listener(not_a_dir, telemetry, true, identity));
  auto* failed = std::get_if<ListenerBind::Failed>(&bind.value);
  ASSERT_TRUE(failed);
  // Asks the cache for the same path again, so the expected text comes from the real error and not
  // from a fixed system message.
  const auto cause = identity.get(not_a_dir, *telemetry);
  ASSERT_FALSE(cause);
  EXPECT_EQ(failed->error, "identity: " + cause.error().to_string());
  auto events = logged("\"listener.error\"");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"phase\":\"identity\""), std::string::npos) << events[0];
}

// From here on, every IPv4 socket this process asks for is refused (all threads).
bool refuse_ipv4_sockets() {
  // Each jump counts the instructions to skip. A call other than socket() skips three and lands on
  // the final ALLOW; a socket() whose family is not AF_INET skips one and lands there too. Only an
  // AF_INET socket falls through to the EACCES return. The 32-bit load of args[0] reads the
  // argument's low half on a little-endian machine.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges the kernel accepts a filter only after no_new_privs is set, so the prctl
  // comes first. TSYNC puts the filter on the threads already running, which may be the ones that
  // open sockets. A thread that cannot be synchronised makes the call return its positive id, so
  // the comparison is with 0 and not with -1.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

TEST_F(ServingListener, ASocketThatCannotBeOpenedFailsTheBind) {
  // The refusal cannot be undone, so it happens in a child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the failures apart: 2 for a filter that was not installed, 3 for a bind
  // that did not fail, 4 for a log that does not match. The identity is fetched before the filter
  // goes in, so the bind phase is the one to fail. _Exit flushes no stdio buffers, so stderr is
  // flushed by hand for the pattern to see the message.
  EXPECT_EXIT(
      {
        (void)own_identity();
        if (!refuse_ipv4_sockets()) std::_Exit(2);
        auto bind = run(bind_serving_listener(data_dir(), telemetry, true, identity));
        auto* failed = std::get_if<ListenerBind::Failed>(&bind.value);
        if (!failed) std::_Exit(3);
        auto events = logged("\"listener.error\"");
        const bool logged_bind = events.size() == 1 &&
                                 events[0].find("\"phase\":\"bind\"") != std::string::npos &&
                                 events[0].find(failed->error) != std::string::npos;
        std::fprintf(stderr, "[%s]\n", failed->error.c_str());
        std::fflush(stderr);
        std::_Exit(logged_bind ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "\\[bind 0\\.0\\.0\\.0:0: transport i/o error: ");
}

// Whether this machine has an IPv4 interface address another machine could dial.
bool has_reachable_ipv4() {
  const auto interfaces = corvane_transport::libp2p_backend::interface_addresses(false);
  return reachable_ipv4(interfaces, "0.0.0.0").has_value();
}

TEST_F(ServingListener, BoundListenerIsReachedOnItsAdvertisedAddress) {
  auto bind = run(bind_serving_listener(data_dir(), telemetry, true, identity));
  auto* bound = std::get_if<ListenerBind::Bound>(&bind.value);
  ASSERT_TRUE(bound) << std::get<ListenerBind::Failed>(bind.value).error;
  // IPv4 only, never the wildcard; the probe's outbound address when it found a route, and
  // loopback only on a machine that has nothing else.
  EXPECT_TRUE(bound->addr.starts_with("/ip4/")) << bound->addr;
  EXPECT_EQ(bound->addr.find("/0.0.0.0/"), std::string::npos) << bound->addr;
  // The bind above was given no probe target, so it used this same one; probing again here gives
  // the address to expect.
  const auto outbound = outbound_ipv4(build::address_probe_target());
  if (outbound != "0.0.0.0") {
    EXPECT_TRUE(bound->addr.starts_with("/ip4/" + outbound + "/udp/")) << bound->addr;
  }
  // An equality, so it checks both directions: loopback on a machine with nothing else, and no
  // loopback where another address exists.
  EXPECT_EQ(bound->addr.starts_with("/ip4/127."), !has_reachable_ipv4()) << bound->addr;
  auto events = logged("\"listener.bound\"");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"addr\":\"" + bound->addr + "\""), std::string::npos) << events[0];

  // A peer dials the advertised address itself and proves this installation's peer id.
  const auto port = port_of(bound->addr);
  // Shows that the listener really holds the advertised port, which gives the check at the end its
  // meaning.
  EXPECT_FALSE(udp_port_free(port));
  {
    // The inbox takes the listener over and lives only in this block, so leaving the block is what
    // gives the port up.
    corvane_node::serving::ServingInbox inbox = corvane_node::serving::ServingInbox::create(
        std::move(bound->listener), corvane_node::serving::RelaySlot::empty());
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the dialling peer a stable key of its own, apart from the installation's
    // identity.
    seed.fill(0x42);
    auto peer =
        Libp2pTransport::create(platform::crypto::Ed25519SigningKey::from_seed(seed)).value();
    // The dial names the peer id it expects, so it succeeds only if the listener runs under the
    // installation's key.
    auto dialed = run(peer.dial(bound->addr, own_peer_id(), 30s));
    ASSERT_TRUE(dialed) << dialed.error().to_string();
    auto accepted = run(inbox.recv(30s));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    // The other direction: the accepting side sees the id that belongs to the dialler's key.
    EXPECT_EQ(accepted->remote(), peer.peer_id());
  }
  // The inbox owned the listener: with it gone the port is free.
  EXPECT_TRUE(eventually([&] { return udp_port_free(port); }));
}

TEST_F(ServingListener, NoRouteToTheProbeTargetFallsBackOnTheInterfaces) {
  // Broadcast is refused to a socket without SO_BROADCAST: the same failure as no route.
  for (std::string_view target : {"255.255.255.255:9", "not-an-address", "10.0.0.1", "1.2.3.4:0"}) {
    EXPECT_EQ(outbound_ipv4(target), "0.0.0.0") << target;
  }
  // The control case: a target that does have a route gives a real source address. Nothing needs
  // to listen there, as no packet is sent.
  EXPECT_EQ(outbound_ipv4("127.0.0.1:9"), "127.0.0.1");
  // The broadcast target makes the probe fail on purpose, and the bind must still succeed.
  auto bind =
      run(bind_serving_listener(data_dir(), telemetry, true, identity, "255.255.255.255:9"));
  auto* bound = std::get_if<ListenerBind::Bound>(&bind.value);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->addr.starts_with("/ip4/127."), !has_reachable_ipv4()) << bound->addr;
  EXPECT_EQ(logged("\"listener.bound\"").size(), 1u);
}

TEST(AdvertisedAddress, ADialableInterfaceAddressComesBeforeLoopback) {
  const auto ip = [](std::string_view text) { return boost::asio::ip::make_address(text); };
  const std::vector<boost::asio::ip::address> loopback_only{ip("127.0.0.1")};
  const std::vector<boost::asio::ip::address> one_lan{ip("127.0.0.1"), ip("192.168.1.20")};
  const std::vector<boost::asio::ip::address> link_local_v6{ip("127.0.0.1"), ip("fe80::1"), ip("::1")};
  const std::vector<boost::asio::ip::address> several{ip("127.0.0.1"), ip("fe80::1"), ip("172.17.0.1"),
                                                      ip("192.168.1.20"), ip("10.8.0.3")};
  const std::vector<boost::asio::ip::address> none;
  constexpr std::string_view lo = "/ip4/127.0.0.1/udp/4001/quic-v1";
  constexpr std::string_view wild = "/ip4/0.0.0.0/udp/4001/quic-v1";
  // `outbound` stands in for the probe's answer, so the table needs no network. `interfaces` is a
  // reference to the vectors above, which must outlive the table.
  struct Case {
    std::string_view name;
    const std::vector<boost::asio::ip::address>& interfaces;
    std::string_view outbound, reported, advertised;
  } cases[] = {
      {"loopback only, no route: loopback kept", loopback_only, "0.0.0.0", lo, lo},
      {"loopback and a LAN address the probe picked", one_lan, "192.168.1.20", lo,
       "/ip4/192.168.1.20/udp/4001/quic-v1"},
      {"loopback and a LAN address, no route", one_lan, "0.0.0.0", lo,
       "/ip4/192.168.1.20/udp/4001/quic-v1"},
      {"IPv6 link-local is never advertised", link_local_v6, "0.0.0.0", lo, lo},
      {"several: the probe's pick, not the first listed", several, "192.168.1.20", lo,
       "/ip4/192.168.1.20/udp/4001/quic-v1"},
      {"several, no route: the first IPv4 one", several, "0.0.0.0", lo,
       "/ip4/172.17.0.1/udp/4001/quic-v1"},
      {"no interfaces listed: the probe alone", none, "192.0.2.7", lo, "/ip4/192.0.2.7/udp/4001/quic-v1"},
      {"the wildcard reported: filled with the probe's address", several, "192.168.1.20", wild,
       "/ip4/192.168.1.20/udp/4001/quic-v1"},
      {"the wildcard reported, no route: kept", several, "0.0.0.0", wild, wild},
      {"another loopback address", one_lan, "0.0.0.0", "/ip4/127.0.1.1/udp/9/quic-v1",
       "/ip4/192.168.1.20/udp/9/quic-v1"},
      {"a reported interface address stays", several, "192.168.1.20", "/ip4/10.8.0.3/udp/9/quic-v1",
       "/ip4/10.8.0.3/udp/9/quic-v1"},
      {"an IPv6 report stays", several, "192.168.1.20", "/ip6/::1/udp/9/quic-v1", "/ip6/::1/udp/9/quic-v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advertised_address(c.reported, c.outbound, c.interfaces), c.advertised) << c.name;
  }
  // A loopback address from the probe is refused like one from the interface list.
  EXPECT_EQ(reachable_ipv4(loopback_only, "127.0.0.1"), std::nullopt);
  EXPECT_EQ(reachable_ipv4(link_local_v6, "not an ip"), std::nullopt);
}

TEST(AdvertisedListenerAddr, FillsEveryWildcardComponentOnly) {
  struct Case {
    std::string_view reported, ip, advertised;
  } cases[] = {
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "192.0.2.7", "/ip4/192.0.2.7/udp/4001/quic-v1"},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "0.0.0.0", "/ip4/0.0.0.0/udp/4001/quic-v1"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "192.0.2.7", "/ip4/127.0.0.1/udp/4001/quic-v1"},
      {"/ip4/10.0.0.0/udp/4001/quic-v1", "192.0.2.7", "/ip4/10.0.0.0/udp/4001/quic-v1"},
      {"/ip4/0.0.0.0/udp/1/ip4/0.0.0.0/", "1.2.3.4", "/ip4/1.2.3.4/udp/1/ip4/1.2.3.4/"},
      {"/ip4/0.0.0.0", "1.2.3.4", "/ip4/0.0.0.0"},  // no closing "/": no wildcard component
  };
  for (const auto& c : cases) EXPECT_EQ(advertised_listener_addr(c.reported, c.ip), c.advertised);
}

TEST(AdvertisedAddrs, PublishesOnlyAChangedList) {
  // The watch starts with an empty list, so the first publish below counts as a change.
  auto [tx, rx] = platform::async::watch(std::vector<std::string>{});
  using List = std::vector<std::string>;
  set_advertised_addrs(tx, "/l", std::nullopt);
  EXPECT_TRUE(rx.has_changed().value());
  // borrow_and_update also marks the value as seen; without it the next has_changed would still
  // report this publish.
  EXPECT_EQ(*rx.borrow_and_update(), List{"/l"});

  set_advertised_addrs(tx, "/l", std::nullopt);  // the same list: nobody is woken
  EXPECT_FALSE(rx.has_changed().value());

  // The circuit address goes behind the listener's, and the longer list is a change.
  set_advertised_addrs(tx, "/l", "/c");
  EXPECT_TRUE(rx.has_changed().value());
  EXPECT_EQ(*rx.borrow_and_update(), (List{"/l", "/c"}));
  set_advertised_addrs(tx, "/l", "/c");
  EXPECT_FALSE(rx.has_changed().value());

  set_advertised_addrs(tx, "/l", std::nullopt);  // the circuit address withdrawn
  EXPECT_TRUE(rx.has_changed().value());
  EXPECT_EQ(*rx.borrow_and_update(), List{"/l"});

  // A watch nobody reads any more takes the list without complaint.
  { auto gone = std::move(rx); }
  set_advertised_addrs(tx, "/m", std::nullopt);
  // Read through the sender, since the only receiver is gone.
  EXPECT_EQ(*tx.borrow(), List{"/m"});
}

}  // namespace
}  // namespace corvane_desktop::hosting
