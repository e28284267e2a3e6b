// What every copy of a Client shares: the kept-alive connections per origin, the parsed URLs
// and the TLS context the builder sets up.
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>

#include "platform/http/exchange.hpp"
#include "platform/http/texts.hpp"

namespace platform::http {

namespace ssl = boost::asio::ssl;

namespace detail {

// Peeks at one byte without blocking or consuming it, and treats only "nothing to read yet" as
// open. A result of 0 means the peer closed; a result of 1 means bytes came while no request was
// waiting, so the connection is given up too.
bool ClientConnection::still_open() {
  auto& s = lowest();
  if (!s.is_open()) return false;
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Parsing runs outside the lock, so two threads may parse the same text; emplace then keeps the
// first entry. Failed parses are not stored.
std::expected<Url, HttpError> ClientShared::url(const std::string& text) {
  {
    std::lock_guard lock(urls_mutex);
    if (auto it = urls.find(text); it != urls.end()) return it->second;
  }
  auto parsed = parse_url(text);
  if (!parsed) return parsed;
  std::lock_guard lock(urls_mutex);
  // A full cache is emptied whole instead of tracking which entry is oldest.
  if (urls.size() >= kUrlsKept) urls.clear();
  urls.emplace(text, *parsed);
  return parsed;
}

std::unique_ptr<ClientConnection> ClientShared::take(const std::string& key) {
  std::vector<std::unique_ptr<ClientConnection>> stale;
  std::unique_ptr<ClientConnection> found;
  {
    std::lock_guard lock(pool_mutex);
    auto it = pool.find(key);
    if (it == pool.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty() && !found) {
      // put() appends, so the back is the most recently used connection.
      auto conn = std::move(list.back());
      list.pop_back();
      if (Clock::now() - conn->idle_since < kIdleLimit && conn->still_open()) {
        found = std::move(conn);
      } else {
        stale.push_back(std::move(conn));
      }
    }
  }
  return found;  // stale ones close here, outside the lock
}

void ClientShared::put(const std::string& key, std::unique_ptr<ClientConnection> conn) {
  // With pooling off, conn is destroyed on return instead of being kept.
  if (max_idle == 0) return;
  conn->idle_since = Clock::now();
  conn->reused = true;
  // Declared before the lock, so it is destroyed after the unlock and an evicted connection closes
  // without holding up other threads.
  std::unique_ptr<ClientConnection> evicted;
  std::lock_guard lock(pool_mutex);
  auto& list = pool[key];
  if (list.size() >= max_idle) {
    evicted = std::move(list.front());
    list.erase(list.begin());
  }
  list.push_back(std::move(conn));
}

}  // namespace detail

std::expected<Client, HttpError> ClientBuilder::build() const {
  auto shared = std::make_shared<detail::ClientShared>();
  shared->timeout = timeout_;
  shared->resolver = resolver_ ? resolver_ : system_resolver();
  shared->max_redirects = max_redirects_;
  shared->max_idle = max_idle_;
  try {
    shared->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return std::unexpected(
        HttpError::make<ErrorKind::Tls>(fmt::format(texts::kTlsSetUp, e.what())));
  }
  boost::system::error_code ec;
  shared->tls->set_default_verify_paths(ec);
  if (ec) {
    return std::unexpected(
        HttpError::make<ErrorKind::Tls>(fmt::format(texts::kTlsSetUp, ec.message())));
  }
  SSL_CTX* ctx = shared->tls->native_handle();
  // OpenSSL returns 1 on success. Connections copy these settings from the context when they are
  // created, so they must be in place before the Client exists.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return std::unexpected(HttpError::make<ErrorKind::Tls>(std::string(texts::kTlsNoMinimum)));
  }
  shared->tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  shared->tls->set_verify_mode(ssl::verify_peer);
  return Client(std::move(shared));
}

}  // namespace platform::http
