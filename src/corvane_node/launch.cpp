/*
 * Runs a bundled engine server as a child process on a loopback port and keeps it running. The
 * start verifies the bundle, picks a port and a key, hands both to a supervisor task and polls the
 * engine until it answers, then reads the vocabulary and returns a handle. The supervisor waits on
 * one child at a time and relaunches it with the same port and key until its restart budget is
 * spent. Start and supervisor share the `exited` flag (the supervisor gave up), the StopSignal
 * (kill the present child and do not relaunch) and the health channel that the handle's holder
 * reads.
 */
#include "corvane_node/launch.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <utility>

#include "corvane_node/texts.hpp"
#include "corvane_telemetry/task_log.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/async/race.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/http/client.hpp"

namespace corvane_node::engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using corvane_telemetry::Level;
using corvane_telemetry::Telemetry;
using platform::async::WatchReceiver;

namespace {

// A path as display text: bytes that are not UTF-8 shown as U+FFFD.
std::string lossy_path(const std::filesystem::path& path) {
  return platform::codec::utf8::lossy(path.native(), platform::codec::utf8::Replacement::per_byte);
}

// Waited once per restart, so a budget of 3 adds at least 1.5 s before an engine that dies at once
// is given up.
constexpr auto kRestartPause = std::chrono::milliseconds(500);
// The descriptor the engine reads its key from: never its argument list, which every process
// on the machine can read.
constexpr int kKeyFd = 3;
constexpr auto kHealthPause = std::chrono::milliseconds(250);
// Bounds one poll, so an engine that accepts a connection but does not answer cannot keep the
// polling loops from their own checks.
constexpr auto kHealthRequestTimeout = std::chrono::seconds(2);

std::string status_text(const platform::process::ExitStatus& status) {
  // `code` is an exit code here and a signal number below, so the kind has to be looked at first:
  // a killed engine gives 9, not exit code 9.
  if (status.kind == platform::process::ExitStatus::Kind::exited) {
    return fmt::format(texts::kExitStatus, status.code);
  }
  return fmt::format(texts::kKilledBySignal, status.code, ::strsignal(status.code));
}

// Standard input inherited, output and error discarded, environment and directory inherited,
// the key on descriptor kKeyFd. No other descriptor reaches the child: sockets are opened
// without close-on-exec, and an engine holding the gateway's listener or the store would keep
// them busy after the node let go. The engine dies with the worker thread that started it, so
// with this process.
std::expected<platform::process::Child, platform::process::ProcessError> launch(
    const std::filesystem::path& binary, const std::vector<std::string>& args,
    std::string_view api_key) {
  // The child reads exactly the key's bytes from the descriptor and then end of file; no newline
  // is added.
  platform::process::Command command{
      .program = binary,
      .args = args,
      .out = platform::process::Stdio::null,
      .err = platform::process::Stdio::null,
      .preloaded = {{kKeyFd, std::string(api_key)}},
      .die_with_parent = true,
  };
  return platform::process::spawn(command);
}

// Wraps the wait as a plain awaitable for the race in supervise. The receiver is held by reference
// and must outlive the wait; supervise passes its own parameter.
asio::awaitable<void> shutdown_changed(WatchReceiver<bool>& shutdown) {
  (void)co_await shutdown.changed();  // any change, or the sender gone
}

// "cpu" names the platform's own file set; any other word is a variant name.
std::optional<std::string> pinned_variant(const EngineSpec& spec) {
  // The comparison is exact: "CPU" goes on to the pin check as a variant name.
  if (spec.variant == "cpu") return std::nullopt;
  return spec.variant;
}

// One answer of the engine's health check.
asio::awaitable<bool> healthy(const platform::http::Client& client, const std::string& base_url,
                              const std::string& api_key) {
  auto req = platform::http::Request::get(base_url + "/health");
  req.bearer(api_key);
  auto res = co_await client.send(std::move(req));
  // A request that fails counts the same as a status such as 503: not up yet, so the caller polls
  // again.
  co_return res && res->status() >= 200 && res->status() <= 299;
}

// After a restart: the engine serves again once it answers its health check. `launches` tells
// whether the supervisor has launched another child meanwhile (that one announces itself).
asio::awaitable<void> announce_when_healthy(HealthSender health, std::string base_url,
                                            std::string api_key, std::chrono::milliseconds limit,
                                            std::shared_ptr<std::atomic<std::uint64_t>> launches,
                                            std::uint64_t launch) {
  auto client = platform::http::Client::builder()
                    .timeout(kHealthRequestTimeout)
                    .max_idle_per_origin(0)
                    .build();
  if (!client) co_return;
  // A relaunched engine gets as long as the first start did. Past that the announcer just gives
  // up: the child is left running and the state stays as it was.
  const auto until = Clock::now() + limit;
  // The announcer of launch 2 stops as soon as the counter reads 3, so at most the newest child's
  // announcer goes on polling.
  while (launches->load() == launch && Clock::now() < until) {
    if (co_await healthy(*client, base_url, api_key)) {
      // The state may have moved during the request, so it is looked at again: Serving may replace
      // Restarting but must not replace Gone.
      if (launches->load() == launch && health->borrow().get() == EngineState::Restarting) {
        health->send(EngineState::Serving);
      }
      co_return;
    }
    co_await platform::async::sleep_for(kHealthPause);
  }
}

// Each turn of the loop is one child: verify, launch, attach, wait, then decide. A shutdown or
// stop request ends the task quietly. A refused bundle, a failed launch or a spent budget logs an
// event, raises `exited` and reports Gone.
asio::awaitable<void> supervise(EngineSpec spec, std::uint16_t port, std::string api_key,
                                WatchReceiver<bool> shutdown, std::uint32_t budget,
                                std::shared_ptr<std::atomic<bool>> exited,
                                std::shared_ptr<Telemetry> telemetry, StopFlag stop,
                                HealthSender health) {
  std::uint32_t restarts_left = budget;
  const auto args = engine_arguments(spec, port);
  // Health reporting is optional; spawn_supervised passes null by default.
  const auto set_health = [&health](EngineState state) {
    if (health) health->send(state);
  };
  auto launches = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Health announcements after restarts; they end with the supervisor at the latest.
  platform::async::TaskSet announcers(corvane_telemetry::task_failure_log(telemetry));
  // The start verified the bundle just before the first launch; every relaunch verifies it again,
  // so files changed while an engine ran are never started.
  bool verified = true;
  for (;;) {
    // Catches a stop request made during the restart pause, when no child was attached to kill.
    if (stop && stop->requested()) co_return;
    // The exchange lets just the first turn skip the check; from the second turn on `verified` is
    // false.
    if (!std::exchange(verified, false)) {
      // A refused bundle ends the supervisor at once, whatever is left of the budget.
      if (auto pinned = verify_engine_variant(spec.binary, pinned_variant(spec)); !pinned) {
        telemetry->log(Level::Warn, texts::kEventSpawnFailed,
                       {{texts::kFieldCode, texts::kCodePinVerification},
                        {texts::kFieldDetail, pinned.error().to_string()}});
        exited->store(true);
        set_health(EngineState::Gone);
        co_return;
      }
    }
    auto child = launch(spec.binary, args, api_key);
    const auto launch_number = ++*launches;
    // Launch 1 needs no announcer: start_engine polls that child itself and the channel begins at
    // Serving.
    if (child && health && launch_number > 1) {
      announcers.spawn(texts::kTaskHealthAnnouncer,
                       announce_when_healthy(health, fmt::format(texts::kBaseUrl, port), api_key,
                                             spec.ready_timeout, launches, launch_number));
    }
    if (!child) {
      const auto detail =
          EngineError::make<EngineError::Kind::Spawn>(
              fmt::format("{}: {}", lossy_path(spec.binary), child.error().detail()))
              .to_string();
      telemetry->log(Level::Warn, texts::kEventSpawnFailed,
                     {{texts::kFieldCode, texts::kCodeSpawn}, {texts::kFieldDetail, detail}});
      // Raised after the event is logged, so whoever sees the flag can already read the reason. A
      // failed launch is not retried.
      exited->store(true);
      set_health(EngineState::Gone);
      co_return;
    }
    // A stop request that came in since the check at the top of the loop is caught here, as attach
    // then kills the new child.
    if (stop) stop->attach(child->kill_handle());
    // Whichever ends first decides: a value in `ended.second` means that the shutdown signal
    // changed or its sender is gone.
    auto ended = co_await platform::async::race(child->wait(), shutdown_changed(shutdown));
    const bool shutting_down = ended.second.has_value();
    if (shutting_down) (void)child->kill();
    // From here until the next attach a stop request has no child to kill and leaves just its
    // flag.
    if (stop) stop->detach();
    // After SIGKILL the child is gone or about to be.
    std::expected<platform::process::ExitStatus, platform::process::ProcessError> status =
        std::unexpected(platform::process::ProcessError::make<
                        platform::process::ProcessError::Kind::TimedOut>());
    if (ended.first) {
      status = std::move(*ended.first);
    } else {
      // The first wait lost the race, so the killed child is waited for again. The task must not
      // end earlier, because a failed start joins it to know that the engine is gone.
      status = co_await child->wait();
    }
    if (shutting_down) {
      co_return;
    }
    // The child may have ended because of a stop request, or just as shutdown was set. Neither is
    // a crash, so nothing is logged or restarted.
    if (shutdown.get() || (stop && stop->requested())) {
      co_return;
    }
    const std::string outcome = status ? status_text(*status) : status.error().detail();
    // With a budget of 3 the first three ends are followed by restarts and the fourth comes here,
    // four launches in all.
    if (restarts_left == 0) {
      telemetry->log(
          Level::Warn, texts::kEventExited,
          {{texts::kFieldCode, texts::kCodeBudgetExhausted}, {texts::kFieldStatus, outcome}});
      exited->store(true);
      set_health(EngineState::Gone);
      co_return;
    }
    // Set before the relaunch because the announcer reports Serving only if it finds Restarting.
    set_health(EngineState::Restarting);
    // Lowered before it is logged, so the first restart out of 3 reports 2 left.
    --restarts_left;
    const std::string left = std::to_string(restarts_left);
    telemetry->log(Level::Warn, texts::kEventRestarting,
                   {{texts::kFieldRestartsLeft, left}, {texts::kFieldStatus, outcome}});
    co_await platform::async::sleep_for(kRestartPause);
  }
}

}  // namespace

void StopSignal::request() {
  // The flag is set before the lock is taken. Either this call finds the child attached and kills
  // it, or attach takes the lock later, sees the flag and kills it there.
  requested_.store(true);
  std::lock_guard guard(lock_);
  (void)child_.kill();
}

void StopSignal::attach(platform::process::KillHandle child) {
  std::lock_guard guard(lock_);
  child_ = std::move(child);
  if (requested_.load()) (void)child_.kill();
}

void StopSignal::detach() {
  std::lock_guard guard(lock_);
  // The request flag stays set: a stop request is final for this object.
  child_ = {};
}

void EngineHandle::stop() const {
  // Returns without waiting for the engine to end; a holder who needs it gone has to join
  // `supervisor` as well. A default-built handle has no flag, so the call does nothing.
  if (stop_flag) stop_flag->request();
}

// The result stays usable across restarts, since every relaunch keeps the port and the key.
corvane_runtime::LlamaCppConfig EngineHandle::runtime_config() const {
  corvane_runtime::LlamaCppConfig c;
  c.base_url = base_url;
  c.api_key = api_key;
  c.pinned_descriptor = corvane_runtime::PinnedDescriptor{pinned_tag, build_hash};
  c.request_timeout = std::chrono::seconds(60);
  c.vocab = vocab;
  c.disable_cache_prompt = false;
  return c;
}

std::expected<std::uint16_t, EngineError> ephemeral_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  // Port 0 asks the system to pick a free port, which is then read back from the bound socket.
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  std::uint16_t port = 0;
  if (!ec) {
    auto local = acceptor.local_endpoint(ec);
    port = local.port();
  }
  if (ec) {
    return std::unexpected(EngineError::make<EngineError::Kind::Io>(ec.message()));
  }
  // The socket has to be given up before the engine can bind the same port.
  acceptor.close(ec);
  return port;
}

std::vector<std::string> engine_arguments(const EngineSpec& spec, std::uint16_t port) {
  std::vector<std::string> a = {"--host",       "127.0.0.1",
                                "--port",       std::to_string(port),
                                "-m",           lossy_path(spec.model),
                                "-c",           std::to_string(spec.ctx_size),
                                "--no-webui",   "--api-key-fd",
                                std::to_string(kKeyFd)};
  // An unset option is left out, which leaves the choice to the engine. A set value is passed on
  // even if it is 0.
  if (spec.threads) {
    a.emplace_back("-t");
    a.push_back(std::to_string(*spec.threads));
  }
  if (spec.gpu_layers) {
    a.emplace_back("-ngl");
    a.push_back(std::to_string(*spec.gpu_layers));
  }
  return a;
}

platform::async::JoinHandle<void> spawn_supervised(
    const EngineSpec& spec, std::uint16_t port, std::string api_key, WatchReceiver<bool> shutdown,
    std::uint32_t restart_budget, std::shared_ptr<std::atomic<bool>> exited,
    std::shared_ptr<Telemetry> telemetry, StopFlag stop, HealthSender health) {
  // The coroutine takes `spec` by value, so the caller's may go away while the task runs.
  return platform::async::spawn(supervise(spec, port, std::move(api_key), std::move(shutdown),
                                          restart_budget, std::move(exited), std::move(telemetry),
                                          std::move(stop), std::move(health)));
}

std::expected<std::shared_ptr<const corvane_runtime::TokenVocab>, EngineError> load_vocab(
    const std::filesystem::path& model) {
  auto meta = corvane_types::gguf::read_metadata(model);
  if (!meta) {
    return std::unexpected(EngineError::make<EngineError::Kind::Vocabulary>(
        fmt::format("{}: {}", lossy_path(model), meta.error().to_string())));
  }
  // A readable file without a token list is an error too, not an empty vocabulary.
  auto vocab = corvane_types::gguf::token_vocab(*meta);
  if (!vocab) {
    return std::unexpected(
        EngineError::make<EngineError::Kind::Vocabulary>(std::string(texts::kNoTokens)));
  }
  return vocab;
}

asio::awaitable<std::expected<EngineHandle, EngineError>> start_engine(
    EngineSpec spec, WatchReceiver<bool> shutdown, std::shared_ptr<Telemetry> telemetry) {
  // Nothing is running yet, so a refusal can return directly. This check also stands in for the
  // supervisor's first one.
  auto pinned = verify_engine_variant(spec.binary, pinned_variant(spec));
  if (!pinned) {
    co_return std::unexpected(pinned.error());
  }
  auto port = ephemeral_port();
  if (!port) {
    co_return std::unexpected(port.error());
  }
  // 16 random bytes give 32 hex digits; one key serves all launches of this handle.
  const std::string api_key = platform::codec::hex_encode(platform::codec::random_bytes(16));
  const std::string base_url = fmt::format(texts::kBaseUrl, *port);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<StopSignal>();
  // Serving is true by the time anyone can read it: the receiver leaves this function only in the
  // handle, after the health check passed.
  auto [health_tx, health_rx] = platform::async::watch(EngineState::Serving);
  auto health = std::make_shared<platform::async::WatchSender<EngineState>>(std::move(health_tx));
  auto supervisor = spawn_supervised(spec, *port, api_key, shutdown, texts::kRestartBudget, exited,
                                     telemetry, stop, health);
  std::optional<EngineError> failure;

  // One request at a time, every 250 ms: nothing to gain from keeping connections.
  auto client = platform::http::Client::builder()
                    .timeout(kHealthRequestTimeout)
                    .max_idle_per_origin(0)
                    .build();
  // Recorded rather than returned: the supervisor already runs, so from here on each failure has
  // to pass through the clean-up below.
  if (!client) failure = EngineError::make<EngineError::Kind::Io>(client.error().to_string());
  const auto start = Clock::now();
  const auto timeout_ms = static_cast<std::uint64_t>(spec.ready_timeout.count());
  // Restarts within this loop do not reset the clock; all launches share one ready_timeout. If
  // several conditions hold at once, shutdown is reported before an early exit, and that before a
  // timeout.
  while (!failure) {
    if (shutdown.get()) {
      failure = EngineError::make<EngineError::Kind::Spawn>(std::string(texts::kEngineShutDown));
    } else if (exited->load()) {
      failure = EngineError::make<EngineError::Kind::Spawn>(std::string(texts::kEngineExitedEarly));
    } else if (Clock::now() - start >= spec.ready_timeout) {
      failure = EngineError::make<EngineError::Kind::HealthTimeout>(timeout_ms);
    } else {
      const bool up = co_await healthy(*client, base_url, api_key);
      if (up) break;
      co_await platform::async::sleep_for(kHealthPause);
    }
  }
  std::shared_ptr<const corvane_runtime::TokenVocab> vocab;
  if (!failure) {
    auto loaded = load_vocab(spec.model);
    if (loaded) {
      vocab = std::move(*loaded);
    } else {
      failure = std::move(loaded.error());
    }
  }
  if (failure) {
    // A start that fails after the launch takes its engine down with it and returns once it is
    // gone: a timed-out engine left running would hold its memory (a GPU's too) next to the
    // engine tried after it.
    stop->request();
    (void)co_await supervisor.join();
    co_return std::unexpected(std::move(*failure));
  }
  co_return EngineHandle{
      base_url, api_key, pinned->tag, pinned->build_hash,   spec.variant,
      vocab,    *port,   stop,        std::move(health_rx), std::move(supervisor)};
}

}  // namespace corvane_node::engine
