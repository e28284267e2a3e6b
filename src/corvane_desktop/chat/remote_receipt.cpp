/*
 * Takes job receipts to the hub and writes their accounting rows. submit() appends to a deque
 * under a mutex and, while fewer drains run than the limit allows, spawns one more; a drain pops
 * one receipt at a time and awaits post_counted_receipt(), which posts first and then goes through
 * record(). A receipt that finds the deque full skips the hub and goes straight to record(). The
 * queue and its drains share the deque, the drain count and the lock through a shared_ptr, so a
 * drain does not depend on the queue object.
 */
#include "corvane_desktop/chat/remote_receipt.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "corvane_desktop/chat/remote_texts.hpp"
#include "corvane_node/receipt_wire.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_desktop::chat {

namespace json = boost::json;
namespace texts = remote_texts;
using corvane_telemetry::Level;

namespace {

// All failures here share one event name; `phase` is what tells a digest, encode, post, local
// record or backlog warning apart.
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
  // An engaged outer optional around an empty inner one means the row was written. A bare
  // std::nullopt here would make the outer one empty, which reads as a store that did not open.
  return std::optional<std::string>();
}

// The row, whatever the hub said or whether it was asked.
boost::asio::awaitable<void> record(std::filesystem::path data_dir, std::string peer_id,
                                    corvane_transport::message::JobReceipt receipt,
                                    std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  // The captured references point at this coroutine's own parameters, which stay in its frame
  // while it is suspended on the job.
  auto job = [&data_dir, &peer_id, &receipt] { return record_locally(data_dir, peer_id, receipt); };
  auto recorded = co_await platform::async::blocking(std::move(job));
  // Only a failed statement is logged: an empty outer optional (store not opened) passes silently,
  // and an empty inner one is success.
  if (recorded && *recorded) warn(*telemetry, peer_id, texts::kPhaseLocalRecord, **recorded);
}

}  // namespace

boost::asio::awaitable<void> post_counted_receipt(
    std::filesystem::path data_dir, std::string peer_id,
    corvane_transport::message::JobReceipt receipt,
    std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  // Without a digest there is nothing to name the result by, so the receipt is neither posted nor
  // recorded.
  auto digest = corvane_node::receipt_wire::final_digest(receipt);
  if (!digest) {
    warn(*telemetry, peer_id, texts::kPhaseDigest, digest.error().to_string());
    co_return;
  }
  std::string bare = std::move(*digest);
  // The hub call gets the digest without its prefix; one that comes without a prefix passes
  // unchanged.
  if (bare.starts_with(texts::kDigestPrefix)) bare.erase(0, texts::kDigestPrefix.size());
  auto encoded = receipt.serialize();
  if (!encoded.is_object()) {
    warn(*telemetry, peer_id, texts::kPhaseEncode, "receipt is not an object");
    co_return;
  }

  // `receipt` is only read here, not moved from, because record() still needs all of it after the
  // answer.
  auto answer = co_await hub->job_result_with_receipt(std::move(bare), receipt.outcome,
                                                      std::move(encoded.as_object()));
  if (!answer) {
    warn(*telemetry, peer_id, texts::kPhasePost, answer.error().to_string());
  } else {
    // These defaults are what gets logged when the answer is not an object or lacks a string
    // "reason" or an array "grants". `reason` may view into `answer`, which outlives the log call.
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
  // Reached after a refused post as well as an accepted one, so a hub failure costs the warning
  // but not the local row.
  co_await record(std::move(data_dir), std::move(peer_id), std::move(receipt),
                  std::move(telemetry));
}

// One queued receipt with everything its post needs, held by value or shared_ptr so that it can
// outlast the turn that submitted it.
struct Pending {
  std::filesystem::path data_dir;
  std::string peer_id;
  corvane_transport::message::JobReceipt receipt;
  std::shared_ptr<const corvane_tracker_api::TrackerClient> hub;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
};

// `mutex` guards `waiting` and `posting`; `limits` is const and is read without it. submit()
// raises `posting` before it spawns the drain, so the count includes drains that have not begun
// yet.
struct ReceiptQueue::Shared {
  explicit Shared(Limits l) : limits(l) {}
  const Limits limits;
  mutable std::mutex mutex;
  std::deque<Pending> waiting;
  std::size_t posting = 0;  // drains running
};

namespace {

// One of the queue's posts: takes receipts until none waits. Whether it ends is decided under
// the lock that submit() reads, so no receipt is left waiting with no drain to take it.
boost::asio::awaitable<void> drain(std::shared_ptr<ReceiptQueue::Shared> s) {
  // Gives the drain's place back when the coroutine ends by an exception or is destroyed while
  // suspended. The normal exit has already lowered the count, and `given_back` stops a second
  // decrement, which would wrap an unsigned 0 to a huge value and keep submit() from starting
  // drains.
  struct Slot {
    ReceiptQueue::Shared& s;
    bool given_back = false;
    ~Slot() {
      if (given_back) return;
      std::lock_guard lock(s.mutex);
      --s.posting;
    }
  } slot{*s};
  for (;;) {
    std::optional<Pending> next;
    {
      std::lock_guard lock(s->mutex);
      if (s->waiting.empty()) {
        --s->posting;
        slot.given_back = true;
        co_return;
      }
      // Taken out under the lock but posted after it is released: holding the mutex across the
      // await would block submit() and the other drains for a whole hub call.
      next.emplace(std::move(s->waiting.front()));
      s->waiting.pop_front();
    }
    co_await post_counted_receipt(std::move(next->data_dir), std::move(next->peer_id),
                                  std::move(next->receipt), std::move(next->hub),
                                  std::move(next->telemetry));
  }
}

}  // namespace

ReceiptQueue::ReceiptQueue(platform::async::TaskSet& tasks, Limits limits)
    : tasks_(tasks), shared_(std::make_shared<Shared>(limits)) {}

// Drops only the queue's own reference to the shared state. It neither waits for running drains
// nor clears the deque; they hold their own reference and go on emptying it.
ReceiptQueue::~ReceiptQueue() = default;

void ReceiptQueue::submit(std::filesystem::path data_dir, std::string peer_id,
                          corvane_transport::message::JobReceipt receipt,
                          std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
                          std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  // Decided under the lock, acted on after it, so logging and spawning never run with the mutex
  // held.
  bool full = false;
  bool start = false;
  {
    std::lock_guard lock(shared_->mutex);
    // Counts waiting receipts only, not those being posted. With a backlog of 1024, a receipt that
    // finds 1024 waiting is turned away, and its arguments are still unmoved for the warning and
    // record() below.
    if (shared_->waiting.size() >= shared_->limits.backlog) {
      full = true;
    } else {
      shared_->waiting.push_back({std::move(data_dir), std::move(peer_id), std::move(receipt),
                                  std::move(hub), std::move(telemetry)});
      // With posts = 2, the first receipt raises the count to 1 and a second, arriving during that
      // post, to 2; a third just waits until one of the two drains comes back for it.
      if (shared_->posting < shared_->limits.posts) {
        ++shared_->posting;
        start = true;
      }
    }
  }
  if (full) {
    warn(*telemetry, peer_id, texts::kPhaseBacklog,
         fmt::format(texts::kBacklogFull, shared_->limits.backlog));
    tasks_.spawn(texts::kTaskReceipt, record(std::move(data_dir), std::move(peer_id),
                                             std::move(receipt), std::move(telemetry)));
    return;
  }
  if (start) tasks_.spawn(texts::kTaskReceipt, drain(shared_));
}

std::size_t ReceiptQueue::submit_waiting(
    corvane_node::remote::RemoteExecutor& executor, const std::filesystem::path& data_dir,
    const std::string& peer_id, const std::shared_ptr<const corvane_tracker_api::TrackerClient>& hub,
    const std::shared_ptr<corvane_telemetry::Telemetry>& telemetry) {
  auto receipts = executor.take_receipts();
  // The directory, peer id and pointers are copied for each receipt, while the receipt itself is
  // moved. Moving from elements leaves the vector's size alone, so the count returned also covers
  // receipts the backlog turned away.
  for (auto& r : receipts) submit(data_dir, peer_id, std::move(r), hub, telemetry);
  return receipts.size();
}

// A snapshot: drains and other submitters may change the number as soon as the lock is released.
std::size_t ReceiptQueue::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting.size();
}

}  // namespace corvane_desktop::chat
