// Two real nodes for the serving tests and bench: a hosting node that serves its engine's
// executor behind a QUIC listener, and a requesting peer that speaks the serving frames over our
// own transport. Test-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_node::testing {

namespace serving_peers {

namespace msg = corvane_transport::message;
using boost::asio::awaitable;
using corvane_transport::error::TransportError;
using corvane_transport::libp2p_backend::Libp2pSession;
using corvane_transport::libp2p_backend::Libp2pTransport;

// A seed of 32 equal bytes, so the same fill gives the same key in every run. Peers that must
// count as different nodes need different fills.
inline std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return seed;
}

// A peer with its own installation key and transport.
struct Peer {
  // Both the identity and the signing key come from the same seed, so they stand for one
  // installation. The members after `key` are built from it, so `key` must stay declared before
  // them. A transport that cannot be created throws here, through value().
  explicit Peer(std::uint8_t fill)
      : identity(corvane_identity::installation::InstallationIdentity::from_seed(seed_of(fill))),
        key(platform::crypto::Ed25519SigningKey::from_seed(seed_of(fill))),
        peer_id(corvane_identity::installation::peer_id_for(key.public_key())),
        installation_id(corvane_identity::installation::installation_id_for(key.public_key())),
        transport(Libp2pTransport::create(key).value()) {}

  corvane_identity::installation::InstallationIdentity identity;
  platform::crypto::Ed25519SigningKey key;
  std::string peer_id;
  std::string installation_id;
  Libp2pTransport transport;
};

// A lease for `peer` and `profile` that the development hub signed, valid for five minutes.
inline std::string lease_for(
    const Peer& peer, const std::string& profile,
    const std::function<void(corvane_eligibility::lease::EligibilityLease&)>& change = {}) {
  // Built once, on the first call, and shared by all later leases.
  static const corvane_eligibility::testsupport::TestHub hub;
  auto l = corvane_eligibility::testsupport::TestHub::sample_lease(
      platform::codec::format_rfc3339_seconds(std::chrono::system_clock::now()));
  // The sample lease is bound to this peer and profile before signing; a lease for one peer does
  // not name another.
  l.peer_id = peer.peer_id;
  l.installation_id = peer.installation_id;
  l.model_profile_id = profile;
  // `change` runs after the defaults are set and before signing, so a test can bend any field,
  // such as the profile, and still get a lease with a proper signature over the changed content.
  if (change) change(l);
  return hub.issue_lease(l);
}

// Builds a streaming request with a single user message. The token is passed through unchecked, so
// a test can put in a bad lease. The deadline is 60 seconds, shorter than the 120 that collect()
// waits by default, so a host has time to report a missed deadline before the reader gives up.
inline msg::InferenceRequest request(std::string id, std::string profile, std::string token,
                                     std::string content = "hello", std::uint32_t max_tokens = 16) {
  msg::InferenceRequest r;
  r.request_id = std::move(id);
  r.profile_id = std::move(profile);
  r.capability_token = std::move(token);
  r.messages = {{"user", std::move(content)}};
  r.sampling = {0.0, 1.0, 1, std::nullopt};
  r.max_tokens = max_tokens;
  r.deadline_ms = 60000;
  r.stream = true;
  return r;
}

// What a requester read for one request.
struct Outcome {
  // After collect(), exactly one of `completed`, `error` and `recv_error` is set, and it tells how
  // the reading ended. The other fields hold whatever came before that.
  std::optional<msg::Accepted> accepted;
  std::vector<msg::TokenDelta> deltas;
  std::optional<msg::Usage> usage;
  std::optional<msg::Completed> completed;
  std::optional<msg::StreamError> error;
  std::optional<TransportError> recv_error;
  // One entry per delta, at the same index, taken when the frame was read here and not when the
  // host sent it.
  std::vector<std::chrono::steady_clock::time_point> token_times;

  std::string text() const {
    std::string out;
    for (const auto& d : deltas) out += d.delta;
    return out;
  }
};

// Reads frames until `completed`, a `stream_error` or a receive failure.
inline awaitable<Outcome> collect(Libp2pSession& session,
                                  std::chrono::nanoseconds wait = std::chrono::seconds(120)) {
  // `wait` applies to each frame anew, not to the whole answer, so a slow but steady stream can
  // run far longer than it. Frames are not matched by request id: two requests answered at once on
  // one session would end up mixed in one outcome.
  Outcome out;
  for (;;) {
    auto m = co_await session.recv(wait);
    if (!m) {
      out.recv_error = m.error();
      co_return out;
    }
    if (auto* a = std::get_if<msg::Accepted>(&m->body)) {
      out.accepted = *a;
    } else if (auto* d = std::get_if<msg::TokenDelta>(&m->body)) {
      out.deltas.push_back(*d);
      out.token_times.push_back(std::chrono::steady_clock::now());
    } else if (auto* u = std::get_if<msg::Usage>(&m->body)) {
      out.usage = *u;
    } else if (auto* c = std::get_if<msg::Completed>(&m->body)) {
      out.completed = std::move(*c);
      co_return out;
    } else if (auto* e = std::get_if<msg::StreamError>(&m->body)) {
      out.error = std::move(*e);
      co_return out;
    }
  }
}

// Sends one request and reads its answer to the end. A failed send is reported in `recv_error` as
// well, so callers check one field for transport trouble.
inline awaitable<Outcome> ask(Libp2pSession& session, msg::InferenceRequest r) {
  msg::WireMessage m{std::move(r)};
  if (auto sent = co_await session.send(m, std::chrono::seconds(30)); !sent) {
    Outcome out;
    out.recv_error = sent.error();
    co_return out;
  }
  co_return co_await collect(session);
}

// A hosting node's serving loop over a loopback listener.
struct Host {
  Host(std::uint8_t fill, std::string profile,
       std::shared_ptr<corvane_gateway::InferenceExecutor> executor)
      : peer(fill), profile_id(std::move(profile)) {
    // Telemetry goes to memory, where logged() and count_logged() can search it.
    auto [t, s] = corvane_telemetry::Telemetry::memory();
    telemetry = t;
    sink = s;
    // The stop signal starts out false; sending true through `stop_tx` asks the serving loop to
    // end.
    auto [tx, rx] = platform::async::watch(false);
    stop_tx.emplace(std::move(tx));
    stop_rx.emplace(std::move(rx));
    // The lease policy takes its key from a new TestHub, while lease_for() signs with its own. The
    // two fit together only as long as every TestHub has the same key.
    context.emplace(serving::ServingContext{
        profile_id, peer.identity, std::move(executor), telemetry,
        serving::LeasePolicy::from_hex(corvane_eligibility::testsupport::TestHub().public_key_hex())
            .value()});
  }

  // Binds the listener and starts `serve_sessions_relayed` over it and `slot`.
  awaitable<bool> start(serving::RelaySlot slot = serving::RelaySlot::empty()) {
    // Port 0 lets the system pick a free port, so hosts running side by side do not collide.
    auto listener = co_await peer.transport.listen_with("127.0.0.1:0", false);
    if (!listener) co_return false;
    // The address has to be read before the listener is moved into the loop.
    listen_addr = listener->listen_addr();
    // Moves out the context and the stop receiver, so a host can be started successfully only
    // once. When the listener fails to bind, nothing has been moved and no loop exists.
    loop = platform::async::spawn(serving::serve_sessions_relayed(
        std::move(*context), std::move(*listener), std::move(slot), std::move(*stop_rx)));
    co_return true;
  }

  // Needs a start() that returned true, since `listen_addr` is empty until then. `from` must stay
  // alive until the returned awaitable has finished.
  awaitable<std::expected<Libp2pSession, TransportError>> dial(Peer& from) {
    return from.transport.dial(listen_addr, peer.peer_id, std::chrono::seconds(20));
  }

  bool logged(std::string_view needle) const {
    for (const auto& line : sink->lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that holds the needle twice adds one.
  std::size_t count_logged(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : sink->lines())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

  Peer peer;
  std::string profile_id;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> sink;
  // Whoever owns the host sends true here and then joins `loop` before destroying it, as
  // ServingSuite::TearDown does.
  std::optional<platform::async::WatchSender<bool>> stop_tx;
  std::optional<platform::async::WatchReceiver<bool>> stop_rx;
  std::optional<serving::ServingContext> context;
  std::string listen_addr;
  platform::async::JoinHandle<void> loop;
};

}  // namespace serving_peers
}  // namespace corvane_node::testing
