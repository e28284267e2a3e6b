#pragma once
// Device enrollment: the two steps the hub task runs while its client holds no session (ask for
// a device code, then ask whether the user approved it), the view the status record shows of
// their progress, and the owner-only files the hub task writes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/sync.hpp"
#include "platform/error/error.hpp"

namespace corvane_node {
struct IoErrorSpec;
using IoError = platform::error::Error<IoErrorSpec>;
}  // namespace corvane_node

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_tracker_api {
class TrackerClient;
}

namespace corvane_desktop::presence {

// What the page shows of enrollment. Every write replaces the whole record; a field a write
// does not set is empty.
struct EnrollmentView {
  std::string phase;  // "enrolling", "pending", "enrolled" or "error"
  std::string user_code;
  std::string verify_url;
  std::string expires_at;
  std::string error;

  static EnrollmentView enrolling();
  friend bool operator==(const EnrollmentView&, const EnrollmentView&) = default;
};

// One per hosting session: the hub task writes it, the status record reads it. Lock order: the
// desktop state's mutex before this lock.
using SharedEnrollment = std::shared_ptr<platform::async::RwLock<EnrollmentView>>;
SharedEnrollment make_enrollment_view();

// The hub task's own enrollment state.
struct EnrollmentState {
  std::optional<std::string> device_code;  // the code now awaiting approval
  bool quick_next = false;                 // the next pause is the short one
  std::uint32_t failure_count = 0;         // enrollment and registration failures, never reset

  // Counts one failure; true when it is the first or a multiple of 20 (the ones logged).
  bool count_failure();
};

// What both steps work with.
struct EnrollmentContext {
  std::shared_ptr<corvane_tracker_api::TrackerClient> client;
  SharedEnrollment view;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::filesystem::path data_dir;
};

// Asks for a device code and shows it; run while there is no session and no code.
boost::asio::awaitable<void> device_start_step(const EnrollmentContext& ctx,
                                               EnrollmentState& state);

// Asks whether the held code was approved. True when the session token arrived (it is then set
// on the client and written to session.token); the caller forgets its registration.
boost::asio::awaitable<bool> approval_check_step(const EnrollmentContext& ctx,
                                                 EnrollmentState& state);

// Replaces the view under its write lock.
boost::asio::awaitable<void> write_view(const SharedEnrollment& view, EnrollmentView record);

// The approval address as the hub sent it, or empty when the page must not open it: only
// https on the hub's own host and port, or plain http when the hub itself is a plain loopback
// address, so a hub reply cannot send the user's browser anywhere else.
std::string trusted_verify_url(std::string_view verify_url, std::string_view hub_base);

// Replaces `name` in `data_dir` with `text`: a temporary sibling created 0600, flushed and
// renamed, so readers see the old content or the new one, never a short file. Callers that look
// at the result include "corvane_node/error.hpp".
std::expected<void, corvane_node::IoError> write_owner_only(const std::filesystem::path& data_dir,
                                                            std::string_view name,
                                                            std::string_view text);

}  // namespace corvane_desktop::presence
