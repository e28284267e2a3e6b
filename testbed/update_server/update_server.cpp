/*
 * Serves an update manifest and a package over HTTP, with modes that imitate a server that
 * misbehaves. The constructor and set_options store the options and sign the package; each request
 * then goes to Data::handle, which works on its own copy of both. A client fetches the manifest
 * from endpoint, reads the package URL out of it and downloads from there. Data is shared between
 * the UpdateServer and the request handler, and its mutex guards the options, the signature and
 * the list of seen targets.
 */
#include "testbed/update_server/update_server.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <mutex>

#include "testbed/raw_http/raw_server.hpp"

namespace testbed::update_server {

namespace asio = boost::asio;
namespace json = boost::json;
using raw_http::RawRequest;
using raw_http::Writer;

constexpr std::string_view kManifestPath = "/downloads/latest.json";
constexpr std::string_view kPackagePath = "/packages/corvane-desktop";

namespace {
// Shared with the connections, which may still be winding down after the server is gone.
struct Data {
  // Made once per server, so the public key stays the same when set_options signs again.
  Signer signer = Signer::generate();
  mutable std::mutex mutex;
  UpdateOptions options;
  std::string signature;
  std::vector<std::string> seen;
  std::string base;

  // Signs the package (or, for a bad signature, the package with its last byte changed).
  void sign_locked() {
    // The caller holds the mutex, or is the constructor before anyone else has the data. Working
    // on a copy leaves the served package unchanged.
    auto signed_bytes = options.package;
    if (options.mode == Mode::BadSignature) {
      // An empty package gets one byte so there is something to alter; XOR with a nonzero value
      // always changes it.
      if (signed_bytes.empty()) signed_bytes.push_back(0);
      signed_bytes.back() ^= 0x5a;
    }
    signature = signer.sign(signed_bytes, "timestamp:0\tfile:corvane-desktop", options.prehashed);
  }

  asio::awaitable<void> handle(RawRequest req, Writer& w) {
    UpdateOptions o;
    std::string sig;
    {
      // Copies are taken so the lock is not held across a co_await, and a reply under way keeps
      // its options when set_options runs.
      std::lock_guard lock(mutex);
      // Recorded before routing, with the query, so requests answered with 404 are listed too.
      seen.push_back(req.target);
      o = options;
      sig = signature;
    }
    const auto path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (req.method != "GET" || (path != kManifestPath && path != kPackagePath)) {
      co_await w.write(raw_http::reply_head(404, "text/plain", 0));
      co_return;
    }
    if (path == kManifestPath) {
      if (o.mode == Mode::NoUpdate) {
        co_await w.write(raw_http::reply_head(204, "text/plain", std::nullopt));
        co_return;
      }
      json::object entry{{"url", base + std::string(kPackagePath)}};
      if (o.with_signature) entry["signature"] = sig;
      json::object manifest{{"version", o.version},
                            {"notes", "test release"},
                            {"pub_date", "2026-01-01T00:00:00Z"}};
      // Two manifest layouts: the entry nested under its target name, or its url and signature
      // placed directly at the top level.
      if (o.platforms) {
        manifest["platforms"] = json::object{{o.target, entry}};
      } else {
        for (const auto& member : entry) manifest[member.key()] = member.value();
      }
      const auto body = json::serialize(manifest);
      co_await w.write(raw_http::reply_head(o.manifest_status, "application/json", body.size()) + body);
      co_return;
    }
    // The package, piece by piece.
    std::uint64_t total = o.package.size();
    // total is the size announced, send the bytes delivered. A truncated package of 11 bytes
    // announces 11 and sends 5; an oversized one raises both and never goes below the real size.
    std::uint64_t send = total;
    if (o.mode == Mode::Truncated) send = total / 2;
    if (o.mode == Mode::Oversized) total = send = std::max<std::uint64_t>(o.oversize, total);
    const auto head = raw_http::reply_head(200, "application/octet-stream",
                                           o.announce_size ? std::optional(total) : std::nullopt);
    if (!co_await w.write(head)) co_return;
    std::string piece;
    for (std::uint64_t at = 0; at < send;) {
      const auto n = std::min<std::uint64_t>(o.piece, send - at);
      // The package's bytes, then zeros past its end (an oversized stream).
      piece.assign(n, '\0');
      // With 10 package bytes, 12 to send and pieces of 8, the second piece has n = 4 and takes
      // the last 2 bytes, leaving 2 zeros.
      if (at < o.package.size()) {
        const auto have = std::min<std::uint64_t>(n, o.package.size() - at);
        std::copy_n(o.package.begin() + static_cast<std::ptrdiff_t>(at), have, piece.begin());
      }
      if (!co_await w.write(piece)) co_return;
      at += n;
      if (o.pace.count() > 0 && at < send) co_await w.sleep(o.pace);
    }
    if (o.mode == Mode::Truncated) w.abort();
  }
};
}  // namespace

struct UpdateServer::Impl {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::unique_ptr<raw_http::RawServer> server;
};

UpdateServer::UpdateServer(asio::any_io_executor executor, UpdateOptions options, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
  auto data = impl_->data;
  data->options = std::move(options);
  // Signed before the server is created, because handle can run from then on. The lambda holds its
  // own reference to the data.
  data->sign_locked();
  impl_->server = std::make_unique<raw_http::RawServer>(
      executor, port, [data](RawRequest req, Writer& w) { return data->handle(std::move(req), w); });
  data->base = impl_->server->base_url();
}

UpdateServer::~UpdateServer() { stop(); }

std::string UpdateServer::base_url() const { return impl_->data->base; }
std::string UpdateServer::endpoint() const {
  // The doubled braces are sent as they stand, for the client to fill in; handle ignores the
  // query.
  return impl_->data->base + std::string(kManifestPath) +
         "?target={{target}}&arch={{arch}}&current_version={{current_version}}";
}
std::string UpdateServer::public_key() const { return impl_->data->signer.public_key_base64(); }

void UpdateServer::set_options(UpdateOptions options) {
  std::lock_guard lock(impl_->data->mutex);
  impl_->data->options = std::move(options);
  // Signing under the same lock keeps a manifest from pairing new options with the old signature.
  impl_->data->sign_locked();
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lock(impl_->data->mutex);
  return impl_->data->seen;
}

void UpdateServer::stop() {
  if (impl_->server) impl_->server->stop();
}

}  // namespace testbed::update_server
