#pragma once
// The setup assistant's plane as the desktop state holds it: built at set-up and again whenever
// hosting starts or stops (remembering why none could be built), the desktop's local facts turned
// into the typed context block every request carries, and one turn shaped for the page.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_desktop/assistant_context.hpp"
#include "corvane_desktop/assistant_plane.hpp"
#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/catalogue/hardware.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::app::assistant {

// The loopback gateway of the hosted model the assistant answers through.
struct LocalGateway {
  std::string address;  // "ip:port", "[v6]:port" also read
  std::string model;
};

// The local facts of one turn, gathered under the desktop state's lock.
struct PlaneFacts {
  catalogue::HardwareInfo hardware;
  std::vector<boost::json::value> model_rows;  // the last model list, in its order
  std::string app_version;
  std::optional<hosting::FamilyStatus> family;
  bool listener_bound = false;
  std::optional<std::string> serving_backend;
  std::optional<std::string> engage_last;
  std::optional<std::string> governor_verdict;
  std::optional<std::string> probe_verdict;
  std::optional<std::string> capacity_class;
  bool hosting_on = false;
};

struct PanelOutcome {
  struct Reply {
    std::string reply;
    std::string conversation_id;
    std::vector<std::string> hints;
    std::uint64_t hints_discarded = 0;
    std::uint32_t turn = 0;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct Gap {
    std::string gap;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  std::variant<Reply, Gap> value;
};

class Plane;

struct Spawned {
  std::shared_ptr<Plane> plane;  // none when no plane could be built
  std::string gap;               // then why: "disabled", "not_hosting" or "no_config"
};

class Plane {
 public:
  explicit Plane(std::shared_ptr<AssistantPlane> inner) : inner_(std::move(inner)) {}

  // Reads advisory.json afresh; never fails: a problem is no plane and its word.
  static Spawned spawn(const std::filesystem::path& data_dir, std::optional<LocalGateway> gateway);

  boost::asio::awaitable<PanelOutcome> run(const corvane_telemetry::Telemetry& telemetry,
                                           std::string message, const PlaneFacts& facts) const;

  AssistantPlane& assistant() const { return *inner_; }

 private:
  std::shared_ptr<AssistantPlane> inner_;
};

// The context block of a turn: at most 16 fields and 8 picker rows.
std::vector<ContextField> build_context(const PlaneFacts& facts);

// A reply of more than 4000 characters cut to 4000 and a mark.
std::string shorten_reply(std::string reply);

}  // namespace corvane_desktop::app::assistant
