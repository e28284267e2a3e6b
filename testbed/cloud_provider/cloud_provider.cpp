/*
 * Plays a chat completion service on a raw HTTP server, with replies that can be broken on
 * purpose. A request is recorded and answered from a snapshot of the current options: a refusal, a
 * fixed raw body, timed raw pieces, an endless stream, or a regular series of server-sent events.
 * Connections and the owning object share one mutex-guarded Data, so a test can change options and
 * read the records while replies are running.
 */
#include "testbed/cloud_provider/cloud_provider.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <mutex>

#include "testbed/raw_http/raw_server.hpp"

namespace testbed::cloud_provider {

namespace asio = boost::asio;
namespace json = boost::json;
using raw_http::RawRequest;
using raw_http::Writer;

namespace {
// Shared with the connections, which may still be winding down after the provider is gone.
struct Data {
  // Guards options, seen and cut, which the test's thread and the connections both use.
  mutable std::mutex mutex;
  ProviderOptions options;
  std::vector<SeenRequest> seen;
  std::size_t cut = 0;

  void count_cut() {
    std::lock_guard lock(mutex);
    ++cut;
  }

  // Empty content leaves "delta" an empty object. "finish_reason" is written in either case, as
  // null until a reason is given.
  static std::string chunk_json(std::string_view content, std::optional<std::string> finish) {
    json::object delta;
    if (!content.empty()) delta["content"] = content;
    json::object choice{{"index", 0}, {"delta", delta}};
    choice["finish_reason"] = finish ? json::value(*finish) : json::value(nullptr);
    json::object o{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"model", "m"}};
    o["choices"] = json::array{choice};
    return json::serialize(o);
  }

  // The modes are tried in a fixed order, and the first that applies wins: refusal, raw_body,
  // raw_pieces, endless, events.
  asio::awaitable<void> handle(RawRequest req, Writer& w) {
    ProviderOptions o;
    {
      // The lock ends before the first co_await, so no suspended reply holds it. The copy also
      // means that set_options affects later requests, not a reply in progress.
      std::lock_guard lock(mutex);
      o = options;
      SeenRequest s{req.target, {}, {}, req.body};
      if (auto a = req.header("authorization")) s.authorization = std::string(*a);
      if (auto c = req.header("content-type")) s.content_type = std::string(*c);
      seen.push_back(std::move(s));
    }
    // Only the end of the target is compared, so any prefix is accepted. A wrong path or method
    // gets 404 whatever status is set.
    const bool path_ok = req.target.ends_with("/chat/completions") && req.method == "POST";
    if (!path_ok || o.status != 200) {
      const std::uint16_t status = path_ok ? o.status : 404;
      const std::string body = R"({"error":{"message":"refused"}})";
      const std::string reply =
          raw_http::reply_head(status, "application/json", body.size()) + body;
      co_await w.write(reply);
      co_return;
    }
    const std::string head = raw_http::reply_head(200, "text/event-stream", std::nullopt);
    if (!co_await w.write(head)) co_return;
    if (o.raw_body) {
      co_await w.write(*o.raw_body);
      co_return;
    }
    if (!o.raw_pieces.empty()) {
      for (std::size_t i = 0; i < o.raw_pieces.size(); ++i) {
        if (i > 0) co_await w.sleep(o.piece_gap);
        const bool written = co_await w.write(o.raw_pieces[i]);
        // A failed write is how the server learns that the client has gone.
        if (!written) {
          count_cut();
          co_return;
        }
      }
      co_return;
    }
    if (o.endless) {
      const std::string line = "data: " + chunk_json("tok", std::nullopt) + "\n\n";
      // Only a failed write leaves this loop, so each normal exit counts as a cut reply.
      for (;;) {
        const bool written = co_await w.write(line);
        if (!written) break;
        co_await w.sleep(o.piece_gap);
      }
      count_cut();
      co_return;
    }
    const std::string eol = o.crlf ? "\r\n" : "\n";
    std::vector<std::string> events;
    // The last token's event carries the finish reason: with the defaults "Hel" goes out with null
    // and "lo" with "stop".
    for (std::size_t i = 0; i < o.tokens.size(); ++i) {
      const bool last = i + 1 == o.tokens.size();
      events.push_back(
          chunk_json(o.tokens[i], last ? std::optional(o.finish_reason) : std::nullopt));
    }
    // Without tokens the finish reason still needs an event to travel in.
    if (o.tokens.empty()) events.push_back(chunk_json("", o.finish_reason));
    if (o.usage) {
      // Each token string counts as one token: the defaults give 7 + 2 = 9 in total.
      json::object u{{"prompt_tokens", o.prompt_tokens},
                     {"completion_tokens", o.tokens.size()},
                     {"total_tokens", o.prompt_tokens + o.tokens.size()}};
      json::object obj{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}};
      obj["choices"] = json::array{};
      obj["usage"] = u;
      events.push_back(json::serialize(obj));
    }
    if (o.send_done) events.emplace_back("[DONE]");
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Counts the usage and [DONE] events too. The defaults make four events, so 0 stalls right
      // after the head, 3 holds back [DONE], and 4 or more does not stall.
      if (o.stall_after && i == *o.stall_after) {
        co_await w.stall();
        co_return;
      }
      // The second line end makes the blank line that closes an event.
      const std::string line = "data: " + events[i] + eol + eol;
      if (!co_await w.write(line)) co_return;
    }
  }
};
}  // namespace

struct CloudProvider::Impl {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::unique_ptr<raw_http::RawServer> server;
};

CloudProvider::CloudProvider(asio::any_io_executor executor, ProviderOptions options,
                             std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
  impl_->data->options = std::move(options);
  // The handler captures Data rather than Impl. Impl owns the server, so capturing it would make a
  // cycle.
  impl_->server = std::make_unique<raw_http::RawServer>(
      executor, port, [impl = impl_->data](RawRequest req, Writer& w) -> asio::awaitable<void> {
        // Captures live in the lambda object, not in the coroutine. This local copy keeps Data
        // alive until the reply ends, even if the handler is destroyed first.
        auto keep = impl;
        auto task = keep->handle(std::move(req), w);
        co_await std::move(task);
      });
}

CloudProvider::~CloudProvider() {
  stop();
}

std::string CloudProvider::base_url() const {
  return impl_->server->base_url();
}

void CloudProvider::set_options(ProviderOptions options) {
  std::lock_guard lock(impl_->data->mutex);
  impl_->data->options = std::move(options);
}

std::size_t CloudProvider::replies_cut() const {
  std::lock_guard lock(impl_->data->mutex);
  return impl_->data->cut;
}

std::vector<SeenRequest> CloudProvider::requests() const {
  std::lock_guard lock(impl_->data->mutex);
  return impl_->data->seen;
}

// Also called by the destructor, so after an explicit stop the server's own stop() runs a second
// time.
void CloudProvider::stop() {
  impl_->server->stop();
}

}  // namespace testbed::cloud_provider
