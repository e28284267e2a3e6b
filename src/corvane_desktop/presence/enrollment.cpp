/*
 * Enrolls the device in two coroutine steps that share an EnrollmentState and publish their
 * progress through a locked EnrollmentView. device_start_step fetches a device code, shows the
 * matching user code and leaves the device code in the state. approval_check_step then asks about
 * that code once per call, until a token arrives or the code is dropped and a new start is needed.
 * Both steps turn a failed request into an error view and return normally, and count_failure picks
 * which failures are logged.
 */
#include "corvane_desktop/presence/enrollment.hpp"

#include <boost/json/value.hpp>
#include <span>

#include "corvane_desktop/presence/texts.hpp"
#include "corvane_node/files.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/format/to_string.hpp"
#include "platform/http/url.hpp"

namespace corvane_desktop::presence {
namespace {

namespace json = boost::json;
using corvane_telemetry::Level;

// A text member of an object, or none.
std::optional<std::string> text_member(const json::value& v, std::string_view name) {
  // A value that is not an object, a missing member and a member of another type all give none, so
  // a malformed reply does not throw here.
  const auto* obj = v.if_object();
  const json::value* m = obj ? obj->if_contains(name) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

void log_enroll_error(const EnrollmentContext& ctx, const std::string& error) {
  ctx.telemetry->log(Level::Warn, texts::kEventEnrollError, {{"error", error}});
}

// Taking a format_string lets the compiler check each text against its single string argument, so
// a wrong placeholder fails the build.
EnrollmentView error_view(fmt::format_string<const std::string&> format, const std::string& error) {
  EnrollmentView v;
  v.phase = std::string(texts::kPhaseError);
  v.error = fmt::format(format, error);
  return v;
}

}  // namespace

EnrollmentView EnrollmentView::enrolling() {
  EnrollmentView v;
  v.phase = std::string(texts::kPhaseEnrolling);
  return v;
}

SharedEnrollment make_enrollment_view() {
  return std::make_shared<platform::async::RwLock<EnrollmentView>>(EnrollmentView::enrolling());
}

bool EnrollmentState::count_failure() {
  ++failure_count;
  // Failures 1, 20 and 40 give true while 2 to 19 give false, so a hub that stays unreachable does
  // not fill the log.
  return failure_count == 1 || failure_count % 20 == 0;
}

boost::asio::awaitable<void> write_view(const SharedEnrollment& view, EnrollmentView record) {
  // The record is a by-value parameter, so it stays valid while the coroutine waits for the lock;
  // the guard holds the lock until the coroutine ends.
  auto guard = co_await view->write();
  *guard = std::move(record);
}

std::string trusted_verify_url(std::string_view verify_url, std::string_view hub_base) {
  auto verify = platform::http::parse_url(verify_url);
  auto hub = platform::http::parse_url(hub_base);
  if (!verify || !hub || verify->host != hub->host) return {};
  // The loop variable is unsigned so that bytes from 0x80 up pass; as negative signed chars they
  // would count as below 0x20 and be refused.
  for (const unsigned char c : verify_url)
    if (c <= 0x20 || c == 0x7f) return {};
  // The hosts are equal by now. An https address passes for any hub, a plain http one only when
  // that host is loopback.
  if (verify->tls) return std::string(verify_url);
  return platform::http::is_loopback_host(*hub) ? std::string(verify_url) : std::string();
}

std::expected<void, corvane_node::IoError> write_owner_only(const std::filesystem::path& data_dir,
                                                            std::string_view name,
                                                            std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return corvane_node::files::write_file(data_dir / name, std::span(bytes, text.size()), 0600,
                                         corvane_node::files::Existing::Replace);
}

boost::asio::awaitable<void> device_start_step(const EnrollmentContext& ctx,
                                               EnrollmentState& state) {
  auto started = co_await ctx.client->device_start();
  if (!started) {
    const auto error = started.error().to_string();
    // A failed start leaves device_code and quick_next as they were, so only a successful one asks
    // for the short pause.
    if (state.count_failure()) log_enroll_error(ctx, error);
    co_await write_view(ctx.view, error_view(texts::kDeviceEnrollFailed, error));
    co_return;
  }
  EnrollmentView pending;
  pending.phase = std::string(texts::kPhasePending);
  pending.user_code = text_member(*started, texts::kMemberUserCode).value_or("");
  pending.verify_url = trusted_verify_url(
      text_member(*started, texts::kMemberVerifyUrl).value_or(""), ctx.client->base());
  pending.expires_at = text_member(*started, texts::kMemberExpiresAt).value_or("");
  ctx.telemetry->log(Level::Info, texts::kEventEnrollPending, {{"user_code", pending.user_code}});
  state.device_code = text_member(*started, texts::kMemberDeviceCode);
  co_await write_view(ctx.view, std::move(pending));
  state.quick_next = true;
}

boost::asio::awaitable<bool> approval_check_step(const EnrollmentContext& ctx,
                                                 EnrollmentState& state) {
  // The caller must make sure a code is held: dereferencing an empty optional is undefined.
  auto answer = co_await ctx.client->device_complete(*state.device_code);
  if (answer) {
    auto token = text_member(*answer, texts::kMemberToken);
    if (!token) co_return false;  // not approved yet: the same code is asked about again
    // The session is set before the enrolled view is written, so whoever reads "enrolled" finds
    // the client already holding its token.
    ctx.client->set_session(*token);
    // A token that cannot be stored still serves this hosting session.
    (void)write_owner_only(ctx.data_dir, texts::kSessionTokenFile, *token);
    state.device_code.reset();
    EnrollmentView enrolled;
    enrolled.phase = std::string(texts::kPhaseEnrolled);
    co_await write_view(ctx.view, std::move(enrolled));
    ctx.telemetry->log(Level::Info, texts::kEventEnrollApproved, {});
    co_return true;
  }
  const auto& error = answer.error();
  using Kind = corvane_tracker_api::TrackerError::Kind;
  // Still pending is an error reply but not a failure: the code, the view and the failure count
  // all stay untouched. It is tested before the 401 case, which would drop the code.
  if (error.kind() == Kind::Api &&
      error.cause_or(corvane_tracker_api::ApiFailure{}).code == texts::kPendingCode)
    co_return false;
  if (error.kind() == Kind::Api && error.detail() == 401) {
    // The code lapsed or was refused: the next cycle asks for a new one.
    state.device_code.reset();
    // The fresh view has an empty user code, so the lapsed one is no longer shown.
    co_await write_view(ctx.view, EnrollmentView::enrolling());
    co_return false;
  }
  const auto text = error.to_string();
  // Any other failure keeps device_code, so the next call asks about the same code again.
  if (state.count_failure()) log_enroll_error(ctx, text);
  co_await write_view(ctx.view, error_view(texts::kApprovalCheckFailed, text));
  co_return false;
}

}  // namespace corvane_desktop::presence
