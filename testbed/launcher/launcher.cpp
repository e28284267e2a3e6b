/*
 * Takes the parsed options to an exit code: brings up or joins the testbed network, runs a node on
 * it and takes both down again. run catches the signals and blocks on job, which checks the
 * engine, prepares the network and then either hands over to served_node or goes through the
 * product's hosting start. A single bool watch carries the stop, set by a signal or by end_node,
 * and the long waits end on it. Files in the data directory link the parts: the lease id is polled
 * from there, and the peer.json one launcher writes is what another reads for --served-by.
 * Teardown takes the node first and the network last.
 */
#include "testbed/launcher/launcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/chat/remote_receipt.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/texts.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/hosting/start.hpp"
#include "corvane_desktop/presence/enrollment.hpp"
#include "corvane_desktop/presence/presence.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_gateway/http.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_node/engine.hpp"
#include "corvane_node/measure.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/async/watch.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "platform/quic/endpoint.hpp"
#include "testbed/hub/node_steps.hpp"
#include "testbed/network/network.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testbed/update_server/update_server.hpp"
#include "testsupport/corvane_node/leased_remote.hpp"

namespace testbed::launcher {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cm = corvane_types::manifest;
namespace hosting = corvane_desktop::hosting;
namespace presence = corvane_desktop::presence;
using corvane_desktop::common::texts::kLeaseIdFile;
using platform::http::testsupport::TestCa;

constexpr std::string_view kRepo = "corvane-testbed/tiny-model";
constexpr std::string_view kRevision = "7e57bed07e57bed07e57bed07e57bed07e57bed0";
constexpr std::string_view kFile = "tiny-model.gguf";
constexpr std::string_view kDisplayName = "Tiny testbed model";
// Where a node says how peers reach it, in its data directory.
constexpr std::string_view kPeerFile = "peer.json";
// A lease lasts 300 s; a requester earns the next one well before.
constexpr auto kLeaseRefresh = std::chrono::seconds(120);
// The token limit listed for the served profile. It is fixed here because peer.json carries an
// address, a peer id and a profile id, but no limit.
constexpr std::uint32_t kServedMaxTokens = 2048;
// How long a stopping served node gives its receipts to reach the hub.
constexpr auto kReceiptsAtStop = std::chrono::seconds(10);

// Flushes after the line because stdout is fully buffered when it is a pipe or a file, and whoever
// reads it would otherwise wait for the addresses printed here.
void say(std::string_view line) {
  fmt::print("corvane-testbed: {}\n", line);
  std::fflush(stdout);
}

// Gives back the exit code 1, so a caller can report and leave in one statement. E may be whatever
// fmt can format: a string, a C string or an error's text.
template <class E>
int failed(std::string_view what, const E& error) {
  fmt::print(stderr, "corvane-testbed: {}: {}\n", what, error);
  return 1;
}

// Accepts the text only when the whole of it is one number in T's range. For a uint16_t, "80"
// gives 80, "80x" stops before the end, and "70000" is out of range; the last two give nothing.
// from_chars also refuses leading spaces and a '+'.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

// A directory of its own for this run, removed when the run ends.
class RunDir {
 public:
  // A chosen directory is used as given and is left in place at the end. Otherwise a fresh parent
  // is made and the path is a leaf inside it, for example /tmp/corvane-testbed-a1B2c3/data; the
  // leaf itself is not created here. When mkdtemp fails the path stays empty, which is what
  // callers must test before using it.
  RunDir(std::optional<fs::path> chosen, std::string_view leaf) {
    if (chosen) {
      path_ = *chosen;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "corvane-testbed-XXXXXX").string();
    // mkdtemp writes the chosen suffix over the X's in place, so it needs the string's own buffer,
    // and the pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = fs::path(pattern) / leaf;
      // The parent is owned, not the leaf, so that removal leaves no empty directory behind.
      owned_ = fs::path(pattern);
    }
  }
  // The error_code overload is used so that a file that cannot be removed does not throw out of a
  // destructor.
  ~RunDir() {
    std::error_code ignored;
    if (owned_) fs::remove_all(*owned_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  const fs::path& path() const { return path_; }
  bool temporary() const { return owned_.has_value(); }

 private:
  fs::path path_;
  std::optional<fs::path> owned_;
};

std::string member(const boost::json::value& v, std::string_view name) {
  const auto* m = v.is_object() ? v.as_object().if_contains(name) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Keeps the code a single query value in the printed link: "A&B" becomes "A%26B", where a bare '&'
// would begin another parameter. The byte is unsigned so that std::isalnum gets a value it
// accepts.
std::string url_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

using StopRx = platform::async::WatchReceiver<bool>;
using StopTx = platform::async::WatchSender<bool>;

// Turns SIGINT and SIGTERM into the run's stop signal, so that every step of the start-up can
// give way to it, not only the wait at the end.
asio::awaitable<void> forward_signals(std::shared_ptr<asio::signal_set> signals, StopTx* stop) {
  // as_tuple turns a cancelled wait into an error value instead of an exception, so the cancel in
  // run ends this task quietly. It waits once: a second signal is still caught by the set, but
  // nothing here acts on it.
  auto [error, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return;
  say(fmt::format("signal {}: stopping", number));
  stop->send(true);
}

// The current value is looked at before waiting, so a stop sent earlier is not missed. A failed
// changed() also ends the wait, since no further value can come then.
asio::awaitable<void> until_true(StopRx stop) {
  for (;;) {
    if (stop.get()) break;
    auto changed = co_await stop.changed();
    if (!changed) break;
  }
}

// Runs `op` until it ends or the stop signal comes; nothing in the second case (`op` is then
// cancelled: its pending wait ends and it unwinds).
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(const StopRx& stop, asio::awaitable<T> op) {
  // An awaitable does nothing until it is awaited, so with the stop already set `op` is dropped
  // without having begun.
  if (stop.get()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // Lives in this frame while the group writes to it through a pointer. That holds because the
  // group completes after both of its operations have ended, the cancelled one included.
  std::optional<T> result;
  // Without captures on purpose: parameters are moved into the coroutine's own frame, while
  // captures would stay in the lambda object and have to outlive the coroutine.
  auto run = [](asio::awaitable<T> o, std::optional<T>* out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(o));
  };
  // The first to end wins and the other is cancelled. until_true is therefore not left waiting on
  // the stop signal once `op` has its result.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, run(std::move(op), &result), asio::deferred),
      asio::co_spawn(ex, until_true(stop), asio::deferred));
  (void)co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                             asio::use_awaitable);
  co_return result;
}

// Ends when the engine is gone for good (also when its supervisor ended without saying so).
asio::awaitable<bool> wait_gone(corvane_node::engine::EngineHealth health) {
  // The state is read before the first wait, so an engine that was gone already is noticed at
  // once. The result is true on both ways out; it is there because unless_stopped needs a value to
  // tell "ended" from "stopped".
  for (;;) {
    if (health.get() == corvane_node::engine::EngineState::Gone) break;
    auto changed = co_await health.changed();
    if (!changed) break;
  }
  co_return true;
}

// A gateway port that is taken is reported before anything is downloaded.
std::expected<void, std::string> port_free(std::uint16_t port) {
  // Port 0 leaves the choice to the system, so there is nothing to probe.
  if (port == 0) return {};
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  probe.open(ep.protocol(), ec);
  // Without this, connections of an earlier run still in TIME_WAIT could make a usable port look
  // taken.
  if (!ec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(ep, ec);
  // The first step that failed left its error in ec and the later ones were skipped, so the
  // message names the real cause. The probe closes on return and leaves the port for the gateway
  // to bind.
  if (ec) return std::unexpected(fmt::format("127.0.0.1:{}: {}", port, ec.message()));
  return {};
}

// What the product's hub task shows of a node's presence, said as lines: the approval address
// while enrollment waits (with --approve, the one form a person would send from it), then each
// registration, as its lease id appears in the data directory. Runs until the stop signal.
asio::awaitable<void> follow_presence(presence::SharedEnrollment view,
                                      std::shared_ptr<corvane_tracker_api::TrackerClient> client,
                                      fs::path data_dir, bool approve, StopRx stop) {
  // What was last printed. It starts as a default view, so a first reading equal to that says
  // nothing.
  presence::EnrollmentView shown;
  std::string lease_shown;
  for (;;) {
    presence::EnrollmentView now;
    {
      // The view is copied inside its own block, so what read() returned is released before the
      // printing and the approval request below, which may take a while.
      auto read = co_await view->read();
      now = *read;
    }
    if (now != shown) {
      // The view can change while the code stays the same, so a pending enrollment is announced
      // once per user code. The approval is sent once per code for the same reason: a failed one
      // is reported and not repeated until a new code appears.
      if (now.phase == "pending" && !now.user_code.empty() && now.user_code != shown.user_code) {
        say(fmt::format("hub: approve this node at {}?code={} (code {})", now.verify_url,
                        url_escape(now.user_code), now.user_code));
        if (approve) {
          auto ok = co_await testbed::hub::steps::approve(*client, now.verify_url, now.user_code);
          if (!ok) say("hub: approval failed: " + ok.error());
        }
      } else if (now.phase == "enrolled") {
        say("hub: enrolled");
      } else if (now.phase == "error") {
        say("hub: " + now.error);
      }
      shown = std::move(now);
    }
    // Read afresh on each pass. A file that is not there yet reads as empty and is passed over,
    // and a new registration shows up as a different id.
    std::ifstream stored(data_dir / kLeaseIdFile, std::ios::binary);
    const std::string lease((std::istreambuf_iterator<char>(stored)),
                            std::istreambuf_iterator<char>());
    if (!lease.empty() && lease != lease_shown) {
      say("hub: registered, lease " + lease);
      lease_shown = lease;
    }
    // Doubles as the 200 ms poll interval and the stop check. No value means the time ran out, so
    // the loop goes round; a value ends it when the sender is gone or the stop is set.
    auto woke =
        co_await platform::async::with_timeout(std::chrono::milliseconds(200), stop.changed());
    if (woke && (!*woke || stop.get())) co_return;
  }
}

// The product's hub task for a node that serves no listener of its own (a served node).
struct Presence {
  platform::async::JoinHandle<void> task;
  presence::SharedEnrollment view;
  // Held so that the sending end lives as long as the task it was made for. Nothing is sent on it
  // here.
  platform::async::WatchSender<std::vector<std::string>> advertised;
};

Presence hub_presence(std::shared_ptr<corvane_tracker_api::TrackerClient> client,
                      std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                      std::string runtime_build, fs::path data_dir, std::string profile,
                      StopRx stop) {
  // Starts with an empty address list and stays so: this node has no listener for peers to dial.
  auto [advertised, advertised_rx] = platform::async::watch(std::vector<std::string>());
  // The receiving ends of this watch and the next are dropped when the function returns, because
  // the served node makes no use of the hub's standing or relay address.
  auto [standing, standing_rx] =
      platform::async::watch(std::optional<corvane_tracker_api::Standing>());
  auto [relay_addr, relay_addr_rx] = platform::async::watch(std::optional<std::string>());
  // The same view goes to the task and back to the caller, which is how follow_presence sees the
  // progress of an enrollment it does not run.
  auto view = presence::make_enrollment_view();
  auto task = presence::spawn_hub_presence(presence::HubPresenceInputs{
      .runtime_build = std::move(runtime_build),
      .data_dir = std::move(data_dir),
      .served_profile_id = std::move(profile),
      .extra_profile_id = std::nullopt,
      .client = std::move(client),
      .advertised = std::move(advertised_rx),
      .stop = std::move(stop),
      .enrollment = view,
      .telemetry = std::move(telemetry),
      .relay_tickets = nullptr,
      .standing = std::move(standing),
      .relay_addr = std::move(relay_addr),
      .pauses = {},
  });
  // The caller has to keep the JoinHandle and join it after sending the stop that was passed in.
  return Presence{std::move(task), std::move(view), std::move(advertised)};
}

// What the hosting start hands on that the launcher prints and writes to peer.json.
class NodeSink final : public hosting::StartSink {
 public:
  asio::awaitable<void> node_up(const std::string& gateway_addr, const std::string& profile_id,
                                bool /*cloud*/) override {
    gateway = gateway_addr;
    profile = profile_id;
    say(fmt::format("profile {} verified, its node up", profile_id));
    co_return;
  }
  asio::awaitable<void> listening(const std::string& listener_addr) override {
    listener = listener_addr;
    co_return;
  }
  // The node is ignored here because job takes it from the start's result; the model file is kept
  // since it is reported through this call.
  asio::awaitable<void> running(std::shared_ptr<hosting::RunningNode>, const std::string&,
                                hosting::HostedModelFile model_file) override {
    model = std::move(model_file);
    co_return;
  }

  // Filled by the calls above during the hosting start and read by job after it has succeeded. An
  // empty listener means listening was not called, and then job writes no peer.json.
  std::string gateway, profile, listener;
  hosting::HostedModelFile model;
};

// Ends a node the hosting start brought up, as the hosting switch turns hosting off.
asio::awaitable<void> end_node(StopTx& stop, platform::async::JoinHandle<void>& follower,
                               std::shared_ptr<hosting::RunningNode> running) {
  // The stop comes first because the follower ends on it: joining before sending would wait
  // without end when the engine died and no signal came. The running node is stopped last, after
  // the follower that reports on it has finished.
  stop.send(true);
  (void)co_await follower.join();
  co_await hosting::stop_running_node(std::move(running));
}

// What another node's peer.json says.
struct ServedBy {
  std::string addr, peer_id, profile_id;
};

std::expected<ServedBy, std::string> read_served_by(const fs::path& dir) {
  std::ifstream in(dir / kPeerFile, std::ios::binary);
  if (!in) return std::unexpected((dir / kPeerFile).string() + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The error_code overload reports broken JSON instead of throwing, for instance a file read
  // while it is being written.
  boost::system::error_code ec;
  const auto v = boost::json::parse(text, ec);
  ServedBy out{member(v, "addr"), member(v, "peerId"), member(v, "profileId")};
  // A value that is returned has all three strings non-empty. Broken JSON, a missing member and a
  // member of another type are refused alike.
  if (ec || out.addr.empty() || out.peer_id.empty() || out.profile_id.empty())
    return std::unexpected((dir / kPeerFile).string() + ": not a peer description");
  return out;
}

using ReportReceipt = std::function<void(corvane_node::remote::RemoteExecutor&)>;

// A served answer's events as they come; once it is done, its countersigned receipt goes to the
// hub as the chat side sends a turn's, with any other answer's on the executor that finished
// meanwhile.
class ReportingStream final : public corvane_gateway::EventStream {
 public:
  // Shares ownership of the executor that made the stream, so a stream in progress keeps its own
  // even after FollowedPeer has switched to another.
  ReportingStream(corvane_gateway::EventStreamPtr inner,
                  std::shared_ptr<corvane_node::remote::RemoteExecutor> remote,
                  ReportReceipt report)
      : inner_(std::move(inner)), remote_(std::move(remote)), report_(std::move(report)) {}

  // Both ways of taking an event, this one and ready(), pass through seen(), so the end of the
  // answer is noticed whichever of them delivers it.
  asio::awaitable<std::optional<corvane_gateway::ExecutorEvent>> next() override {
    auto event = co_await inner_->next();
    seen(event);
    co_return event;
  }
  std::optional<corvane_gateway::ExecutorEvent> ready() override {
    auto event = inner_->ready();
    if (event) seen(event);
    return event;
  }

 private:
  void seen(const std::optional<corvane_gateway::ExecutorEvent>& event) {
    // Reports at most once per stream, and only on a DoneEvent: an answer that breaks off or is
    // abandoned earlier reports no receipt.
    if (reported_ || !event || !std::holds_alternative<corvane_gateway::DoneEvent>(*event)) return;
    reported_ = true;
    if (report_) report_(*remote_);
  }

  corvane_gateway::EventStreamPtr inner_;
  std::shared_ptr<corvane_node::remote::RemoteExecutor> remote_;
  ReportReceipt report_;
  bool reported_ = false;
};

// The served node's executor, following it: a request that fails reads its peer.json again and,
// when the node came back on another address, is sent there once more. With a relay, the node is
// dialled through its circuit on that relay instead of its listener.
class FollowedPeer final : public corvane_gateway::InferenceExecutor {
 public:
  FollowedPeer(fs::path dir, ServedBy served, std::string relay, std::array<std::uint8_t, 32> seed,
               std::shared_ptr<corvane_node::measure::PeerMetrics> metrics, ReportReceipt report)
      : dir_(std::move(dir)),
        relay_(std::move(relay)),
        seed_(seed),
        metrics_(std::move(metrics)),
        report_(std::move(report)) {
    // Runs in the body because follow uses the relay, seed and metrics members, which must be
    // initialised by then. After this remote_ is not null.
    follow(served);
  }

  asio::awaitable<std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>>
  execute(corvane_gateway::NormalizedRequest request) override {
    // Executor and address are taken as a pair, so the comparison below is with the address this
    // request really went to, even if another request switches the peer meanwhile.
    auto [remote, addr] = current();
    // The first attempt consumes the request, so the copy for a second one has to be made before
    // it.
    auto again = request;
    auto first = co_await remote->execute(std::move(request));
    // A stream that was opened counts as success. What goes wrong later inside the stream is not
    // retried, since part of the answer may have been delivered.
    if (first) co_return reporting(std::move(*first), remote);
    auto now = read_served_by(dir_);
    // An unreadable peer.json or an unchanged address means a repeat would go to the same place,
    // so the first error stands.
    if (!now || path(*now) == addr) co_return first;
    say(fmt::format("served node moved to {}", now->addr));
    // Switches later requests to the new address too. This request is tried there once, and a
    // second failure goes back to the caller as it is.
    auto moved = follow(*now);
    auto second = co_await moved->execute(std::move(again));
    if (second) co_return reporting(std::move(*second), moved);
    co_return second;
  }

 private:
  std::string path(const ServedBy& served) const {
    // With a relay the listener address plays no part: relay R and peer P give
    // R/p2p-circuit/p2p/P. A node that returns on another port under the same peer id then has the
    // same path, so execute does not count it as moved.
    return relay_.empty() ? served.addr
                          : fmt::format("{}/p2p-circuit/p2p/{}", relay_, served.peer_id);
  }
  std::shared_ptr<corvane_node::remote::RemoteExecutor> follow(const ServedBy& served) {
    // The executor is built and given its metrics before the lock is taken; the lock covers just
    // the exchange of the pair. The signing key is made again from the seed for each new executor,
    // which is why the seed is kept.
    auto remote = std::make_shared<corvane_node::remote::RemoteExecutor>(
        corvane_node::remote::RemotePeer{path(served), served.peer_id},
        platform::crypto::Ed25519SigningKey::from_seed(seed_));
    remote->set_metrics(metrics_);
    std::lock_guard lock(mutex_);
    remote_ = remote;
    addr_ = path(served);
    // Returns the executor just made rather than remote_, which another request may have replaced
    // once the lock is gone.
    return remote;
  }
  std::pair<std::shared_ptr<corvane_node::remote::RemoteExecutor>, std::string> current() {
    std::lock_guard lock(mutex_);
    return {remote_, addr_};
  }

  corvane_gateway::EventStreamPtr reporting(
      corvane_gateway::EventStreamPtr stream,
      std::shared_ptr<corvane_node::remote::RemoteExecutor> remote) {
    return std::make_unique<ReportingStream>(std::move(stream), std::move(remote), report_);
  }

  fs::path dir_;
  std::string relay_;
  std::array<std::uint8_t, 32> seed_;
  std::shared_ptr<corvane_node::measure::PeerMetrics> metrics_;
  ReportReceipt report_;
  // Guards remote_ and addr_, which must change together. The members above it are set in the
  // constructor and not changed afterwards.
  std::mutex mutex_;
  std::shared_ptr<corvane_node::remote::RemoteExecutor> remote_;
  std::string addr_;
};

// The lease the requester presents, earned from the hub once the node is registered and then
// again before it lapses.
struct LeaseBox {
  // Held on both sides just for copying or replacing the token: keep_lease writes it, and the
  // gateway's lease function reads it.
  std::mutex mutex;
  std::optional<std::string> token;
};

asio::awaitable<void> keep_lease(std::shared_ptr<corvane_tracker_api::TrackerClient> client,
                                 fs::path data_dir, std::string profile,
                                 std::shared_ptr<LeaseBox> box) {
  // Has no end of its own; served_node aborts the task when it stops.
  for (;;) {
    // The pause for a node that is not registered or has no session yet, so that the first lease
    // is sought soon after both are there.
    auto pause = std::chrono::seconds(1);
    std::ifstream stored(data_dir / "lease.id", std::ios::binary);
    const std::string lease_id((std::istreambuf_iterator<char>(stored)),
                               std::istreambuf_iterator<char>());
    if (!lease_id.empty() && client->session()) {
      auto earned = co_await testbed::hub::steps::earn_lease(*client, lease_id, profile);
      if (earned) {
        {
          std::lock_guard lock(box->mutex);
          // Replaced only on success, so a failed renewal leaves the earlier token in use for the
          // rest of its life.
          box->token = std::move(*earned);
        }
        say("hub: lease earned for " + profile);
        // A lease earned at second 0 is renewed from about second 120, which leaves some 180 of
        // its 300 seconds for retries 5 seconds apart.
        pause = kLeaseRefresh;
      } else {
        say("hub: no lease: " + earned.error());
        pause = std::chrono::seconds(5);
      }
    }
    co_await platform::async::sleep_for(pause);
  }
}

// The doubled braces come out of fmt as single ones, giving a JSON body that can be pasted into a
// shell. The profile id goes in as the model name.
void print_curl(const std::string& gateway, const std::string& profile) {
  fmt::print(
      "  curl -s http://{}/v1/chat/completions -H 'Content-Type: application/json' \\\n"
      "    -d '{{\"model\":\"{}\",\"messages\":[{{\"role\":\"user\",\"content\":\"hello\"}}],"
      "\"max_tokens\":16}}'\n",
      gateway, profile);
}

// A node whose gateway is served by another node over QUIC: it enrolls, registers and earns
// leases like any node, and runs no engine of its own.
asio::awaitable<int> served_node(const Options& options, const fs::path& data_dir,
                                 const std::string& runtime_build,
                                 std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                                 corvane_identity::installation::InstallationIdentity identity,
                                 std::shared_ptr<corvane_tracker_api::TrackerClient> tracker,
                                 std::string relay_addr, StopRx stop_rx) {
  auto served = read_served_by(*options.served_by);
  if (!served) co_return failed("--served-by", served.error());
  // Receipts are posted on tasks of their own that the gateway's stop waits for, a while.
  platform::async::TaskSet receipt_tasks;
  // The queue and its task set are declared outside the block below, because the report function
  // refers to the queue and streams may call it until the gateway has shut down.
  corvane_desktop::chat::ReceiptQueue receipts(receipt_tasks);
  {
    auto report = [&receipts, data_dir, peer = served->peer_id, tracker,
                   telemetry](corvane_node::remote::RemoteExecutor& remote) {
      (void)receipts.submit_waiting(remote, data_dir, peer, tracker, telemetry);
    };
    // An empty relay address is how FollowedPeer is told to dial the listener directly, so the
    // testbed's relay is dropped unless it was asked for.
    if (!options.via_relay) relay_addr.clear();
    auto remote = std::make_shared<FollowedPeer>(
        *options.served_by, *served, relay_addr, identity.seed_bytes(),
        corvane_node::measure::PeerMetrics::with_store(telemetry, data_dir / "state.sqlite"),
        std::move(report));
    auto box = std::make_shared<LeaseBox>();
    // Looks into the box when called, so a renewed lease is picked up without rebuilding the
    // gateway. Until the first one is earned it gives nothing.
    auto lease = [box]() -> std::optional<std::string> {
      std::lock_guard lock(box->mutex);
      return box->token;
    };
    auto profiles = std::make_shared<corvane_gateway::StaticProfiles>(
        std::vector<corvane_gateway::ModelInfo>{{served->profile_id, kServedMaxTokens}});
    // Bound before the background tasks are spawned, so a failure here can return without having
    // to stop them.
    auto gateway = corvane_gateway::http::Gateway::bind(
        platform::async::Runtime::shared().executor(), "127.0.0.1", options.port,
        {std::make_shared<corvane_node::testing::LeasedRemote>(remote, lease), profiles});
    if (!gateway) co_return failed("gateway", gateway.error().to_string());
    gateway->start();
    // The hub task ends on its own stop signal, so the requester's session is not cut short.
    auto [hub_stop, hub_stop_rx] = platform::async::watch(false);
    auto hub =
        hub_presence(tracker, telemetry, runtime_build, data_dir, served->profile_id, hub_stop_rx);
    auto follower = platform::async::spawn(
        follow_presence(hub.view, tracker, data_dir, options.approve, stop_rx));
    auto lease_task =
        platform::async::spawn(keep_lease(tracker, data_dir, served->profile_id, box));
    const auto addr = fmt::format("127.0.0.1:{}", gateway->port());
    say(fmt::format("served by {} at {}", served->peer_id,
                    relay_addr.empty() ? served->addr : "its circuit on " + relay_addr));
    say(fmt::format("gateway: http://{}", addr));
    print_curl(addr, served->profile_id);
    say("serving; SIGINT (Ctrl-C) or SIGTERM stops");
    co_await until_true(stop_rx);
    // The hub task has its own stop and must be told before it is joined, while the follower ends
    // on the run's stop that has just come. keep_lease listens to neither and is aborted.
    hub_stop.send(true);
    (void)co_await hub.task.join();
    (void)co_await follower.join();
    lease_task.abort();
    // The gateway gets up to 5 seconds before the receipts are waited for, because answers that
    // finish in that time can still add receipts to the queue.
    co_await gateway->shutdown(std::chrono::seconds(5));
    // A slow hub may keep receipts waiting; the stop does not wait for all of them.
    (void)co_await platform::async::with_timeout(kReceiptsAtStop, receipt_tasks.join_all());
    // Ends the receipt tasks still unfinished after the wait, so that none is running when the
    // queue and the objects it uses go away.
    co_await receipt_tasks.shutdown();
  }
  // The gateway and the remote executor are gone, and with them the pooled QUIC session: its
  // connection closes politely within the endpoint's linger. Let it before the process ends.
  co_await platform::async::sleep_for(platform::quic::Settings{}.linger + std::chrono::seconds(1));
  co_return 0;
}

asio::awaitable<int> job(const Options& options, std::shared_ptr<asio::signal_set> signals) {
  auto& runtime = platform::async::Runtime::shared();
  say("the tiny models have random weights: their replies are random text by design");
  auto [stop, stop_rx] = platform::async::watch(false);
  // The forwarder holds a plain pointer to `stop`, which is a local of this coroutine; the guard
  // below aborts the task on every way out, the early returns included.
  auto forwarder = platform::async::spawn(forward_signals(signals, &stop));
  struct AbortOnExit {
    platform::async::AbortHandle task;
    ~AbortOnExit() { task.abort(); }
  } forwarder_guard{forwarder.abort_handle()};
  RunDir dir(options.data_dir, "data");
  if (dir.path().empty()) co_return failed("temporary directory", std::strerror(errno));
  std::error_code ec;
  // With --network-only no node will use the directory, so none is created at the path. Otherwise
  // this also makes the "data" leaf that RunDir only named.
  if (!options.network_only) {
    fs::create_directories(dir.path(), ec);
    if (ec) co_return failed(dir.path().string(), ec.message());
  }

  // The engine bundle, checked before anything listens: the catalogue names its build.
  const fs::path engine = options.engine_dir / "llama-server";
  // Captures the path by value since it runs on another thread; checking the bundle is file work
  // that would hold up the event loop.
  auto verify = [engine] {
    return corvane_node::engine::verify_engine_variant(engine, std::nullopt);
  };
  auto pinned = co_await platform::async::blocking(std::move(verify));
  if (!pinned) co_return failed(engine.string(), pinned.error());

  // The network: started here, or joined from the directory of one already running.
  std::unique_ptr<testbed::network::Network> network;
  // Filled on both ways below, read from the joined directory or taken from the network just
  // started, so the node's part further down need not know which it was.
  testbed::network::Settings settings;
  std::optional<RunDir> testbed_dir;
  std::optional<testbed::update_server::UpdateServer> updates;
  if (options.join) {
    auto read = testbed::network::Network::read_settings(*options.join);
    if (!read) co_return failed("join", read.error());
    // SSL_CERT_FILE is what OpenSSL reads for its default trust store. It is set next, before the
    // hub client is made, so that the joined testbed's certificates are accepted.
    settings = std::move(*read);
    ::setenv("SSL_CERT_FILE", settings.ssl_cert_file.c_str(), 1);
    say(fmt::format("joining the testbed in {}", options.join->string()));
  } else {
    testbed_dir.emplace(options.testbed_dir, "testbed");
    if (testbed_dir->path().empty()) co_return failed("temporary directory", std::strerror(errno));
    testbed::network::NetworkOptions n;
    n.dir = testbed_dir->path();
    n.model_seeds = options.model_seeds;
    // The tag and build hash come from the bundle verified above, so the runtime the testbed names
    // is the one the node will run.
    n.runtime_tag = pinned->tag;
    n.runtime_build = pinned->build_hash;
    n.relay_addr = options.relay_addr;
    n.hub_faults = options.hub_faults;
    n.hub_port = options.hub_port;
    n.new_hub_key = options.new_hub_key;
    auto started = testbed::network::Network::start(runtime.executor(), std::move(n));
    if (!started) co_return failed("testbed", started.error());
    network = std::move(*started);
    settings = network->settings();
    say(fmt::format("testbed in {}{}:", testbed_dir->path().string(),
                    testbed_dir->temporary() ? " (removed at exit)" : ""));
    fmt::print("{}", network->describe());
    std::fflush(stdout);
    updates.emplace(runtime.executor());  // no update offered (204)
    say(fmt::format("update server stand-in at {}", updates->endpoint()));
  }
  // The pinned key may end in a newline or spaces, which would make equal keys compare as
  // different, so these are trimmed first. A real mismatch is reported but does not end the run.
  std::string_view hub_key = corvane_tracker_api::pinned_hub_key();
  while (!hub_key.empty() && (hub_key.back() == '\n' || hub_key.back() == ' '))
    hub_key.remove_suffix(1);
  if (hub_key != settings.hub_key_hex) {
    say("this build pins another hub key (CORVANE_HUB_PUBKEY_HEX): the catalogue will be refused");
  }

  // With --join there is no network object, so this leaves the other process's testbed running and
  // just prints the last line.
  auto stop_network = [&] {
    if (network) network->stop();
    say("stopped");
  };
  if (options.network_only) {
    say("network up; SIGINT (Ctrl-C) or SIGTERM stops");
    co_await until_true(stop_rx);
    stop_network();
    co_return 0;
  }
  if (auto free = port_free(options.port); !free) {
    stop_network();
    co_return failed("gateway port in use", free.error());
  }
  // A stop during the start-up ends the run here, cleanly.
  auto interrupted = [&] {
    stop_network();
    return 0;
  };

  // The node's own job: the catalogue, then the model file, then the node.
  auto log = corvane_telemetry::FileSink::open_node_log(dir.path());
  if (!log) co_return failed("log", log.error().to_string());
  auto telemetry = corvane_telemetry::Telemetry::with_sink(std::move(*log));
  // The identity the hosting start and its tasks load, loaded once for them all.
  corvane_desktop::common::IdentityCache identities;
  // Loaded on a blocking thread. The cache is captured by reference and is the one handed to the
  // hosting start later, so the hub client and the node work with the same identity.
  auto load = [&identities, path = dir.path(), telemetry] {
    return identities.get(path, *telemetry);
  };
  auto identity = co_await platform::async::blocking(std::move(load));
  if (!identity) co_return failed("identity", identity.error().to_string());
  auto tracker = corvane_tracker_api::TrackerClient::create(settings.tracker, *identity);
  if (!tracker) co_return failed("hub client", tracker.error().to_string());
  {
    // Takes up the session of an earlier run in the same data directory. A missing or empty file
    // leaves the client without one until an enrollment provides it.
    std::ifstream stored(dir.path() / "session.token", std::ios::binary);
    std::string token((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    if (!token.empty()) (*tracker)->set_session(std::move(token));
  }
  // Branches off before the hosting start, so nothing of the engine's start is done for a node
  // served by another. The network is stopped whatever code comes back.
  if (options.served_by) {
    auto code = co_await served_node(options, dir.path(), pinned->build_hash, telemetry, *identity,
                                     *tracker, settings.relay_addr, stop_rx);
    stop_network();
    co_return code;
  }
  // The node's own job, through the product's hosting start: the catalogue, the model file, the
  // node, its serving listener, relay supervision and the hub task.
  NodeSink sink;
  hosting::StartInputs in;
  in.data_dir = dir.path();
  in.tracker = settings.tracker;
  in.profile_id = options.profile;
  in.model_hub = settings.model_hub;
  // Names the directory above the bundle, not the bundle itself: with /opt/engines/a as the engine
  // directory, llama-server was checked in /opt/engines/a and /opt/engines is passed here.
  in.engines =
      corvane_desktop::catalogue::EngineDirs{options.engine_dir.parent_path(), std::nullopt};
  in.telemetry = telemetry;
  in.identity = &identities;
  in.threads = options.threads;
  in.gateway_port = options.port;
  auto starting = hosting::start_hosting(std::move(in), sink);
  auto started = co_await std::move(starting);
  if (!started) {
    stop_network();
    co_return failed("hosting start", started.error().to_string());
  }
  auto running = std::move(started->node);
  // A reference into the object `running` points to. Moving `running` into end_node hands that
  // object over, so `node` must not be used after that call.
  const auto& node = running->node;
  auto follower = platform::async::spawn(
      follow_presence(running->enrollment, *tracker, dir.path(), options.approve, stop_rx));
  // The hosting start was awaited to its end, so a signal that came during it is acted on here.
  // The node is up by now and is taken down in the usual order before the network.
  if (stop_rx.get()) {
    co_await end_node(stop, follower, std::move(running));
    co_return interrupted();
  }
  say(fmt::format("engine: 127.0.0.1:{} ({})", node.engine_port.value_or(0),
                  node.engine_backend.value_or("")));
  if (sink.model) say("model file: " + sink.model->first.string());
  say(fmt::format("data directory: {}{}", dir.path().string(),
                  dir.temporary() ? " (removed at exit)" : ""));
  say(fmt::format("gateway: http://{}", sink.gateway));
  print_curl(sink.gateway, sink.profile);
  // Without a listener no peer.json is written, as there is no address to give to another node.
  // The members written are the three read_served_by insists on.
  if (!sink.listener.empty()) {
    const boost::json::object peer{
        {"addr", sink.listener},
        {"peerId", corvane_identity::installation::peer_id_for(identity->public_key())},
        {"profileId", sink.profile}};
    auto written =
        testbed::network::write_file(dir.path() / kPeerFile, boost::json::serialize(peer), 0644);
    // Not fatal: the node's own gateway works without the file, which matters just to nodes
    // started with --served-by.
    if (!written) say("peer.json: " + written.error());
    say("peers: " + sink.listener);
  }
  say("serving; SIGINT (Ctrl-C) or SIGTERM stops");

  // Until a stop signal, or until the engine is gone for good: a node that cannot serve says so
  // and ends with a failure.
  bool engine_gone = false;
  // Without a health watch there is no engine state to follow, and the stop signal is the one
  // thing to wait for.
  if (node.engine_health) {
    auto health = *node.engine_health;
    auto waited = co_await unless_stopped(stop_rx, wait_gone(std::move(health)));
    // A value means wait_gone ended first, so the engine is gone; an empty result means the stop
    // came.
    engine_gone = waited.has_value();
  } else {
    co_await until_true(stop_rx);
  }
  if (engine_gone) say("the engine stopped and could not be restarted; stopping");
  // Returns once the gateway has drained and the engine supervisor has killed and collected
  // the engine.
  co_await end_node(stop, follower, std::move(running));
  stop_network();
  // The exit code tells a script the two endings apart: 1 when the engine was lost, 0 when a
  // signal ended the run.
  co_return engine_gone ? 1 : 0;
}

}  // namespace

// The text is itself a fmt format string whose single pair of braces takes the program name; a
// literal brace added to it has to be doubled.
std::string usage(std::string_view program) {
  return fmt::format(
      "usage: {} [--network-only | --join DIR] [flags]\n"
      "  Brings up the testbed on 127.0.0.1 (the hub, model-hub, cloud-provider and\n"
      "  DNS-over-HTTPS stand-ins, a CA and the tiny models under a directory of its own),\n"
      "  prints the settings a node needs, and runs a node on the catalogue's first tiny model\n"
      "  with its gateway on 127.0.0.1:PORT until SIGINT or SIGTERM.\n"
      "  --network-only    the testbed alone, no node\n"
      "  --join DIR        a node only, against the testbed running in DIR\n"
      "  --served-by DIR   a node without an engine whose gateway is served, over QUIC, by the\n"
      "                    node whose data directory DIR is (every node serves its peers)\n"
      "  --via-relay       with --served-by: through that node's circuit on the testbed's relay\n"
      "  --dir DIR         the testbed's directory (default: a temporary one, removed at exit);\n"
      "                    the hub keeps its state there across runs\n"
      "  --port N          the node's gateway port (default 11435; 0 lets the system choose)\n"
      "  --data-dir DIR    the node's data directory (default: a temporary one)\n"
      "  --profile ID      the profile the node hosts (default: the first tiny model)\n"
      "  --approve         approve the node's enrollment as a person would on /verify\n"
      "  --engine-dir DIR  the engine bundle with llama-server (default: this build's)\n"
      "  --threads N       engine threads (default: the engine's choice)\n"
      "  --model-seed N    one tiny model per use (default 1); the first is the node's\n"
      "  --hub-port N      the hub's port (default: any free one)\n"
      "  --relay-addr A    the relay multiaddr heartbeats answer with (default: the testbed's\n"
      "                    own relay on 127.0.0.1)\n"
      "  --new-hub-key     sign with a hub key made for the testbed's directory (kept there)\n"
      "                    instead of the development key this build pins\n"
      "  --hub-fault F     a hub failure mode: delay=MS, status=N, malformed, lease=expired,\n"
      "                    lease=foreign, ticket=expired, ticket=foreign, catalog=bad-signature,\n"
      "                    path=/api/v1/... (limits delay, status and malformed to that path)\n",
      program);
}

// Reads the flags from left to right; a repeated single-value flag keeps its last value. --help
// does not end the reading, so a mistake after it is still reported as an error.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::filesystem::path default_engine_dir) {
  Options o;
  o.engine_dir = std::move(default_engine_dir);
  bool seeded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto flag = args[i];
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      continue;
    }
    if (flag == "--network-only") {
      o.network_only = true;
      continue;
    }
    if (flag == "--approve") {
      o.approve = true;
      continue;
    }
    if (flag == "--new-hub-key") {
      o.new_hub_key = true;
      continue;
    }
    if (flag == "--via-relay") {
      o.via_relay = true;
      continue;
    }
    // Checked before the value is fetched, so a mistyped last flag is called unknown instead of
    // lacking a value. A new flag with a value needs an entry here as well as a branch below.
    static constexpr std::string_view kValueFlags[] = {
        "--port",       "--hub-port", "--data-dir",   "--dir",        "--join",      "--profile",
        "--engine-dir", "--threads",  "--model-seed", "--relay-addr", "--hub-fault", "--served-by"};
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), flag) == std::end(kValueFlags))
      return std::unexpected(fmt::format("unknown flag {}", flag));
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
    // Whatever comes next is taken as the value, even if it looks like a flag: "--dir --approve"
    // names a directory called "--approve".
    const auto value = args[++i];
    if (flag == "--port" || flag == "--hub-port") {
      // Parsing as uint16_t does the range check: 65535 passes, 65536 is refused, and 0 is
      // allowed.
      auto port = number<std::uint16_t>(value);
      if (!port) return std::unexpected(fmt::format("{}: not a port: {}", flag, value));
      (flag == "--port" ? o.port : o.hub_port) = *port;
    } else if (flag == "--data-dir") {
      o.data_dir = fs::path(value);
    } else if (flag == "--dir") {
      o.testbed_dir = fs::path(value);
    } else if (flag == "--join") {
      o.join = fs::path(value);
    } else if (flag == "--served-by") {
      o.served_by = fs::path(value);
    } else if (flag == "--profile") {
      o.profile = std::string(value);
    } else if (flag == "--engine-dir") {
      o.engine_dir = fs::path(value);
    } else if (flag == "--threads") {
      auto threads = number<std::uint32_t>(value);
      // Zero is refused because leaving the flag out is how the engine's own choice is asked for.
      if (!threads || *threads == 0) return std::unexpected(fmt::format("--threads: {}", value));
      o.threads = *threads;
    } else if (flag == "--model-seed") {
      auto seed = number<std::uint64_t>(value);
      if (!seed) return std::unexpected(fmt::format("--model-seed: {}", value));
      // The first use discards the default list and later ones append, so "--model-seed 5
      // --model-seed 6" gives 5 and 6 in that order, without the default seed. The order matters,
      // as the first is the node's model.
      if (!seeded) o.model_seeds.clear();
      seeded = true;
      o.model_seeds.push_back(*seed);
    } else if (flag == "--relay-addr") {
      // A rough check of the shape: it must begin with '/' and hold no space. The parts of the
      // address are not examined.
      if (value.empty() || value.front() != '/' || value.find(' ') != std::string_view::npos)
        return std::unexpected(fmt::format("--relay-addr: not a multiaddr: {}", value));
      o.relay_addr = std::string(value);
    } else if (flag == "--hub-fault") {
      // Repeated uses are applied to the same faults object, so a failure and the path it is
      // limited to can be given as two flags.
      if (auto applied = o.hub_faults.apply_flag(value); !applied)
        return std::unexpected(applied.error());
    } else {
      return std::unexpected(fmt::format("unknown flag {}", flag));
    }
  }
  // Combinations are judged after the loop, so the order in which the flags were given makes no
  // difference.
  if (o.network_only && o.join)
    return std::unexpected(std::string("--network-only and --join exclude each other"));
  if (o.via_relay && !o.served_by)
    return std::unexpected(std::string("--via-relay goes with --served-by"));
  return o;
}

int run(const Options& options) {
  auto& runtime = platform::async::Runtime::shared();
  // Taken over before anything starts, so a signal during the start stops the run after it.
  auto signals = std::make_shared<asio::signal_set>(runtime.executor(), SIGINT, SIGTERM);
  // Blocks the calling thread until job has ended, its teardown included. The signal set is shared
  // with the forwarder, so it stays alive while a wait on it is pending.
  auto result = platform::async::block_on(job(options, signals));
  // Ends a wait that is still open when job returned without a signal, for example after a failed
  // start.
  signals->cancel();
  // An error here means job produced no exit code of its own; it is reported and becomes 1 like
  // the other failures.
  if (!result) return failed("run", result.error().to_string());
  return *result;
}

}  // namespace testbed::launcher
