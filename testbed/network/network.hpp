#pragma once
// The one-machine network: the hub, the model hub, the cloud chat provider and the
// DNS-over-HTTPS stand-ins together on loopback, with a CA, the tiny models and the hub's state
// under a directory of their own. Nodes (this process's or others') join it through the settings
// it prints and writes to that directory.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/hub/hub_service.hpp"

namespace testbed::network {

struct NetworkOptions {
  std::filesystem::path dir;  // created when missing; the hub's state survives in it
  std::vector<std::uint64_t> model_seeds{1};  // one tiny model per seed
  std::string runtime_tag;                    // the engine the catalogue's manifests name
  std::string runtime_build;                  // its build hash, 64 hex digits
  // The relay's multiaddr that heartbeats answer with; empty: the testbed starts its own relay.
  std::string relay_addr;
  hub::Faults hub_faults;
  std::uint16_t hub_port = 0;  // 0: any free port
  std::optional<hub::UpdateOffer> update;
  // Sign with a hub key made for this directory (kept in hub.seed, 0600) instead of the
  // development key; a node trusts it only when its build pins it. A directory that already
  // holds a hub.seed keeps using it.
  bool new_hub_key = false;
};

struct ListedModel {
  std::string profile_id;
  std::string display_name;
  std::string file;  // path inside the repository
  std::filesystem::path local_copy;
};

// What a node needs to join.
struct Settings {
  std::string tracker;        // the hub's base address: config.json "tracker"
  std::string ssl_cert_file;  // SSL_CERT_FILE: the CA the stand-ins' certificates chain to
  std::string relay_addr;     // relay.addr: the testbed's relay, or the one the options named
  std::string doh_url;        // CVP_DOH_URL
  std::string model_hub;      // the model hub's base address
  std::string cloud_base;     // the cloud provider's base address
  std::string hub_admin;      // the hub's admin endpoint
  std::string admin_token_file;
  std::string hub_key_hex;  // the key the hub signs with (CORVANE_HUB_PUBKEY_HEX)
  std::vector<ListedModel> models;
};

// Writes `text` to a sibling with `mode` from creation, flushes it and renames it into place.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view text, unsigned mode);

class Network {
 public:
  static std::expected<std::unique_ptr<Network>, std::string> start(
      boost::asio::any_io_executor executor, NetworkOptions options);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const Settings& settings() const;
  hub::HubService& hub();
  // The settings as lines for a person, and as shell "export" lines (also in testbed.env).
  std::string describe() const;
  std::string env_lines() const;
  // Stops every stand-in it started.
  void stop();

  // The settings a running testbed wrote to its directory (testbed.json).
  static std::expected<Settings, std::string> read_settings(const std::filesystem::path& dir);

  struct Impl;

 private:
  explicit Network(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed::network
