#include "corvane_node/launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "corvane_node/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/http/client.hpp"

extern char** environ;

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

constexpr auto kRestartPause = std::chrono::milliseconds(500);
// The descriptor the engine reads its key from: never its argument list, which every process
// on the machine can read.
constexpr int kKeyFd = 3;
constexpr auto kHealthPause = std::chrono::milliseconds(250);
constexpr auto kHealthRequestTimeout = std::chrono::seconds(2);

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) {
    return fmt::format(texts::kExitStatus, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return fmt::format(texts::kKilledBySignal, WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  }
  return fmt::format(texts::kWaitStatus, status);
}

// A pipe holding the key, its writing end already closed: the child reads the key to the end.
// Both ends are close-on-exec here; the reading end never has number kKeyFd itself, so the
// child's copy made by dup2 is the one that stays open.
std::expected<int, std::string> key_pipe(std::string_view key) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (fds[0] == kKeyFd) {
    const int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, kKeyFd + 1);
    ::close(fds[0]);
    fds[0] = moved;
  }
  // The key is far smaller than a pipe's buffer: the write never blocks.
  const bool written =
      fds[0] >= 0 && ::write(fds[1], key.data(), key.size()) == static_cast<ssize_t>(key.size());
  const std::string reason = std::strerror(errno);
  ::close(fds[1]);
  if (!written) {
    if (fds[0] >= 0) ::close(fds[0]);
    return std::unexpected(reason);
  }
  return fds[0];
}

// Standard input inherited, output and error discarded, environment and directory inherited,
// the key on descriptor kKeyFd. No other descriptor reaches the child: sockets are opened
// without close-on-exec, and an engine holding the gateway's listener or the store would keep
// them busy after the node let go.
std::expected<pid_t, std::string> launch(const std::filesystem::path& binary,
                                         const std::vector<std::string>& args,
                                         std::string_view api_key) {
  auto key = key_pipe(api_key);
  if (!key) return std::unexpected(key.error());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, *key, kKeyFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, kKeyFd + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(*key);
  if (rc != 0) {
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return pid;
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void pidfd_kill(int pidfd) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// Reaps the child once its descriptor is readable; its wait status, or -1 when it cannot be read.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
  }
}

asio::awaitable<void> shutdown_changed(WatchReceiver<bool>* shutdown) {
  (void)co_await shutdown->changed();  // any change, or the sender gone
}

// Waits until the child exits (its descriptor turns readable) or the shutdown signal changes;
// true for the shutdown signal.
asio::awaitable<bool> child_or_shutdown(asio::posix::stream_descriptor& child,
                                        WatchReceiver<bool>& shutdown) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, shutdown_changed(&shutdown), asio::deferred),
      child.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred));
  auto [order, shutdown_error, child_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)shutdown_error;
  (void)child_error;
  co_return order[0] == 0;
}

// "cpu" names the platform's own file set; any other word is a variant name.
std::optional<std::string> pinned_variant(const EngineSpec& spec) {
  if (spec.variant == "cpu") return std::nullopt;
  return spec.variant;
}

// One answer of the engine's health check.
asio::awaitable<bool> healthy(const platform::http::Client& client, const std::string& base_url,
                              const std::string& api_key) {
  auto req = platform::http::Request::get(base_url + "/health");
  req.bearer(api_key);
  auto res = co_await client.send(std::move(req));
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
  const auto until = Clock::now() + limit;
  while (launches->load() == launch && Clock::now() < until) {
    if (co_await healthy(*client, base_url, api_key)) {
      if (launches->load() == launch && health->borrow().get() == EngineState::Restarting) {
        health->send(EngineState::Serving);
      }
      co_return;
    }
    co_await platform::async::sleep_for(kHealthPause);
  }
}

asio::awaitable<void> supervise(EngineSpec spec, std::uint16_t port, std::string api_key,
                                WatchReceiver<bool> shutdown, std::uint32_t budget,
                                std::shared_ptr<std::atomic<bool>> exited,
                                std::shared_ptr<Telemetry> telemetry, StopFlag stop,
                                HealthSender health) {
  std::uint32_t restarts_left = budget;
  const auto args = engine_arguments(spec, port);
  const auto set_health = [&health](EngineState state) {
    if (health) health->send(state);
  };
  auto launches = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The start verified the bundle just before the first launch; every relaunch verifies it again,
  // so files changed while an engine ran are never started.
  bool verified = true;
  for (;;) {
    if (stop && stop->requested()) co_return;
    if (!std::exchange(verified, false)) {
      if (auto pinned = verify_engine_variant(spec.binary, pinned_variant(spec)); !pinned) {
        telemetry->log(Level::Warn, texts::kEventSpawnFailed,
                       {{texts::kFieldCode, texts::kCodePinVerification},
                        {texts::kFieldDetail, pinned.error().to_string()}});
        exited->store(true);
        set_health(EngineState::Gone);
        co_return;
      }
    }
    auto pid = launch(spec.binary, args, api_key);
    const auto launch_number = ++*launches;
    if (pid && health && launch_number > 1) {
      platform::async::spawn(announce_when_healthy(health,
                                                   fmt::format(fmt::runtime(texts::kBaseUrl), port),
                                                   api_key, spec.ready_timeout, launches,
                                                   launch_number));
    }
    if (!pid) {
      const auto detail =
          EngineError::spawn(fmt::format("{}: {}",
                                         lossy_path(spec.binary),
                                         pid.error()))
              .to_string();
      telemetry->log(Level::Warn, texts::kEventSpawnFailed,
                     {{texts::kFieldCode, texts::kCodeSpawn}, {texts::kFieldDetail, detail}});
      exited->store(true);
      set_health(EngineState::Gone);
      co_return;
    }
    const int pidfd = pidfd_open(*pid);
    if (pidfd < 0) {
      // Without a descriptor the child cannot be waited on safely: it is ended at once.
      const std::string reason = std::strerror(errno);
      ::kill(*pid, SIGKILL);
      (void)reap(*pid);
      const auto detail =
          EngineError::spawn(fmt::format(texts::kPidfdOpenFailed, reason)).to_string();
      telemetry->log(Level::Warn, texts::kEventSpawnFailed,
                     {{texts::kFieldCode, texts::kCodeSpawn}, {texts::kFieldDetail, detail}});
      exited->store(true);
      set_health(EngineState::Gone);
      co_return;
    }
    asio::posix::stream_descriptor child(co_await asio::this_coro::executor, pidfd);
    if (stop) stop->attach(pidfd);
    const bool shutting_down = co_await child_or_shutdown(child, shutdown);
    if (shutting_down) pidfd_kill(pidfd);
    if (stop) stop->detach();
    // After SIGKILL the child is gone or about to be: its descriptor turns readable then.
    if (shutting_down) {
      boost::system::error_code ignored;
      co_await child.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ignored));
    }
    const int status = reap(*pid);
    if (shutting_down) {
      co_return;
    }
    if (shutdown.get() || (stop && stop->requested())) {
      co_return;
    }
    const std::string outcome =
        status == -1 ? std::string(std::strerror(errno)) : wait_status_text(status);
    if (restarts_left == 0) {
      telemetry->log(
          Level::Warn, texts::kEventExited,
          {{texts::kFieldCode, texts::kCodeBudgetExhausted}, {texts::kFieldStatus, outcome}});
      exited->store(true);
      set_health(EngineState::Gone);
      co_return;
    }
    set_health(EngineState::Restarting);
    --restarts_left;
    const std::string left = std::to_string(restarts_left);
    telemetry->log(Level::Warn, texts::kEventRestarting,
                   {{texts::kFieldRestartsLeft, left}, {texts::kFieldStatus, outcome}});
    co_await platform::async::sleep_for(kRestartPause);
  }
}

}  // namespace

void StopSignal::request() {
  requested_.store(true);
  std::lock_guard guard(lock_);
  if (pidfd_ >= 0) pidfd_kill(pidfd_);
}

void StopSignal::attach(int pidfd) {
  std::lock_guard guard(lock_);
  pidfd_ = pidfd;
  if (requested_.load()) pidfd_kill(pidfd_);
}

void StopSignal::detach() {
  std::lock_guard guard(lock_);
  pidfd_ = -1;
}

void EngineHandle::stop() const {
  if (stop_flag) stop_flag->request();
}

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
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  std::uint16_t port = 0;
  if (!ec) {
    auto local = acceptor.local_endpoint(ec);
    port = local.port();
  }
  if (ec) {
    return std::unexpected(EngineError::io(ec.message()));
  }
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

void spawn_supervised(const EngineSpec& spec, std::uint16_t port, std::string api_key,
                      WatchReceiver<bool> shutdown, std::uint32_t restart_budget,
                      std::shared_ptr<std::atomic<bool>> exited,
                      std::shared_ptr<Telemetry> telemetry, StopFlag stop, HealthSender health) {
  // Never awaited: the handle is dropped at once and the task runs on its own.
  platform::async::spawn(supervise(spec, port, std::move(api_key), std::move(shutdown),
                                   restart_budget, std::move(exited), std::move(telemetry),
                                   std::move(stop), std::move(health)));
}

std::expected<std::shared_ptr<const corvane_runtime::TokenVocab>, EngineError> load_vocab(
    const std::filesystem::path& model) {
  auto meta = corvane_types::gguf::read_metadata(model);
  if (!meta) {
    return std::unexpected(EngineError::vocabulary(
        fmt::format("{}: {}", lossy_path(model), meta.error().to_string())));
  }
  auto vocab = corvane_types::gguf::token_vocab(*meta);
  if (!vocab) {
    return std::unexpected(EngineError::vocabulary(std::string(texts::kNoTokens)));
  }
  return vocab;
}

asio::awaitable<std::expected<EngineHandle, EngineError>> start_engine(
    EngineSpec spec, WatchReceiver<bool> shutdown, std::shared_ptr<Telemetry> telemetry) {
  auto pinned = verify_engine_variant(spec.binary, pinned_variant(spec));
  if (!pinned) {
    co_return std::unexpected(pinned.error());
  }
  auto port = ephemeral_port();
  if (!port) {
    co_return std::unexpected(port.error());
  }
  const std::string api_key = platform::codec::hex_encode(platform::codec::random_bytes(16));
  const std::string base_url = fmt::format(fmt::runtime(texts::kBaseUrl), *port);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<StopSignal>();
  auto [health_tx, health_rx] = platform::async::watch(EngineState::Serving);
  auto health = std::make_shared<platform::async::WatchSender<EngineState>>(std::move(health_tx));
  spawn_supervised(spec, *port, api_key, shutdown, texts::kRestartBudget, exited, telemetry, stop,
                   health);
  // A start that fails from here on takes its engine down with it: a timed-out engine left
  // running would hold its memory (a GPU's too) next to the engine tried after it.
  auto fail = [&stop](EngineError error) {
    stop->request();
    return std::unexpected(std::move(error));
  };

  // One request at a time, every 250 ms: nothing to gain from keeping connections.
  auto client = platform::http::Client::builder()
                    .timeout(kHealthRequestTimeout)
                    .max_idle_per_origin(0)
                    .build();
  if (!client) {
    co_return fail(EngineError::io(client.error().message()));
  }
  const auto start = Clock::now();
  const auto timeout_ms = static_cast<std::uint64_t>(spec.ready_timeout.count());
  for (;;) {
    if (shutdown.get()) {
      co_return fail(EngineError::spawn(std::string(texts::kEngineShutDown)));
    }
    if (exited->load()) {
      co_return fail(EngineError::spawn(std::string(texts::kEngineExitedEarly)));
    }
    if (Clock::now() - start >= spec.ready_timeout) {
      co_return fail(EngineError::health_timeout(timeout_ms));
    }
    if (co_await healthy(*client, base_url, api_key)) break;
    co_await platform::async::sleep_for(kHealthPause);
  }
  auto vocab = load_vocab(spec.model);
  if (!vocab) {
    co_return fail(vocab.error());
  }
  co_return EngineHandle{base_url,     api_key, pinned->tag, pinned->build_hash,
                         spec.variant, *vocab,  *port,       stop,
                         std::move(health_rx)};
}

}  // namespace corvane_node::engine
