#include "testbed/model_hub/model_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "testbed/raw_http/raw_server.hpp"

namespace testbed::model_hub {

namespace asio = boost::asio;
using raw_http::RawRequest;
using raw_http::Writer;

namespace {
// Shared with the connections, which may still be winding down after the hub is gone.
struct Files {
  std::vector<HubFile> files;
  std::atomic<std::size_t> requests{0};

  asio::awaitable<void> handle(RawRequest req, Writer& w) {
    if (req.method != "GET" && req.method != "HEAD") {
      const std::string reply = raw_http::reply_head(405, "", 0);
      co_await w.write(reply);
      co_return;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      const auto resolve = fmt::format("/{}/resolve/{}/{}", f.repo, f.revision, f.path);
      const auto cdn = fmt::format("/cdn/{}", i);
      if (req.target == resolve) {
        ++requests;
        if (f.redirect) {
          std::vector<std::pair<std::string, std::string>> location;
          location.emplace_back("Location", cdn);
          const std::string head = raw_http::reply_head(302, "", 0, location);
          co_await w.write(head);
          co_return;
        }
        const bool head_only = req.method == "HEAD";
        co_await send(f, w, head_only);
        co_return;
      }
      if (req.target == cdn && f.redirect) {
        const bool head_only = req.method == "HEAD";
        co_await send(f, w, head_only);
        co_return;
      }
    }
    const std::string body = "Entry not found";
    const std::string reply = raw_http::reply_head(404, "text/plain", body.size()) + body;
    co_await w.write(reply);
  }

  static asio::awaitable<void> send(const HubFile& f, Writer& w, bool head_only) {
    if (f.status) {
      const std::string reply =
          raw_http::reply_head(*f.status, "text/plain", f.error_body.size()) + f.error_body;
      co_await w.write(reply);
      co_return;
    }
    const std::optional<std::uint64_t> length =
        f.send_length ? std::optional<std::uint64_t>(f.bytes.size()) : std::nullopt;
    const std::string head = raw_http::reply_head(200, "application/octet-stream", length);
    if (!co_await w.write(head)) co_return;
    if (head_only) co_return;
    std::size_t sent = 0;
    const std::size_t piece = f.piece == 0 ? f.bytes.size() : f.piece;
    while (sent < f.bytes.size()) {
      std::size_t n = std::min(piece, f.bytes.size() - sent);
      if (f.fail_after) n = std::min(n, *f.fail_after - std::min(*f.fail_after, sent));
      if (f.stall_after) n = std::min(n, *f.stall_after - std::min(*f.stall_after, sent));
      if (n == 0) break;
      const std::string_view bytes(reinterpret_cast<const char*>(f.bytes.data()) + sent, n);
      if (!co_await w.write(bytes)) co_return;
      sent += n;
      if (f.pace.count() > 0 && sent < f.bytes.size()) co_await w.sleep(f.pace);
    }
    if (f.stall_after && sent >= *f.stall_after && sent < f.bytes.size()) {
      co_await w.stall();
      co_return;
    }
    if (f.fail_after && sent < f.bytes.size()) w.abort();
  }
};
}  // namespace

struct ModelHub::Impl {
  std::shared_ptr<Files> data = std::make_shared<Files>();
  std::unique_ptr<raw_http::RawServer> server;
};

ModelHub::ModelHub(asio::any_io_executor executor, std::vector<HubFile> files, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->data->files = std::move(files);
  impl_->server = std::make_unique<raw_http::RawServer>(
      executor, port, [data = impl_->data](RawRequest req, Writer& w) -> asio::awaitable<void> {
        auto keep = data;
        auto task = keep->handle(std::move(req), w);
        co_await std::move(task);
      });
}

ModelHub::~ModelHub() {
  stop();
}

std::string ModelHub::base_url() const {
  return impl_->server->base_url();
}
std::uint16_t ModelHub::port() const {
  return impl_->server->port();
}
std::size_t ModelHub::requests() const {
  return impl_->data->requests.load();
}
void ModelHub::stop() {
  impl_->server->stop();
}

}  // namespace testbed::model_hub
