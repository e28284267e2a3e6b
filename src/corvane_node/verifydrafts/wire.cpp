/*
 * Carries JSON values as frames over one peer session and turns peer id texts back into Ed25519
 * keys. A dial derives the expected peer id from the server key, opens the session and wraps it in
 * a wire; from then on sends serialize and write, receives read and parse, and transport errors
 * are folded into three kinds. The wire owns its session through an optional that is emptied on
 * every move and on release, so one owner closes it. Closes started on a worker thread run in a
 * task set shared by the whole process.
 */
#include "corvane_node/verifydrafts/wire.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/serializer.hpp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "corvane_node/verifydrafts/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/codec/base58.hpp"

namespace corvane_node::verifydrafts {

namespace {

using corvane_transport::libp2p_backend::Libp2pTransport;
using namespace std::chrono_literals;

// These six bytes stand before the 32 key bytes, which gives the 38 bytes of a whole decoded id (6
// + 32). Changing the prefix length means changing kPeerIdBytes too.
constexpr std::uint8_t kPeerIdPrefix[6] = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
constexpr std::size_t kPeerIdBytes = 38;
constexpr std::size_t kSendBufferStart = 128;

// Takes the session by value so that the coroutine's frame owns it. A reference would dangle,
// since the wire that started the close is gone before it finishes.
awaitable<void> close_in_background(Libp2pSession session) {
  co_await session.close_graceful(1s);
}

// The graceful closes of dropped wires, each over within its one-second wait; whatever is
// still closing when the process ends is aborted then.
platform::async::TaskSet& closing_wires() {
  // Built on first use, with the thread-safe initialization of a local static, so wires dropped on
  // several threads share one set.
  static platform::async::TaskSet closing;
  return closing;
}

std::expected<std::vector<std::uint8_t>, std::string> compact_bytes(const boost::json::value& v) {
  std::vector<std::uint8_t> out;
  out.reserve(kSendBufferStart);
  try {
    boost::json::serializer sr;
    sr.reset(&v);
    char chunk[4096];
    // The serializer hands out at most 4096 bytes a turn, so a 10,000-byte value needs at least
    // three reads. It keeps a pointer to the value, which must stay unchanged until the loop ends.
    while (!sr.done()) {
      auto piece = sr.read(chunk, sizeof chunk);
      out.insert(out.end(), piece.begin(), piece.end());
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace

WireError wire_error_of(TransportError error) {
  switch (error.kind()) {
    case TransportError::Kind::Timeout:
      return WireError::make<WireError::Kind::Timeout>();
    case TransportError::Kind::SessionClosed:
      return WireError::make<WireError::Kind::Closed>();
    // Every remaining transport kind lands here and keeps only its display text; callers can no
    // longer branch on the original kind.
    default:
      return WireError::make<WireError::Kind::Transport>(error.to_string());
  }
}

QuicVerifyWire QuicVerifyWire::over_session(Libp2pSession session) {
  // Copied before the session is moved. Reading it inside the constructor call could happen after
  // the move, as argument order is unspecified.
  std::string remote = session.remote();
  return QuicVerifyWire(std::move(session), std::move(remote));
}

QuicVerifyWire::QuicVerifyWire(QuicVerifyWire&& other) noexcept
    : session_(std::move(other.session_)), remote_peer_id_(std::move(other.remote_peer_id_)) {
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset the other
  // wire's destructor would try to close a session it no longer owns.
  other.session_.reset();
}

QuicVerifyWire& QuicVerifyWire::operator=(QuicVerifyWire&& other) noexcept {
  if (this != &other) {
    // The old session must start its close before it is overwritten. The self-assignment check
    // above matters for the same reason: release would otherwise drop the very session being
    // assigned.
    release();
    session_ = std::move(other.session_);
    other.session_.reset();
    remote_peer_id_ = std::move(other.remote_peer_id_);
  }
  return *this;
}

QuicVerifyWire::~QuicVerifyWire() { release(); }

void QuicVerifyWire::release() {
  if (!session_) return;
  // Moved into a local so that the wire is empty before anything else happens. Off a worker thread
  // this local is simply destroyed on return.
  auto session = std::move(*session_);
  session_.reset();
  // On the run time the peer gets a graceful end of stream without the dropper waiting for
  // it; elsewhere there is no one to run the close, so the session simply goes.
  if (platform::async::Runtime::on_worker_thread()) {
    closing_wires().spawn(texts::kTaskWireClose, close_in_background(std::move(session)));
  }
}

// Sending or receiving on a moved-from wire ends the process here, while authenticated() just
// answers false.
Libp2pSession& QuicVerifyWire::session() {
  if (!session_) {
    std::fputs(texts::kSessionPresent.data(), stderr);
    std::abort();
  }
  return *session_;
}

bool QuicVerifyWire::authenticated() const { return session_ && session_->authenticated(); }

awaitable<std::expected<void, WireError>> QuicVerifyWire::send_json(const boost::json::value& value,
                                                                    Duration timeout) {
  // Encoding comes first, so a failure leaves the stream untouched. The buffer lives in the
  // coroutine frame and outlasts the suspended write.
  auto bytes = compact_bytes(value);
  if (!bytes) {
    co_return std::unexpected(
        wire_error_of(corvane_transport::error::invalid_data(texts::kFrameEncode, bytes.error())));
  }
  auto sent = co_await session().write_framed(*bytes, timeout);
  if (!sent) co_return std::unexpected(wire_error_of(std::move(sent.error())));
  co_return std::expected<void, WireError>{};
}

awaitable<std::expected<boost::json::value, WireError>> QuicVerifyWire::recv_json(Duration timeout) {
  auto v = co_await session().recv_json(timeout);
  if (!v) co_return std::unexpected(wire_error_of(std::move(v.error())));
  co_return std::move(*v);
}

awaitable<std::expected<QuicVerifyWire, TransportError>> dial_quic(
    const corvane_identity::installation::InstallationIdentity& identity,
    std::string_view address, const platform::crypto::Ed25519PublicKey& server_key,
    Duration timeout) {
  auto transport =
      Libp2pTransport::create(platform::crypto::Ed25519SigningKey::from_seed(identity.seed_bytes()));
  if (!transport) co_return std::unexpected(transport.error());
  // The id derived from the key is what the dial has to match. It is decoded only as a check,
  // before any connection is tried; the decoded bytes are not used.
  std::string expected = corvane_identity::installation::peer_id_for(server_key);
  auto decoded = platform::codec::base58_decode(expected);
  if (!decoded) {
    using corvane_transport::error::IoError;
    using corvane_transport::error::TransportError;
    co_return std::unexpected(
        TransportError::make<TransportError::Kind::Io>(IoError::make<IoError::Kind::InvalidData>(
            fmt::format(texts::kExpectedKeyNoPeerId, decoded.error().to_string()))));
  }
  auto session = co_await transport->dial(address, expected, timeout);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return QuicVerifyWire::over_session(std::move(*session));
}

std::expected<platform::crypto::Ed25519VerifyingKey, PeerKeyError> verifying_key_from_peer_id(
    std::string_view peer_id) {
  auto bytes = platform::codec::base58_decode(peer_id);
  if (!bytes)
    return std::unexpected(
        PeerKeyError::make<PeerKeyError::Kind::NotBase58>(bytes.error().to_string()));
  // The length test must come first: std::equal reads six bytes from the start and would run past
  // the end of a shorter id.
  if (bytes->size() != kPeerIdBytes ||
      !std::equal(std::begin(kPeerIdPrefix), std::end(kPeerIdPrefix), bytes->begin())) {
    return std::unexpected(PeerKeyError::make<PeerKeyError::Kind::NotEd25519>());
  }
  std::span<const std::uint8_t> key_bytes(bytes->data() + sizeof kPeerIdPrefix, 32);
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(key_bytes);
  if (!key)
    return std::unexpected(PeerKeyError::make<PeerKeyError::Kind::BadKey>(key.error().to_string()));
  // Deriving the id again and comparing text catches any spelling that decodes to a usable key but
  // is not the one peer_id_for writes.
  if (corvane_identity::installation::peer_id_for(key->bytes()) != peer_id) {
    return std::unexpected(PeerKeyError::make<PeerKeyError::Kind::NoRoundTrip>());
  }
  return std::move(*key);
}

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time, so it becomes 0. Later times are
  // truncated: 1500.999 ms gives 1500.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_ms_now() { return unix_ms_of(std::chrono::system_clock::now()); }

}  // namespace corvane_node::verifydrafts
