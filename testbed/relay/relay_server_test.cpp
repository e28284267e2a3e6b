// The testbed relay on its own terms: limits, byte forms, flags, bookkeeping and the program.
#include "testbed/relay/relay_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_transport/relay_client.hpp"
#include "corvane_transport/relay_test_support.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/rfc3339.hpp"

namespace testbed::relay {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using corvane_transport::error::TransportError;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::message::TokenDelta;
using corvane_transport::message::WireMessage;
using corvane_transport::relay_client::CircuitLimits;
using corvane_transport::relay_test::key_of;
using corvane_transport::relay_test::peer_of;
using platform::async::testing::run;
using platform::quic::Clock;
namespace rc = corvane_transport::relay_client;

auto executor() {
  return platform::async::Runtime::shared().executor();
}

// Parameters are taken by value because a coroutine copies them into its frame, so a caller's
// temporary address may end before the coroutine does. The key byte picks the reserving peer: the
// same byte gives the same peer again, which the tests use to dial it or to renew. The address has
// to be a valid multiaddr, as the parse result is used directly.
awaitable<std::expected<rc::RelayReservation, TransportError>> reserve_on(std::string addr,
                                                                          std::uint8_t key) {
  auto parsed = corvane_transport::multiaddr::parse(addr);
  co_return co_await rc::reserve(
      key_of(key), *parsed, corvane_transport::libp2p_backend::no_ticket_source(), 10s, executor());
}

// Opens a circuit to `target` over the relay and wraps it as an ordinary session, so the tests
// send and close as on a direct connection. The target peer needs a reservation on that relay
// first. A refused or failed dial comes back as the error, and no session is built.
awaitable<std::expected<Libp2pSession, TransportError>> dial_through(std::string relay,
                                                                     std::uint8_t key,
                                                                     std::string target) {
  const auto k = key_of(key);
  auto c = co_await rc::dial_circuit(Clock::now() + 10s, k, relay, target,
                                     corvane_transport::libp2p_backend::no_ticket_source());
  if (!c) co_return std::unexpected(c.error());
  co_return Libp2pSession::relayed(std::move(c->stream), target, std::move(c->leftover));
}

using platform::async::testing::eventually_async;

TEST(TestbedRelay, FlagsAndAddressBytes) {
  struct Case {
    std::string flag;
    bool ok;
  };
  // One RelayFaults takes all the flags in turn. The rejected forms come after the accepted ones,
  // so the checks below also show that a bad value leaves the earlier one standing: after
  // "refuse-tickets=x" and "refuse-tickets=2147483648" the code is still 202.
  RelayFaults f;
  for (const auto& c : std::vector<Case>{{"refuse-tickets=202", true},
                                         {"refuse-reservations=200", true},
                                         {"drop-after=10", true},
                                         {"no-ticket-protocol", true},
                                         {"malformed-status", true},
                                         {"expired-reservation", true},
                                         {"stall", true},
                                         {"wrong-key", true},
                                         {"refuse-tickets=x", false},
                                         {"refuse-tickets=2147483648", false},
                                         {"drop-after=", false},
                                         {"explode", false}}) {
    EXPECT_EQ(f.apply_flag(c.flag).has_value(), c.ok) << c.flag;
  }
  EXPECT_EQ(f.refuse_tickets, 202u);
  EXPECT_EQ(f.refuse_reservations, 200u);
  EXPECT_EQ(f.drop_after, 10u);
  EXPECT_TRUE(f.no_ticket_protocol && f.malformed_status && f.expired_reservation && f.stall &&
              f.wrong_key);

  const auto id = peer_of(key_of(7));
  auto b = multiaddr_bytes("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + id);
  ASSERT_TRUE(b);
  const std::vector<std::uint8_t> head{0x04, 127,  0,    0,    1,    0x91, 0x02,
                                       0x0f, 0xa1, 0xcc, 0x03, 0xa5, 0x03, 0x26};
  // Checked before the comparison, since std::equal walks the whole length of `head` and would
  // read beyond a shorter result.
  ASSERT_GT(b->size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b->begin()));
  // The last prefix byte, 0x26, is 38 and is followed by that many bytes of peer id, so the whole
  // address is 14 + 38 = 52 bytes.
  EXPECT_EQ(b->size(), head.size() + 38);
  EXPECT_FALSE(multiaddr_bytes("/dns4/localhost/udp/1/quic-v1"));
}

TEST(TestbedRelay, DataLimitIsAnnouncedAndEnforcedPerDirection) {
  RelayOptions o;
  // The small message fits in 2000 bytes and the 3000-byte one cannot, so the cut has to fall
  // inside the second message.
  o.max_circuit_bytes = 2000;
  auto relay = RelayServer::start(executor(), o);
  ASSERT_TRUE(relay);
  // The relay is passed as a parameter rather than captured: a coroutine's parameters live in its
  // frame, while captures live in the lambda object.
  run([](RelayServer* r) -> awaitable<void> {
    auto reservation = co_await reserve_on(r->multiaddr(), 0x11);
    CO_ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->limits(), (CircuitLimits{std::nullopt, 2000}));
    auto dialed = co_await dial_through(r->multiaddr(), 0x12, peer_of(key_of(0x11)));
    CO_ASSERT_TRUE(dialed);
    const WireMessage small{TokenDelta{"r", std::string(500, 'a'), 1}};
    const WireMessage large{TokenDelta{"r", std::string(3000, 'b'), 2}};
    CO_ASSERT_TRUE(co_await dialed->send(small, 10s));
    // This send is expected to succeed although the relay will cut the circuit; the limit shows
    // only on the receiving side, as a frame that ends early.
    CO_ASSERT_TRUE(co_await dialed->send(large, 10s));
    auto inbound = co_await reservation->accept(20s);
    CO_ASSERT_TRUE(inbound);
    auto first = co_await inbound->recv(10s);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, small);
    auto cut = co_await inbound->recv(30s);
    CO_ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().to_string(),
              "transport i/o error: libp2p stream read: stream ended mid-frame");
    // The relay does its bookkeeping on its own time after the cut, so the count is polled rather
    // than read once.
    CO_ASSERT_TRUE(co_await eventually_async([r] { return r->counts().circuits_open == 0; }));
    // Only the circuit ends at the limit. The reservation's own connection has to outlive it.
    EXPECT_TRUE(reservation->alive());
  }(relay->get()));
}

TEST(TestbedRelay, ReservationsAndCircuitsAreGivenBack) {
  RelayOptions o;
  // Room for one reservation, so any second peer is refused until the first one leaves.
  o.max_reservations = 1;
  auto relay = RelayServer::start(executor(), o);
  ASSERT_TRUE(relay);
  run([](RelayServer* r) -> awaitable<void> {
    {
      // The inner scope owns both reservations of peer 0x21; leaving it destroys them, which is
      // what the checks after it wait for.
      auto first = co_await reserve_on(r->multiaddr(), 0x21);
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(r->counts().reservations_active, 1u);
      // Renewing one's own reservation is not a second one.
      auto again = co_await reserve_on(r->multiaddr(), 0x21);
      CO_ASSERT_TRUE(again);
      auto other = co_await reserve_on(r->multiaddr(), 0x22);
      CO_ASSERT_FALSE(other);
      for (int i = 0; i < 3; ++i) {
        auto d = co_await dial_through(r->multiaddr(), 0x23, peer_of(key_of(0x21)));
        CO_ASSERT_TRUE(d);
        co_await d->close_graceful(1s);
      }
      EXPECT_EQ(r->counts().circuits_opened, 3u);
    }
    // The node dropped its reservations: their connections close and the room is free again.
    CO_ASSERT_TRUE(co_await eventually_async([r] { return r->counts().reservations_active == 0; }));
    CO_ASSERT_TRUE(co_await eventually_async([r] { return r->counts().circuits_open == 0; }));
    // The same peer that was refused above, now admitted into the room that was given back.
    auto later = co_await reserve_on(r->multiaddr(), 0x22);
    CO_ASSERT_TRUE(later);
  }(relay->get()));
}

#ifdef CORVANE_TESTBED_RELAY_BINARY
TEST(TestbedRelay, ProgramServesUntilSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends its standard output into the pipe and becomes the relay program. If exec fails
  // it leaves with _exit, so the test process's exit handlers do not run a second time in the
  // copy.
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(CORVANE_TESTBED_RELAY_BINARY, CORVANE_TESTBED_RELAY_BINARY, "--ttl", "60", "--fault",
          "no-ticket-protocol", nullptr);
    _exit(127);
  }
  // The parent drops its write end; otherwise a program that died without a word would leave fgets
  // waiting, since the pipe would still have a writer.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, in), nullptr);
  std::string text(line);
  ASSERT_EQ(text.rfind("relay: /ip4/127.0.0.1/udp/", 0), 0u) << text;
  // "relay: " is 7 characters and the line ends in a newline, so starting at 7 and taking size - 8
  // characters leaves just the address.
  const std::string addr = text.substr(7, text.size() - 8);
  auto reserved = run(reserve_on(addr, 0x31));
  ASSERT_TRUE(reserved) << reserved.error().to_string();
  // The clock is read after the reservation was granted, so an expiry of at most 60 seconds from
  // the grant cannot lie beyond this bound.
  EXPECT_LE(reserved->terms().expire, rc::unix_now() + 60);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Exit status 0 means the program handled SIGTERM itself; being killed by the signal would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(in);
  // The program is gone: the reservation ends.
  EXPECT_TRUE(run(eventually_async([&] { return !reserved->alive(); })));
}

// The program started with flags; its address once it says it, and its pid.
struct Program {
  pid_t pid = -1;
  std::string addr;
  // Runs on every way out of a test, a failed ASSERT included, so no relay is left running.
  // Waiting for the exit also means that one round's program is gone before the next starts. The
  // guard matters: kill with pid -1 would signal every process it may reach.
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Returns void and fills `p` because a gtest ASSERT can only return from a void function; callers
// wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well. The pid is stored before anything else
// can fail, so the destructor still ends the program.
void start_program(Program& p, const std::vector<std::string>& flags) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  p.pid = fork();
  ASSERT_GE(p.pid, 0);
  if (p.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> argv{const_cast<char*>(CORVANE_TESTBED_RELAY_BINARY)};
    for (const auto& f : flags) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    execv(CORVANE_TESTBED_RELAY_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, in), nullptr);
  fclose(in);
  std::string text(line);
  ASSERT_EQ(text.rfind("relay: /ip4/127.0.0.1/udp/", 0), 0u) << text;
  p.addr = text.substr(7, text.size() - 8);
}

// Kept in its directory, the relay's identity survives a restart, so reservations naming its
// peer id still reach it; with no --hub-key it admits tickets of the key the testbed signs with.
TEST(TestbedRelay, ProgramKeepsItsIdentityAndTakesTheTestbedsHubKey) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("relay-dir-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same pid could hold an old seed, so the test
  // starts from none.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const corvane_eligibility::testsupport::TestHub hub;  // the development key
  const auto peer = key_of(0x33);
  const auto now = std::chrono::system_clock::now();
  // The ticket is bound to the installation and peer ids of key 0x33 and lasts 600 seconds, long
  // enough to be presented in both rounds.
  const auto ticket =
      hub.issue_ticket(corvane_identity::installation::installation_id_for(peer.public_key()),
                       corvane_identity::installation::peer_id_for(peer.public_key()),
                       platform::codec::format_rfc3339_seconds(now),
                       platform::codec::format_rfc3339_seconds(now + 600s),
                       corvane_eligibility::testsupport::TestHub::ticket_nonce());
  const auto tickets = std::make_shared<const std::function<std::optional<std::string>()>>(
      [ticket] { return std::optional<std::string>(ticket); });
  std::string first_id;
  for (int round = 0; round < 2; ++round) {
    Program p;
    ASSERT_NO_FATAL_FAILURE(start_program(p, {"--dir", dir.string(), "--require-ticket"}));
    const auto id = p.addr.substr(p.addr.rfind('/') + 1);
    if (round == 0) first_id = id;
    EXPECT_EQ(id, first_id) << round;
    auto parsed = corvane_transport::multiaddr::parse(p.addr);
    ASSERT_TRUE(parsed);
    // The relay runs with --require-ticket, so a granted reservation is also the proof that the
    // ticket was admitted.
    auto reserved = run(rc::reserve(peer, *parsed, tickets, 10s, executor()));
    EXPECT_TRUE(reserved) << reserved.error().to_string();
  }
  EXPECT_EQ(std::filesystem::status(dir / "relay.seed").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace testbed::relay
