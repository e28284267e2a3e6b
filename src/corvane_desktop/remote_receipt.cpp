/*
 * Takes one finished receipt through digest, JSON encoding, hub post and local row, in that order.
 * A receipt that cannot be digested or encoded stops there, with neither post nor row, while a
 * failed post is logged and the row is still attempted. The coroutine owns its arguments, and the
 * database work runs as a blocking job that it waits for. Failures end as log lines, so the
 * spawning code gets no result to check.
 */
#include "corvane_desktop/remote_receipt.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>

#include "corvane_desktop/remote_texts.hpp"
#include "corvane_node/receipt_wire.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_desktop::app {

namespace json = boost::json;
namespace texts = remote_texts;
using corvane_telemetry::Level;

namespace {

// Failures share the event name of the success line; the Warn level and the phase field tell them
// apart and show which step stopped.
void warn(const corvane_telemetry::Telemetry& telemetry, std::string_view peer,
          std::string_view phase, std::string_view error) {
  telemetry.log(Level::Warn, texts::kReceiptEvent,
                {{"peer", peer}, {"phase", phase}, {"error", error}});
}

// The row goes through a connection of its own, opened and closed here; none when the store
// cannot be opened, else the statement's error text, if any.
std::optional<std::optional<std::string>> record_locally(
    const std::filesystem::path& data_dir, const std::string& peer_id,
    const corvane_transport::message::JobReceipt& r) {
  auto store = corvane_store::Store::open(data_dir / texts::kStoreFile);
  if (!store) return std::nullopt;
  auto written = store->record_job_accounting({.request_id = r.request_id,
                                               .peer_id = peer_id,
                                               .profile_id = r.profile_id,
                                               .outcome = r.outcome,
                                               .started_at = r.started_at,
                                               .ended_at = r.ended_at,
                                               .usage_digest = r.usage_digest});
  if (!written) return std::optional<std::string>(written.error().to_string());
  // The inner type is spelled out on purpose: returning std::nullopt here would read as a store
  // that did not open.
  return std::optional<std::string>();
}

}  // namespace

boost::asio::awaitable<void> post_counted_receipt(
    std::filesystem::path data_dir, std::string peer_id,
    corvane_transport::message::JobReceipt receipt,
    std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  auto digest = corvane_node::receipt_wire::final_digest(receipt);
  if (!digest) {
    warn(*telemetry, peer_id, texts::kPhaseDigest, digest.error().to_string());
    co_return;
  }
  // The hub call gets the digest without its prefix. With a prefix of "x:", "x:ab12" becomes
  // "ab12", and a digest that lacks it passes unchanged.
  std::string bare = std::move(*digest);
  if (bare.starts_with(texts::kDigestPrefix)) bare.erase(0, texts::kDigestPrefix.size());
  auto encoded = receipt.serialize();
  // Checked before as_object() below, which throws on any other kind of JSON value.
  if (!encoded.is_object()) {
    warn(*telemetry, peer_id, texts::kPhaseEncode, "receipt is not an object");
    co_return;
  }

  // Only the digest and the encoded copy are moved away; the receipt itself must stay whole for
  // the local row.
  auto answer = co_await hub->job_result_with_receipt(std::move(bare), receipt.outcome,
                                                      std::move(encoded.as_object()));
  if (!answer) {
    warn(*telemetry, peer_id, texts::kPhasePost, answer.error().to_string());
  } else {
    // These defaults stand when the answer is not an object or a member is absent or of the wrong
    // type. {"reason":"accepted","grants":[{}]} logs "accepted" and "1". The view may point into
    // the answer, so it must not outlive it.
    std::string_view reason = texts::kReasonUnknown;
    std::size_t grants = 0;
    if (const auto* o = answer->if_object()) {
      if (const auto* r = o->if_contains("reason"); r != nullptr && r->is_string())
        reason = r->as_string();
      if (const auto* g = o->if_contains("grants"); g != nullptr && g->is_array())
        grants = g->as_array().size();
    }
    const auto count = std::to_string(grants);
    telemetry->log(Level::Info, texts::kReceiptEvent,
                   {{"peer", peer_id}, {"reason", reason}, {"grants", count}});
  }

  // Capturing by reference works because the parameters live in the coroutine frame, which stays
  // suspended until the job is done. Without the wait, they would dangle.
  auto job = [&data_dir, &peer_id, &receipt] { return record_locally(data_dir, peer_id, receipt); };
  auto recorded = co_await platform::async::blocking(std::move(job));
  // The outer test asks whether the store opened, the inner one whether the statement left an
  // error text.
  if (recorded && *recorded) warn(*telemetry, peer_id, texts::kPhaseLocalRecord, **recorded);
}

void spawn_counted_receipt(platform::async::TaskSet& tasks, std::filesystem::path data_dir,
                           std::string peer_id, corvane_transport::message::JobReceipt receipt,
                           std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
                           std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  // Everything is moved into the coroutine's frame before it first runs, so the caller's own
  // variables may be gone by then.
  tasks.spawn(texts::kTaskReceipt,
              post_counted_receipt(std::move(data_dir), std::move(peer_id), std::move(receipt),
                                   std::move(hub), std::move(telemetry)));
}

}  // namespace corvane_desktop::app
