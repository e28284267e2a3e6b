#pragma once
// Family serving at a hosting start: whether this machine can offer family verification, the
// bundle the composed serving loop needs when it can, and the family status the page shows.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/hosting/family_pin.hpp"
#include "corvane_desktop/catalogue/hardware.hpp"

namespace corvane_node {
class NodeHandle;
}
namespace corvane_node::verifydrafts {
class FamilyEngineSource;
struct FamilyServing;
}  // namespace corvane_node::verifydrafts
namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::common {
class IdentityCache;
}

namespace corvane_desktop::hosting {


struct FamilyCarriageStatus {
  bool enabled = false;     // the allow_content_carriage setting
  std::string disclosure;   // the fixed text for that setting

  static FamilyCarriageStatus of(bool enabled);
  // {"disclosure","enabled"}
  boost::json::object to_json() const;
  friend bool operator==(const FamilyCarriageStatus&, const FamilyCarriageStatus&) = default;
};

class FamilyStatus {
 public:
  std::string state;  // "on" or "off"
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<boost::json::value> disclosure;
  std::uint64_t lease_roster_peers = 0;
  std::optional<FamilyPinStatus> pin;
  std::optional<FamilyCarriageStatus> carriage;
  std::optional<std::string> governor_label;

  // State "off" with `reason`, every other member absent.
  static FamilyStatus off(std::string reason);
  static FamilyStatus off(std::string reason, std::string detail);

  // The status record's "family" object: every member, null where absent.
  boost::json::object to_json() const;
  friend bool operator==(const FamilyStatus&, const FamilyStatus&) = default;
};

// What a hosting start gets from the composition: the bundle and the engine source exactly when
// the status is "on".
struct FamilyComposition {
  std::shared_ptr<corvane_node::verifydrafts::FamilyServing> serving;
  FamilyStatus status;
  std::shared_ptr<corvane_node::verifydrafts::FamilyEngineSource> engine;
};

// The hosted model file with its size in bytes; none for a profile without a local file.
using HostedModelFile = std::optional<std::pair<std::filesystem::path, std::uint64_t>>;

// Runs the checks in their fixed order; the first that fails turns the family tier off. Spawns
// nothing. `node` is the running node this hosting start brought up, `engines` where the engine
// programs are, `identity` the installation identity's cell.
boost::asio::awaitable<FamilyComposition> compose_family_serving(
    std::filesystem::path data_dir, std::string profile_id, HostedModelFile model,
    catalogue::EngineDirs engines, catalogue::HardwareInfo hardware, const corvane_node::NodeHandle& node,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, bool allow_content_carriage,
    common::IdentityCache& identity);

}  // namespace corvane_desktop::hosting
