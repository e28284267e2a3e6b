// The one-machine network in process: the node's own catalogue code lists every tiny model the
// hub signs, the node's artifact code downloads one from the model-hub stand-in and verifies it,
// and the settings written for joining nodes read back as they were printed.
#include "testbed/launcher/network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane_identity/installation.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_store/store.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/http/client.hpp"
#include "testbed/raw_http/raw_server.hpp"

namespace testbed::network {
namespace {

namespace fs = std::filesystem;

// OpenSSL is set up before the shared run time exists (its clean-up at exit must come after the
// run time's workers are gone).
[[maybe_unused]] const bool kTlsFirst = platform::http::Client::builder().build().has_value();

TEST(Network, ServesTheTinyModelsToTheNodesOwnCatalogueAndArtifactCode) {
  setenv("CVP_DNS", "system", 1);
  const fs::path dir =
      fs::temp_directory_path() /
      ("testbed-network-" + platform::codec::hex_encode(platform::codec::random_bytes(6)));
  auto& runtime = platform::async::Runtime::shared();
  NetworkOptions o;
  o.dir = dir / "bed";
  o.model_seeds = {1, 2};
  o.runtime_tag = "b11407";
  o.runtime_build = std::string(64, 'c');
  auto started = Network::start(runtime.executor(), o);
  ASSERT_TRUE(started) << started.error();
  auto& network = **started;
  const auto& settings = network.settings();
  ASSERT_EQ(settings.models.size(), 2u);
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), settings.ssl_cert_file);

  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x44);
  auto client = corvane_tracker_api::TrackerClient::create(
      settings.tracker, corvane_identity::installation::InstallationIdentity::from_seed(seed));
  ASSERT_TRUE(client);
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
  corvane_node::artifact::LockedStore store(std::move(*opened));
  corvane_node::artifact::ArtifactManager artifacts(
      dir / "node", corvane_node::artifact::ArtifactOptions{settings.model_hub});
  auto path = platform::async::block_on(artifacts.ensure_artifact(*manifest, store, {}));
  ASSERT_TRUE(path);
  ASSERT_TRUE(*path) << path->error().to_string();
  EXPECT_EQ(corvane_node::artifact::file_sha256(**path),
            corvane_node::artifact::file_sha256(settings.models[1].local_copy));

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto hub_port = network.hub().port();
  network.stop();
  // The listener closes on its own strand just after stop returns.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testbed::raw_http::refuses_connections(hub_port) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(testbed::raw_http::refuses_connections(hub_port));
  started->reset();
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
  const auto key = (*first)->settings().hub_key_hex;
  (*first)->stop();
  first->reset();
  o.new_hub_key = false;
  auto second = Network::start(runtime.executor(), o);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->settings().hub_key_hex, key);
  EXPECT_NE(key, std::string(corvane_tracker_api::pinned_hub_key()).substr(0, 64));

  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x45);
  auto client = corvane_tracker_api::TrackerClient::create(
      (*second)->settings().tracker,
      corvane_identity::installation::InstallationIdentity::from_seed(seed));
  ASSERT_TRUE(client);
  auto own =
      platform::async::block_on(corvane_node::catalog::active_profiles_with_key(**client, key));
  ASSERT_TRUE(own && *own) << (own && !*own ? own->error().to_string() : "");
  auto pinned = platform::async::block_on(corvane_node::catalog::active_profiles(**client));
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(*pinned);
  (*second)->stop();
  second->reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace testbed::network
