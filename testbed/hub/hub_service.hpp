#pragma once
// The testbed hub: a stateful local stand-in of the hub service that a node (or a person trying
// the product) works against. HTTPS on loopback; every signed path checks the request envelope
// (signature, body digest, timestamp window, nonce replay) and the session token; device-code
// enrollment with an approval page at /verify; registration, heartbeats answering with a relay
// admission ticket and the relay address; capacity challenges; leases, tickets and the
// catalogue signed with the hub key; peer lookup; job results with their receipts checked;
// census, model requests and the update manifest. State lives in SQLite, so a restarted hub
// keeps its enrolled installations and sessions.
//
// A second listener, plain HTTP on loopback and guarded by an admin token, lets tests and a
// person approve codes, revoke sessions and switch failure modes on.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace testbed::hub {

// Failure modes on demand.
struct Faults {
  enum class Record : std::uint8_t { good, expired, foreign };

  std::chrono::milliseconds delay{0};   // before every answer
  std::optional<std::uint16_t> status;  // answer with this status and an error body instead
  bool malformed = false;               // answer 200 with a body that is not JSON
  Record lease = Record::good;          // leases: lapsed, or signed with another key
  Record ticket = Record::good;         // relay admission tickets: the same
  bool bad_catalog_signature = false;
  // Paths the first three apply to (exact API paths such as "/api/v1/peers/heartbeat");
  // empty: every API path.
  std::vector<std::string> paths;

  // The admin endpoint's form: {"delayMs", "status", "malformed", "lease", "ticket",
  // "catalog", "paths"}, every member optional; unknown members are refused.
  static std::expected<Faults, std::string> from_json(const boost::json::value& v);
  boost::json::object to_json() const;
  // The flag form, one at a time: "delay=MS", "status=N", "malformed", "lease=expired|foreign",
  // "ticket=expired|foreign", "catalog=bad-signature", "path=/api/v1/...".
  std::expected<void, std::string> apply_flag(std::string_view flag);
};

// The update a hub offers at /downloads/latest.json.
struct UpdateOffer {
  std::string version;  // "MAJOR.MINOR.PATCH"
  std::string notes;
  std::string pub_date;   // RFC 3339
  std::string url;        // the package
  std::string signature;  // its minisign signature
};

struct HubOptions {
  std::shared_ptr<boost::asio::ssl::context> tls;  // HTTPS with it; plain HTTP without
  std::uint16_t port = 0;                          // 0: any free port
  std::uint16_t admin_port = 0;
  std::filesystem::path database = ":memory:";
  std::array<std::uint8_t, 32> hub_seed{};  // all zero: the development hub key
  boost::json::array catalog_profiles;      // the catalogue's entries, signed as given
  std::uint64_t catalog_version = 1;
  std::string relay_addr;              // answered in heartbeats; empty: no relay
  std::string capacity_class = "cpu";  // what a completed challenge verifies
  std::optional<UpdateOffer> update;
  std::chrono::seconds timestamp_window{300};  // envelope "ts" may differ this much from now
  std::chrono::seconds peer_fresh{90};         // lookup lists peers heard from this recently
  std::chrono::seconds device_code_ttl{900};
  std::chrono::seconds registration_ttl{900};  // a registration lease lasts this past a heartbeat
  std::size_t body_limit = 64 * 1024;          // larger request bodies are refused
  double rate_per_second = 50;                 // per installation (signed) or client address
  double rate_burst = 100;
  std::string admin_token;  // empty: a random one
  // POST /api/v1/echo answers with its body, unsigned: the baseline of benchmarks.
  bool echo = false;
  Faults faults;
};

class HubService {
 public:
  static std::expected<std::unique_ptr<HubService>, std::string> start(
      boost::asio::any_io_executor executor, HubOptions options);
  ~HubService();
  HubService(const HubService&) = delete;
  HubService& operator=(const HubService&) = delete;

  std::string base_url() const;   // "https://127.0.0.1:PORT"
  std::string admin_url() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const;
  const std::string& admin_token() const;
  std::string public_key_hex() const;  // the hub key, 64 hex digits

  Faults faults() const;
  void set_faults(Faults faults);

  // How often an API path (such as "/api/v1/peers") was asked, and the most of its requests
  // that were open at one time.
  struct PathCount {
    std::size_t requests = 0;
    std::size_t most_at_once = 0;
  };
  PathCount path_count(const std::string& path) const;
  // What the approval page does; false for an unknown or lapsed code.
  bool approve(const std::string& user_code);
  // Every session, or one installation's; the number revoked.
  std::int64_t revoke_sessions(const std::optional<std::string>& installation_id);

  // Closes both listeners at once; answers still waiting on a delay end.
  void stop();

  struct State;

 private:
  explicit HubService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace testbed::hub
