#pragma once
// The model picker's questions to the hub and the model hub: the model list with fit,
// recommendations and census order, resolving a catalogue profile, downloading its model file
// with progress, the network census and the peer roster of the selected profile.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/catalogue/hardware.hpp"
#include "corvane_desktop/catalogue/model_fit.hpp"
#include "corvane_desktop/catalogue/model_hub_client.hpp"
#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_desktop/common/error.hpp"
#include "corvane_node/catalog.hpp"
#include "platform/error/error.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::common {
class IdentityCache;
}

namespace corvane_desktop::catalogue {

// Why no catalogue profile was resolved.
struct CatalogueErrorSpec {
  enum class Kind : std::uint8_t {
    Hub,           // the hub client's or the catalogue fetch's own text
    Empty,
    NotInCatalog,  // the profile id asked for
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Hub, texts::kPassed},
      {Kind::Empty, texts::kCatalogEmpty},
      {Kind::NotInCatalog, texts::kNotInCatalog},
  };
  static constexpr Kind detail_kinds[] = {Kind::Hub, Kind::NotInCatalog};
};
using CatalogueError = platform::error::Error<CatalogueErrorSpec>;

// One active catalogue profile: `profile_id`'s, or the first without one. Fetched afresh.
boost::asio::awaitable<std::expected<corvane_node::catalog::ProfileListing, CatalogueError>>
resolve_profile(std::string tracker, std::filesystem::path data_dir,
                std::shared_ptr<corvane_telemetry::Telemetry> telemetry, common::IdentityCache& identity,
                std::optional<std::string> profile_id);

// Which progress reports become page events: the first, the last, and in between at most one
// per quarter second, when the whole percent moved or a second passed.
class DownloadThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadThrottle(std::function<Clock::time_point()> now = &Clock::now)
      : now_(std::move(now)) {}
  bool pass(std::uint64_t done, std::optional<std::uint64_t> total);

 private:
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;
  std::uint64_t last_percent_ = 0;
};

// Progress of one model file download: the bytes so far and the size announced, if any.
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// The "download" events of one model file download, throttled as above: `emit` gets each event's
// payload {"done", "total"}.
DownloadProgress download_events(std::function<void(const boost::json::value&)> emit);

// "census n/a", "first peer", "1 peer", "{} peers"
std::string census_chip(std::optional<std::uint64_t> peers);

// A model file size the model hub answered for a profile, and when.
struct ProbedSize {
  std::uint64_t bytes = 0;
  std::uint64_t at_ms = 0;  // when the model hub answered, ms since the Unix epoch
};
using SizeCache = std::map<std::string, ProbedSize>;  // by profile id

// Peers per profile id, as the last census counted them.
using CensusCounts = std::map<std::string, std::uint64_t>;

// What the model list reads of the program's settings and caches before it asks anybody.
struct ModelListInputs {
  std::string tracker;
  std::filesystem::path data_dir;
  std::optional<std::string> selected;
  SizeCache sizes;
  std::string model_hub;  // the public model hub's origin
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  common::IdentityCache* identity = nullptr;
  // The machine's facts, asked for once the catalogue and the disk have been read.
  std::function<boost::asio::awaitable<HardwareInfo>()> hardware;
};

// The model list before it meets the census: every active profile's card with its size, fit and
// recommendation, and the sizes the model hub answered this time.
class ModelList {
 public:
  ModelList(ModelList&&) = default;
  ModelList& operator=(ModelList&&) = default;

  const SizeCache& probed() const { return probed_; }
  // The cards in display order (recommended, fit rank, census count, name), each written in key
  // order; without a census the counts are unknown.
  boost::json::array cards(const CensusCounts* census);

  // One card while the list is built.
  struct Card {
    const corvane_node::catalog::ProfileListing* listing = nullptr;
    boost::json::value downloaded;  // {"bytes": n} or null
    std::optional<Requirements> hw;
    std::optional<ModelFit> fit;
    bool feasible = true;
    bool recommended = false;
    std::uint64_t peers = 0;  // 0 without a census
  };

 private:
  friend boost::asio::awaitable<std::expected<ModelList, common::CommandError>> gather_models(
      ModelListInputs inputs);
  ModelList() = default;
  std::unique_ptr<std::vector<corvane_node::catalog::ProfileListing>> listings_;
  std::vector<Card> cards_;
  SizeCache probed_;
  std::optional<std::string> selected_;
};

// Fetches the catalogue (one retry after 1 s), reads what is on disk, asks the model hub for the
// sizes it does not know (4 s each) and fits each card to the machine. Takes no lock.
boost::asio::awaitable<std::expected<ModelList, common::CommandError>> gather_models(
    ModelListInputs inputs);

// A model file in place, verified: the profile it belongs to and where it lies.
struct DownloadedModel {
  corvane_node::catalog::ProfileListing listing;
  std::filesystem::path path;
  std::uint64_t bytes = 0;

  // {"bytes", "display_name", "path", "profile_id"}
  boost::json::value to_json() const;
};

// The catalogue's first active profile and its model file, downloaded or found in place, with
// progress. The hub at `tracker`, the model hub at `model_hub`.
boost::asio::awaitable<std::expected<DownloadedModel, common::CommandError>> download_first_model(
    std::string tracker, std::filesystem::path data_dir,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, common::IdentityCache& identity,
    std::string model_hub, DownloadProgress progress);

// The network census of the hub at `tracker`: the page's answer {"counts", "peers_online"} and
// the counts to keep, or why there is none.
struct Census {
  boost::json::value shown;
  std::shared_ptr<const CensusCounts> counts;
};
boost::asio::awaitable<std::expected<Census, HubError>> fetch_census(std::string tracker);

// One row per peer of `profile_id` the hub lists (at most 10), with its path label.
boost::asio::awaitable<common::CommandResult> peer_roster(
    std::string tracker, std::filesystem::path data_dir,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, common::IdentityCache& identity,
    std::string profile_id);

}  // namespace corvane_desktop::catalogue
