// The one-machine network in process: the node's own catalogue code lists every tiny model the
// hub signs, the node's artifact code downloads one from the model-hub stand-in and verifies it,
// and the settings written for joining nodes read back as they were printed.
#include "testbed/network/network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane_identity/installation.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_store/store.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_tracker_api/records.hpp"
#include "corvane_transport/relay_client.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/http/client.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testbed/raw_http/raw_server.hpp"

namespace testbed::network {
namespace {

namespace fs = std::filesystem;

// OpenSSL is set up before the shared run time exists (its clean-up at exit must come after the
// run time's workers are gone).
[[maybe_unused]] const bool kTlsFirst = platform::http::Client::builder().build().has_value();

TEST(Network, ServesTheTinyModelsToTheNodesOwnCatalogueAndArtifactCode) {
  // The random suffix, six bytes as twelve hex digits, keeps runs side by side and leftovers of an
  // aborted run out of each other's directories.
  setenv("CVP_DNS", "system", 1);
  const fs::path dir =
      fs::temp_directory_path() /
      ("testbed-network-" + platform::codec::hex_encode(platform::codec::random_bytes(6)));
  auto& runtime = platform::async::Runtime::shared();
  NetworkOptions o;
  // The testbed's files go one level down so that the node's own files can sit beside them in dir
  // / "node", and a single remove_all of dir clears both.
  o.dir = dir / "bed";
  // The order of the seeds matters: settings.models[i] is compared below with the i-th profile the
  // catalogue lists.
  o.model_seeds = {1, 2};
  o.runtime_tag = "b11407";
  // Sixty-four 'c' characters have the form of a build hash, which is enough here because the test
  // never runs an engine.
  o.runtime_build = std::string(64, 'c');
  auto started = Network::start(runtime.executor(), o);
  ASSERT_TRUE(started) << started.error();
  // The first dereference opens the expected and the second the unique_ptr, so `network` and
  // `settings` are only good until started->reset() below.
  auto& network = **started;
  const auto& settings = network.settings();
  ASSERT_EQ(settings.models.size(), 2u);
  // start also sets the variable in this process, so the HTTPS clients built from here on can find
  // the testbed's CA.
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), settings.ssl_cert_file);

  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x44);
  auto client = corvane_tracker_api::TrackerClient::create(
      settings.tracker, corvane_identity::installation::InstallationIdentity::from_seed(seed));
  ASSERT_TRUE(client);
  // block_on wraps the call's own result: `listed` tells whether the coroutine ran to its end,
  // `*listed` whether the catalogue call succeeded. The other block_on results in these tests are
  // unpacked the same way.
  auto listed = platform::async::block_on(corvane_node::catalog::active_profiles(**client));
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed) << listed->error().to_string();
  ASSERT_EQ((*listed)->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((**listed)[i].profile_id, settings.models[i].profile_id);
    EXPECT_EQ((**listed)[i].display_name, settings.models[i].display_name);
  }
  // Two seeds, two models: their profiles differ.
  EXPECT_NE(settings.models[0].profile_id, settings.models[1].profile_id);

  const auto* manifest = (**listed)[1].manifest.model();
  ASSERT_NE(manifest, nullptr);
  fs::create_directories(dir / "node");
  auto opened = corvane_store::Store::open(dir / "node" / "state.sqlite");
  ASSERT_TRUE(opened);
  // The store is moved into its locked wrapper, so `opened` must not be used after this.
  corvane_node::artifact::LockedStore store(std::move(*opened));
  corvane_node::artifact::ArtifactManager artifacts(
      dir / "node", corvane_node::artifact::ArtifactOptions{settings.model_hub});
  auto path = platform::async::block_on(artifacts.ensure_artifact(*manifest, store, {}));
  ASSERT_TRUE(path);
  ASSERT_TRUE(*path) << path->error().to_string();
  // The comparison is with the testbed's own copy on disk, so it holds independently of whatever
  // the download checked for itself.
  EXPECT_EQ(corvane_node::artifact::file_sha256(**path),
            corvane_node::artifact::file_sha256(settings.models[1].local_copy));

  // Read while the network still runs, as a joining node in another process would do it.
  auto read = Network::read_settings(o.dir);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->tracker, settings.tracker);
  EXPECT_EQ(read->ssl_cert_file, settings.ssl_cert_file);
  EXPECT_EQ(read->model_hub, settings.model_hub);
  EXPECT_EQ(read->hub_key_hex, settings.hub_key_hex);
  ASSERT_EQ(read->models.size(), 2u);
  EXPECT_EQ(read->models[0].profile_id, settings.models[0].profile_id);
  struct stat st {};
  ASSERT_EQ(::stat(settings.admin_token_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
  // owner may read and write, nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The port is noted while the hub still runs, because the probe after stop needs the number.
  const auto hub_port = network.hub().port();
  network.stop();
  // The listener closes on its own strand just after stop returns.
  (void)platform::async::testing::eventually(
      [&] { return testbed::raw_http::refuses_connections(hub_port); }, std::chrono::seconds(10));
  // The outcome of the wait above is dropped on purpose; this last probe is what decides the test.
  EXPECT_TRUE(testbed::raw_http::refuses_connections(hub_port));
  // The network goes before its directory does, so nothing it holds is still in use when the files
  // are deleted.
  started->reset();
  std::error_code ignored;
  // The overload with an error code does not throw, so a directory that cannot be removed does not
  // fail the test.
  fs::remove_all(dir, ignored);
}

// A hosting node's way to its peers through the testbed's relay: the heartbeat brings the relay
// address and an admission ticket, the ticket goes into the node's cache, the transport reserves
// with it, and a second node reaches the first by a circuit.
TEST(Network, HeartbeatTicketAdmitsTheNodeToTheTestbedRelay) {
  setenv("CVP_DNS", "system", 1);
  const fs::path dir =
      fs::temp_directory_path() /
      ("testbed-relay-" + platform::codec::hex_encode(platform::codec::random_bytes(6)));
  auto& runtime = platform::async::Runtime::shared();
  NetworkOptions o;
  // relay_addr stays empty, which is what makes the testbed start a relay of its own.
  o.dir = dir / "bed";
  o.runtime_tag = "b11407";
  o.runtime_build = std::string(64, 'c');
  auto started = Network::start(runtime.executor(), o);
  ASSERT_TRUE(started) << started.error();
  // A copy this time, not a reference, so the settings do not depend on the network's lifetime.
  const auto settings = (*started)->settings();
  ASSERT_FALSE(settings.relay_addr.empty());
  ASSERT_EQ(Network::read_settings(o.dir)->relay_addr, settings.relay_addr);

  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x45);
  const auto identity = corvane_identity::installation::InstallationIdentity::from_seed(seed);
  auto client = corvane_tracker_api::TrackerClient::create(settings.tracker, identity);
  ASSERT_TRUE(client);
  // The lambda captures nothing and gets all it needs as parameters: these live in the coroutine's
  // frame, while captures would live in the closure object and tie the coroutine to it.
  auto joined = platform::async::block_on(
      [](corvane_tracker_api::TrackerClient& c,
         const corvane_identity::installation::InstallationIdentity& id, std::string profile)
          -> boost::asio::awaitable<std::expected<boost::json::value, std::string>> {
        // The order is fixed by what each step yields: registering follows enrolment, and the
        // heartbeat names the lease that registering returned. A failed step ends the sequence
        // with its error as text.
        auto token = co_await hub::steps::enroll(c, id);
        if (!token) co_return std::unexpected(token.error());
        // Left empty, so the node registers without any direct address and the relay is the way to
        // it.
        std::vector<std::string> addresses;
        std::vector<std::string> profiles{profile};
        auto lease_id = co_await hub::steps::register_node(c, id, addresses, profiles);
        if (!lease_id) co_return std::unexpected(lease_id.error());
        auto body = hub::steps::heartbeat_body(*lease_id, profile);
        auto beat = co_await c.signed_json("POST", "/api/v1/peers/heartbeat", body);
        if (!beat) co_return std::unexpected(beat.error().to_string());
        co_return std::move(*beat);
      }(**client, identity, settings.models[0].profile_id));
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error();
  auto reply = corvane_tracker_api::heartbeat_response_from(**joined);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->relay_addr, settings.relay_addr);

  auto cache = corvane_node::relay_ticket_cache::RelayTicketCache::create();
  // Checked here so that a heartbeat without a storable ticket fails at this point and not later
  // as a puzzling refusal by the relay.
  EXPECT_EQ(cache->store(reply->relay_ticket),
            corvane_node::relay_ticket_cache::StoreResult::Stored);
  // The transport uses the seed of the identity that enrolled, so the peer that asks for the
  // reservation is the one the heartbeat's ticket was given to.
  auto host = corvane_transport::libp2p_backend::Libp2pTransport::create(
      platform::crypto::Ed25519SigningKey::from_seed(identity.seed_bytes()));
  ASSERT_TRUE(host);
  // Without a ticket the testbed's relay refuses the reservation.
  auto refused =
      platform::async::block_on(host->reserve_relay(reply->relay_addr, std::chrono::seconds(10)));
  // The coroutine itself must finish; the refusal is expected one layer further in.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  // Same host, same relay, same time limit as before: the ticket source is the only thing that
  // changes between the refused attempt and the next one.
  host->set_relay_ticket_source(cache->ticket_source());
  auto reserved =
      platform::async::block_on(host->reserve_relay(reply->relay_addr, std::chrono::seconds(10)));
  ASSERT_TRUE(reserved);
  ASSERT_TRUE(*reserved) << reserved->error().to_string();
  auto& reservation = **reserved;

  // A different fill byte gives the dialing side a key, and so a peer id, other than the host's.
  seed.fill(0x46);
  const auto dialer = platform::crypto::Ed25519SigningKey::from_seed(seed);
  const auto target = corvane_identity::installation::peer_id_for(identity.public_key());
  auto through =
      platform::async::block_on([](corvane_transport::relay_client::RelayReservation& r,
                                   platform::crypto::Ed25519SigningKey k, std::string relay,
                                   std::string peer) -> boost::asio::awaitable<bool> {
        using namespace std::chrono_literals;
        // The dialer brings no ticket: only the host's reservation needed one. The time limit is
        // an absolute deadline here, unlike the durations passed to send, accept and recv below.
        auto c = co_await corvane_transport::relay_client::dial_circuit(
            std::chrono::steady_clock::now() + 10s, k, relay, peer,
            corvane_transport::libp2p_backend::no_ticket_source());
        if (!c) co_return false;
        auto session = corvane_transport::libp2p_backend::Libp2pSession::relayed(
            std::move(c->stream), peer, std::move(c->leftover));
        corvane_transport::message::TokenDelta delta;
        delta.request_id = "r";
        delta.delta = "hi";
        delta.index = 1;
        const corvane_transport::message::WireMessage hello{delta};
        // One coroutine plays both ends in turn, so the send has to complete before the host has
        // even called accept.
        if (!co_await session.send(hello, 10s)) co_return false;
        auto inbound = co_await r.accept(20s);
        if (!inbound) co_return false;
        auto got = co_await inbound->recv(10s);
        // Compares the whole message, so the request id, the text and the index must all arrive
        // unchanged.
        co_return got&&* got == hello;
      }(reservation, dialer, reply->relay_addr, target));
  ASSERT_TRUE(through);
  EXPECT_TRUE(*through);

  (*started)->stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A restarted testbed is the same network to the nodes that joined it: a client that trusted its
// CA before still trusts its hub, and its relay keeps its peer id (a reservation names it).
TEST(Network, ARestartKeepsTheCaAndTheRelaysIdentity) {
  setenv("CVP_DNS", "system", 1);
  const fs::path dir =
      fs::temp_directory_path() /
      ("testbed-restart-" + platform::codec::hex_encode(platform::codec::random_bytes(6)));
  auto& runtime = platform::async::Runtime::shared();
  NetworkOptions o;
  // Both starts get the same options, so whatever stays the same between the runs beyond them
  // comes from this directory.
  o.dir = dir;
  o.runtime_tag = "b11407";
  o.runtime_build = std::string(64, 'c');
  auto first = Network::start(runtime.executor(), o);
  ASSERT_TRUE(first) << first.error();
  // Copied out, because the first network is destroyed before the addresses are compared.
  const auto relay_first = (*first)->settings().relay_addr;
  // Built now, it trusts the CA of the first run only.
  auto trusting = platform::http::Client::builder().timeout(std::chrono::seconds(30)).build();
  ASSERT_TRUE(trusting);
  (*first)->stop();
  // The first network must be gone before the second one starts on the same directory.
  first->reset();

  auto second = Network::start(runtime.executor(), o);
  ASSERT_TRUE(second) << second.error();
  const auto& relay_second = (*second)->settings().relay_addr;
  const auto peer_id = [](const std::string& addr) { return addr.substr(addr.rfind("/p2p/")); };
  ASSERT_NE(relay_first.find("/p2p/"), std::string::npos) << relay_first;
  EXPECT_EQ(peer_id(relay_second), peer_id(relay_first));
  const auto url = (*second)->settings().tracker + "/api/v1/stats";
  auto stats = platform::async::block_on(
      [](platform::http::Client client, std::string target) -> boost::asio::awaitable<int> {
        // A request that gets no response at all, for instance because the certificate is not
        // trusted, becomes -1, which no HTTP status can be mistaken for.
        auto sent = co_await client.send(platform::http::Request::get(std::move(target)));
        co_return sent ? static_cast<int>(sent->status()) : -1;
      }(std::move(*trusting), url));
  ASSERT_TRUE(stats);
  // The status alone is enough: it can only arrive if the second run's hub certificate passed the
  // check of a client built during the first run.
  EXPECT_EQ(*stats, 200);
  EXPECT_EQ(fs::status(dir / "ca.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  (*second)->stop();
  second->reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A testbed with a hub key of its own keeps it across restarts; the node's catalogue check takes
// it only with that key, and refuses it with the development key a default build pins.
TEST(Network, AHubKeyOfItsOwnIsKeptInTheDirectory) {
  setenv("CVP_DNS", "system", 1);
  const fs::path dir =
      fs::temp_directory_path() /
      ("testbed-key-" + platform::codec::hex_encode(platform::codec::random_bytes(6)));
  auto& runtime = platform::async::Runtime::shared();
  NetworkOptions o;
  o.dir = dir;
  o.runtime_tag = "b11407";
  o.runtime_build = std::string(64, 'c');
  o.new_hub_key = true;
  auto first = Network::start(runtime.executor(), o);
  ASSERT_TRUE(first) << first.error();
  // Copied, since the settings go away with the first network.
  const auto key = (*first)->settings().hub_key_hex;
  (*first)->stop();
  first->reset();
  // Switched off for the restart, so the same key can only come from the hub.seed that the first
  // run left in the directory.
  o.new_hub_key = false;
  auto second = Network::start(runtime.executor(), o);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->settings().hub_key_hex, key);
  // Only the first 64 characters are compared, the length of one 32-byte key in hex.
  EXPECT_NE(key, std::string(corvane_tracker_api::pinned_hub_key()).substr(0, 64));

  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x45);
  auto client = corvane_tracker_api::TrackerClient::create(
      (*second)->settings().tracker,
      corvane_identity::installation::InstallationIdentity::from_seed(seed));
  ASSERT_TRUE(client);
  auto own =
      platform::async::block_on(corvane_node::catalog::active_profiles_with_key(**client, key));
  // The message reads the error only when the coroutine finished and the call failed; in the other
  // cases there is no such error to read, and the text stays empty.
  ASSERT_TRUE(own && *own) << (own && !*own ? own->error().to_string() : "");
  auto pinned = platform::async::block_on(corvane_node::catalog::active_profiles(**client));
  // The run must succeed and the call inside it must fail, so a coroutine that broke off does not
  // pass for a refused catalogue.
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(*pinned);
  (*second)->stop();
  second->reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace testbed::network
