/*
 * Drives the update cycle and turns its events into a status that can be shown. supervise runs
 * run_cycle on each tick, and run_cycle checks, downloads, installs and restarts, reporting each
 * step to the host as an event. fold holds the transition rules, while phase, line and view render
 * a status. A download runs inside two nested races, the inner one against the size cap and the
 * outer one against the deadline. Its chunk callback cannot await the host, so progress passes
 * through a channel to a relay coroutine.
 */
#include "corvane_desktop/updater/updater.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/updater/texts.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_desktop::updater {

using namespace corvane_desktop::common;

namespace asio = boost::asio;
namespace json = boost::json;
namespace st = updater_state;
using self_update::Package;
using self_update::PluginError;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

// Joins several lambdas into one visitor, so that std::visit picks the one for the active status.
// A status without a matching lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Gives the version while a download may still move on, which fold uses as its test for that
// stage. Ready has a version too but is left out, and view adds it separately. The pointer refers
// into `s`.
const std::string* offered_version(const UpdaterStatus& s) {
  if (const auto* a = std::get_if<st::Available>(&s)) return &a->version;
  if (const auto* d = std::get_if<st::Downloading>(&s)) return &d->version;
  return nullptr;
}

// An announced size of zero counts as unknown, which also keeps it out of the divisions in line
// and on_piece.
bool announced(const std::optional<std::uint64_t>& total) { return total && *total != 0; }

std::string megabytes(std::uint64_t bytes) {
  return fmt::format(texts::kUpdProgress, static_cast<double>(bytes) / 1e6);
}

}  // namespace

// Computes the next status without side effects. An event that does not fit the current status
// leaves it unchanged, so a progress event that arrives after a failure cannot bring the download
// back.
UpdaterStatus fold(const UpdaterStatus& current, const UpdaterEvent& e) {
  // Disabled is final: no event leads out of it.
  if (std::holds_alternative<st::Disabled>(current)) return current;
  if (std::holds_alternative<st::Ready>(current)) {
    // A failed install is the one way out of Ready; even a new check does not displace it.
    if (const auto* f = std::get_if<event::InstallFailed>(&e)) return st::InstallFailed{f->reason};
    return current;
  }
  // Any remaining status may start a new check, so the result of the last cycle stays visible
  // until then.
  if (std::holds_alternative<event::CheckStarted>(e)) return st::Checking{};
  if (std::holds_alternative<st::Checking>(current)) {
    if (const auto* f = std::get_if<event::CheckFailed>(&e)) return st::CheckFailed{f->reason};
    if (std::holds_alternative<event::UpToDate>(e)) return st::UpToDate{};
    if (const auto* a = std::get_if<event::Available>(&e)) return st::Available{a->version};
    return current;
  }
  // The version is carried over from the current status, because the Progress and Ready events are
  // not asked for one here.
  if (const auto* version = offered_version(current)) {
    if (const auto* p = std::get_if<event::Progress>(&e)) {
      return st::Downloading{*version, p->downloaded, p->total};
    }
    if (std::holds_alternative<event::Ready>(e)) return st::Ready{*version};
    if (const auto* f = std::get_if<event::InstallFailed>(&e)) return st::InstallFailed{f->reason};
  }
  return current;
}

std::string_view phase(const UpdaterStatus& status) { return texts::kUpdPhases.at(status.index()); }

std::string line(const UpdaterStatus& status) {
  return std::visit(
      Overload{
          [](const st::Disabled&) { return std::string(texts::kUpdLineDisabled); },
          [](const st::Idle&) { return std::string(texts::kUpdLineIdle); },
          [](const st::Checking&) { return std::string(texts::kUpdLineChecking); },
          [](const st::UpToDate&) { return std::string(texts::kUpdLineUpToDate); },
          [&](const st::Available& a) { return fmt::format(texts::kUpdLineAvailable, a.version); },
          [&](const st::Downloading& d) {
            if (announced(d.total)) {
              // Above about 1.8e17 bytes the multiplication by 100 would overflow, so 100 is shown
              // directly. The minimum covers a server that sends more than it announced: 3,700,000
              // of 10,000,000 gives 37, and 12,000,000 of 10,000,000 gives 100.
              const auto percent = d.downloaded > std::numeric_limits<std::uint64_t>::max() / 100
                                       ? 100
                                       : std::min<std::uint64_t>(d.downloaded * 100 / *d.total, 100);
              return fmt::format(texts::kUpdLinePercent, d.version, percent);
            }
            return fmt::format(texts::kUpdLineMegabytes, d.version, d.downloaded / 1000000);
          },
          [&](const st::Ready& r) { return fmt::format(texts::kUpdLineReady, r.version); },
          [&](const st::CheckFailed& f) {
            return fmt::format(texts::kUpdLineCheckFailed, f.reason);
          },
          [&](const st::InstallFailed& f) {
            return fmt::format(texts::kUpdLineInstallFailed, f.reason);
          },
      },
      status);
}

json::object view(const UpdaterStatus& status) {
  json::object o;
  o["line"] = line(status);
  o["phase"] = phase(status);
  // These members stay in the object as null when the status has no such value, so a reader finds
  // the same five keys in every phase.
  json::value progress = nullptr, reason = nullptr, version = nullptr;
  if (const auto* v = offered_version(status)) version = *v;
  if (const auto* r = std::get_if<st::Ready>(&status)) version = r->version;
  if (const auto* d = std::get_if<st::Downloading>(&status)) {
    progress = announced(d->total) ? fmt::format(texts::kUpdProgressOfTotal,
                                                 static_cast<double>(d->downloaded) / 1e6,
                                                 static_cast<double>(*d->total) / 1e6)
                                   : megabytes(d->downloaded);
  }
  if (const auto* f = std::get_if<st::CheckFailed>(&status)) reason = f->reason;
  if (const auto* f = std::get_if<st::InstallFailed>(&status)) reason = f->reason;
  o["progress"] = std::move(progress);
  o["reason"] = std::move(reason);
  o["version"] = std::move(version);
  return o;
}

// The message shows the cap in MiB, while the received byte count travels as the cause, from which
// run_cycle takes it for the log.
DownloadFailure cap_exceeded(std::uint64_t received) {
  return DownloadFailure::make<DownloadFailure::Kind::CapExceeded>(kSizeCap >> 20)
      .with_cause(received);
}

// Limits a text to kShortReasonMax characters, counted as UTF-8 code points rather than bytes.
std::string short_reason(std::string_view display) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < display.size(); ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(display[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of the character beyond the limit, so no multi-byte
    // character is split. A text of exactly the limit is returned whole.
    if (chars == kShortReasonMax) return std::string(display.substr(0, i));
    ++chars;
  }
  return std::string(display);
}

// An unset variable, an empty one, "0" and "true" all leave updates on.
bool switched_off(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

ProgressGate::Outcome ProgressGate::on_piece(std::uint64_t count,
                                             std::optional<std::uint64_t> total) {
  // A count equal to the cap is still allowed; one byte more is over.
  Outcome out{count, count > cap_, std::nullopt};
  if (out.over_cap) return out;
  // Thins out progress to one event per step, a step being one percent or, without a known size,
  // kProgressStep bytes. With 10,000,000 announced, 262,144 bytes fall in step 2 and 524,288 in
  // step 5; further pieces within step 5 report nothing.
  const std::uint64_t step = announced(total) ? count * 100 / *total : count / kProgressStep;
  if (last_step_ == step) return out;
  last_step_ = step;
  out.progress = event::Progress{count, total};
  return out;
}

asio::awaitable<void> apply_event(HostPtr host, UpdaterEvent e) { co_await host->apply(std::move(e)); }

asio::awaitable<void> set_status(HostPtr host, UpdaterStatus status) {
  co_await host->set(std::move(status));
}

namespace {

using PluginDownload = std::expected<Package, PluginError>;

// Lets a racing operation return nothing and leave its result with the caller. `out` must stay
// valid until the operation ends, and it remains empty if the operation throws.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// Ends with the cap signal's value; a sender gone without one leaves the race to the download.
asio::awaitable<void> await_cap(platform::async::OneshotReceiver<std::uint64_t> signal,
                                std::optional<std::uint64_t>* out) {
  auto value = co_await signal.recv();
  if (value) {
    *out = *value;
    co_return;
  }
  // The sender goes away with the chunk callback when the download ends. Returning then could win
  // the race without a cap having been hit, so this waits until the group cancels it.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  co_await never.async_wait(asio::use_awaitable);
}

// Applies messages one after another in the order sent, and ends once the channel is closed and
// drained.
asio::awaitable<void> relay_progress(HostPtr host, platform::async::Receiver<event::Progress> messages) {
  while (auto message = co_await messages.recv()) {
    UpdaterEvent e = std::move(*message);
    co_await apply_event(host, std::move(e));
  }
}

// What the chunk callback owns; only the callback holds it, so dropping the download closes
// the progress channel.
struct ChunkState {
  platform::async::UnboundedSender<event::Progress> progress;
  // Emptied on first use, so the signal is sent at most once.
  std::optional<platform::async::OneshotSender<std::uint64_t>> cap_signal;
  // Shared with download_with_progress, which reads the total after the callback is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  ProgressGate gate;
};

}  // namespace

// The first operation to finish cancels the other, but the group completes after both have ended.
// That is why both may write to locals of this frame.
asio::awaitable<DownloadResult> drive_bounded_download(
    asio::awaitable<PluginDownload> download,
    platform::async::OneshotReceiver<std::uint64_t> cap_signal) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  std::optional<PluginDownload> got;
  std::optional<std::uint64_t> capped;
  auto group = ex::make_parallel_group(
      asio::co_spawn(executor, store(std::move(download), &got), asio::deferred),
      asio::co_spawn(executor, await_cap(std::move(cap_signal), &capped), asio::deferred));
  auto [order, download_error, cap_error] =
      co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)cap_error;
  // Index 1 is the cap's waiter. If it came first, the cap decides even when the cancelled
  // download still left a package in `got`; dropping that package deletes its file.
  if (order[0] == 1 && capped) co_return std::unexpected(cap_exceeded(*capped));
  if (got) {
    if (*got) co_return std::move(**got);
    co_return std::unexpected(
        DownloadFailure::make<DownloadFailure::Kind::Failed>(short_reason(got->error())));
  }
  // Without a stored result the download ended in an exception, which is passed on.
  if (download_error) std::rethrow_exception(download_error);
  co_return std::unexpected(cap_exceeded(capped.value_or(0)));
}

asio::awaitable<DownloadResult> download_with_progress(HostPtr host, const self_update::Update& update,
                                                       DownloadLimits limits) {
  // The channel is unbounded because the callback that sends into it is synchronous and cannot
  // wait for room.
  auto [progress_tx, progress_rx] = platform::async::unbounded_channel<event::Progress>();
  auto relay = platform::async::spawn(relay_progress(host, std::move(progress_rx)));
  auto [cap_tx, cap_rx] = platform::async::oneshot<std::uint64_t>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);

  // std::function needs a copyable callable, so the state, which includes a one-time sender that
  // has to be moved, sits behind a shared pointer.
  auto chunk = std::make_shared<ChunkState>(
      ChunkState{std::move(progress_tx), std::move(cap_tx), counter, ProgressGate(limits.cap)});
  self_update::ChunkFn on_chunk = [chunk = std::move(chunk)](std::size_t length,
                                                             std::optional<std::uint64_t> total) {
    // fetch_add returns the value from before the addition, so adding the length again gives the
    // total with this piece included.
    const auto n = chunk->counter->fetch_add(length) + length;
    const auto outcome = chunk->gate.on_piece(n, total);
    if (outcome.over_cap) {
      // Further pieces may arrive before the cancellation takes effect; they find the signal gone
      // and are ignored.
      if (chunk->cap_signal) {
        auto signal = std::move(*chunk->cap_signal);
        chunk->cap_signal.reset();
        (void)signal.send(n);
      }
      return;
    }
    if (outcome.progress) (void)chunk->progress.send(*outcome.progress);
  };

  // Nothing runs yet, since an awaitable starts when it is spawned or awaited. `update` is used by
  // reference, so the caller must keep it alive until this function ends.
  auto race = drive_bounded_download(update.download(std::move(on_chunk)), std::move(cap_rx));
  // The deadline decides when it comes first, whatever the cancelled race still gives back.
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limits.deadline);
  std::optional<DownloadResult> raced;
  auto group = ex::make_parallel_group(
      asio::co_spawn(executor, store(std::move(race), &raced), asio::deferred),
      deadline.async_wait(asio::deferred));
  auto [order, race_error, timer_error] =
      co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // An exception counts if the race ended before the deadline. After a timeout it is the expected
  // result of the cancellation and is dropped.
  if (order[0] == 0 && race_error) std::rethrow_exception(race_error);
  const bool timed_out = order[0] == 1 || !raced;
  DownloadResult result =
      timed_out
          ? DownloadResult(std::unexpected(DownloadFailure::make<DownloadFailure::Kind::Timeout>()))
          : std::move(*raced);
  // The last piece can pass the cap just as the download completes, before the cap signal wins the
  // race. The counter settles that case, and overwriting the result drops the package and its
  // file.
  if (!timed_out && counter->load() > limits.cap) {
    result = std::unexpected(cap_exceeded(counter->load()));
  }
  // The download is over and its callback gone: the relay applies what is queued, then ends.
  (void)co_await relay.join();
  co_return result;
}

// Runs one pass from check to restart. Every failure ends the pass with a log line and an event,
// and a later tick tries again from the start.
asio::awaitable<void> run_cycle(HostPtr host, DownloadLimits limits) {
  if (!host->attached()) co_return;
  const auto telemetry = host->telemetry();
  auto log = [&](std::string_view level, std::string_view name, Fields fields) {
    if (telemetry) log_event(*telemetry, level, name, fields);
  };
  UpdaterEvent started = event::CheckStarted{};
  co_await apply_event(host, std::move(started));

  auto plugin = host->plugin();
  // A plug-in that was not registered takes the same error path as one that refuses to give an
  // updater.
  auto updater = plugin ? plugin->updater()
                        : std::unexpected(PluginError::make<PluginError::Kind::NotRegistered>());
  if (!updater) {
    const auto reason = short_reason(updater.error());
    log("warn", texts::kUpdEventUnavailable, {{"detail", reason}});
    UpdaterEvent unavailable = event::CheckFailed{fmt::format(texts::kUpdUnavailable, reason)};
    co_await apply_event(host, std::move(unavailable));
    co_return;
  }

  auto checked = co_await updater->check();
  if (!checked) {
    const auto reason = short_reason(checked.error());
    log("warn", texts::kUpdEventCheck, {{"result", "failed"}, {"detail", reason}});
    UpdaterEvent check_failed = event::CheckFailed{reason};
    co_await apply_event(host, std::move(check_failed));
    co_return;
  }
  if (!*checked) {
    log("info", texts::kUpdEventCheck, {{"result", "up_to_date"}});
    UpdaterEvent up_to_date = event::UpToDate{};
    co_await apply_event(host, std::move(up_to_date));
    co_return;
  }
  // Refers into `checked`, which lives in this frame until the cycle ends, so the reference holds
  // through download and install.
  const auto& update = **checked;
  const std::string version = update.version();
  log("info", texts::kUpdEventCheck, {{"result", "available"}, {"version", version}});
  UpdaterEvent available = event::Available{version};
  co_await apply_event(host, std::move(available));

  auto package = co_await download_with_progress(host, update, limits);
  if (!package) {
    const auto& failure = package.error();
    auto detail = failure.to_string();
    if (failure.kind() == DownloadFailure::Kind::CapExceeded) {
      // The log alone gets the received byte count; the status event below uses the shorter text.
      detail = fmt::format(texts::kUpdCapDetail, detail, failure.cause_or(std::uint64_t{0}));
    }
    log("warn", texts::kUpdEventDownload, {{"version", version}, {"detail", detail}});
    UpdaterEvent download_failed = event::InstallFailed{failure.to_string()};
    co_await apply_event(host, std::move(download_failed));
    co_return;
  }

  // Applied before the install, so the status shows Ready while the file is being replaced. If the
  // install fails, fold accepts InstallFailed from Ready.
  UpdaterEvent ready = event::Ready{};
  co_await apply_event(host, std::move(ready));
  // Logged ahead of the install, since after a successful one the process may be replaced before
  // it can log again.
  log("info", texts::kUpdEventInstall, {{"version", version}});
  auto installed = co_await update.install(std::move(*package));
  if (installed) {
    // Should the restart return, the status is still Ready, which makes supervise stop.
    plugin->restart([&host](const std::filesystem::path& program) { host->exec_program(program); });
    co_return;
  }
  const auto reason = short_reason(installed.error());
  log("warn", texts::kUpdEventInstall, {{"version", version}, {"detail", reason}});
  UpdaterEvent install_failed = event::InstallFailed{fmt::format(texts::kUpdInstallFailed, reason)};
  co_await apply_event(host, std::move(install_failed));
}

asio::awaitable<void> supervise(HostPtr host, DownloadLimits limits) {
  // Read once at start, so a change to the variable takes effect with the next launch. The
  // temporary string supplies the terminating null that getenv needs.
  if (switched_off(std::getenv(std::string(texts::kUpdSwitch).c_str()))) {
    UpdaterStatus off = st::Disabled{};
    co_await set_status(host, std::move(off));
    co_return;
  }
  // Ticks at start + k x period; ticks missed while a cycle ran start cycles back to back.
  auto next = platform::async::Clock::now();
  for (;;) {
    co_await platform::async::sleep_until(next);
    co_await run_cycle(host, limits);
    const auto status = co_await host->status();
    // A missing status or Ready ends the supervision; after a failed or empty check the loop waits
    // for the next tick.
    if (!status || std::holds_alternative<st::Ready>(*status)) co_return;
    next += kCheckPeriod;
  }
}

// The coroutine takes its own HostPtr, so the caller need not keep one for it.
void spawn_supervisor(HostPtr host, platform::async::TaskSet& tasks) {
  tasks.spawn(texts::kTaskSupervisor, supervise(std::move(host)));
}

}  // namespace corvane_desktop::updater
