#pragma once
// The setup assistant's plane as the desktop state holds it: built at set-up and again whenever
// hosting starts or stops (remembering why none could be built), the desktop's local facts turned
// into the typed context block every request carries, and one turn shaped for the page. The facts
// come in this plane's own terms, so nothing here reads the desktop's state.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_node/advisory/context.hpp"
#include "corvane_node/advisory/state.hpp"
#include "platform/async/sync.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node::advisory {

// The loopback gateway of the hosted model the assistant answers through.
struct LocalGateway {
  std::string address;  // "ip:port", "[v6]:port" also read
  std::string model;
  bool cloud = false;  // the gateway's executor is a cloud provider's API, not this machine
};

// The machine as the hardware probe saw it.
struct HardwareFacts {
  struct Gpu {
    std::string name;
    std::uint64_t vram_mb = 0;  // MiB
  };
  std::optional<Gpu> gpu;
  std::uint64_t ram_mb = 0;
  std::uint32_t cpu_cores = 1;
};

// The family tier's state word ("on" or "off") and, when off, its reason word.
struct FamilyFacts {
  std::string state;
  std::optional<std::string> reason;
};

// The local facts of one turn, gathered under the desktop state's lock.
struct PlaneFacts {
  HardwareFacts hardware;
  std::vector<boost::json::value> model_rows;  // the last model list, in its order
  std::string app_version;
  std::optional<FamilyFacts> family;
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
  explicit Plane(std::shared_ptr<AssistantPlane> inner, bool cloud = false)
      : inner_(std::move(inner)), cloud_(cloud) {}

  // Reads advisory.json afresh; never fails: a problem is no plane and its word.
  static Spawned spawn(const std::filesystem::path& data_dir, std::optional<LocalGateway> gateway);

  // One turn at a time: a second turn waits for the first, so each step meets the state the
  // previous turn left.
  boost::asio::awaitable<PanelOutcome> run(const corvane_telemetry::Telemetry& telemetry,
                                           std::string message, const PlaneFacts& facts) const;
  // Forgets the conversation once the running turn, if any, has ended.
  boost::asio::awaitable<void> reset() const;

  AssistantPlane& assistant() const { return *inner_; }
  // Whether a turn would leave this machine for a cloud provider.
  bool cloud() const { return cloud_; }

 private:
  std::shared_ptr<AssistantPlane> inner_;
  bool cloud_ = false;
  mutable platform::async::Mutex<> turns_;
};

// The context block of a turn: at most 16 fields and 8 picker rows.
std::vector<ContextField> build_context(const PlaneFacts& facts);

// A reply of more than 4000 characters cut to 4000 and a mark.
std::string shorten_reply(std::string reply);

// The panel's answer from built-in help, the reason word in its line: {"entries","kind","line"}.
boost::json::object static_answer(std::string_view message, std::string_view reason);
// The panel's answer to a turn of the plane, with the chip: a "reply" or a "gap".
boost::json::object panel_answer(PanelOutcome outcome);

}  // namespace corvane_node::advisory
