// An exchange's connection: a pooled one when at hand, else the name resolved (by the client's
// resolver, run as a task of its own), each address tried within the deadline, and the TLS
// handshake with the host name or address checked.
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "platform/async/task.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/texts.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation hand back its error code as a tuple element instead of throwing, so
// each failure can be turned into an HttpError where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared by connect and resolve_into through a shared_ptr, because a resolver that ignores the
// abort may still store its result after connect has returned. The timer doubles as a signal:
// cancelled means a result has arrived, expired means the deadline has passed.
struct ResolveSlot {
  explicit ResolveSlot(const asio::any_io_executor& s) : wake(s) {}
  std::optional<std::expected<AddressList, ResolveError>> result;
  asio::steady_timer wake;
};

asio::awaitable<void> resolve_into(std::shared_ptr<ResolveSlot> slot,
                                   std::shared_ptr<Resolver> resolver, std::string host) {
  // Starting from the failure means a null resolver reports kNoResolver without a branch of its
  // own.
  std::expected<AddressList, ResolveError> r =
      std::unexpected(ResolveError::make<ResolveError::Kind::Failed>(texts::kNoResolver));
  try {
    if (resolver) r = co_await resolver->resolve(host);
  } catch (const std::exception& e) {
    r = std::unexpected(ResolveError::make<ResolveError::Kind::Failed>(e.what()));
  }
  // Stored before the cancel, because the waiter looks at the result as soon as it wakes.
  slot->result = std::move(r);
  slot->wake.cancel();
}

// Aborts the task on every way out of the enclosing scope, early co_returns and exceptions
// included. It cannot be copied, so one task has one guard.
struct AbortOnExit {
  explicit AbortOnExit(platform::async::AbortHandle h) : task(std::move(h)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { task.abort(); }

  platform::async::AbortHandle task;
};

// Adds the certificate's problem to a handshake error, for example " (certificate has expired)".
// Empty when verification found nothing wrong, as when the handshake failed for another reason.
std::string verify_detail(SSL* ssl) {
  const long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return {};
  return fmt::format(" ({})", X509_verify_cert_error_string(v));
}

}  // namespace

asio::awaitable<std::expected<void, HttpError>> Exchange::connect(const Url& url) {
  // A pooled connection skips resolving, connecting and the handshake altogether.
  if (auto pooled = shared_->take(pool_key_)) {
    conn_ = std::move(pooled);
    co_return std::expected<void, HttpError>{};
  }

  AddressList addresses;
  if (url.host_is_ip) {
    addresses.push_back(asio::ip::make_address(url.host));
  } else {
    // The resolver runs on its own so that a resolver that ignores cancellation cannot hold the
    // request past its deadline.
    auto slot = std::make_shared<ResolveSlot>(strand_);
    // Without a deadline the timer is set to the latest possible time, so in practice only
    // resolve_into's cancel ends the wait.
    slot->wake.expires_at(deadline_ ? *deadline_ : Clock::time_point::max());
    auto resolver = shared_->resolver;
    // Aborted when the request leaves this step, so a resolver that honours cancellation stops
    // with it.
    const AbortOnExit resolving{
        platform::async::spawn_on(strand_, resolve_into(slot, resolver, url.host)).abort_handle()};
    // The task may already have finished, and its cancel then found no waiter. Waiting regardless
    // would last until the deadline.
    if (!slot->result) co_await slot->wake.async_wait(kTuple);
    if (!slot->result) co_return std::unexpected(timeout_error());
    // Two layers: the optional says whether the resolver finished, the expected inside it whether
    // it succeeded.
    if (!*slot->result) {
      co_return std::unexpected(HttpError::make<ErrorKind::Resolve>(
          fmt::format(texts::kResolveFailed, url.host, slot->result->error())));
    }
    addresses = std::move(**slot->result);
    if (addresses.empty()) {
      co_return std::unexpected(
          HttpError::make<ErrorKind::Resolve>(fmt::format(texts::kResolveEmpty, url.host)));
    }
  }

  auto conn = std::make_unique<ClientConnection>();
  const auto& io = io_;
  if (url.tls) {
    conn->tls = std::make_unique<ssl::stream<tcp::socket>>(io, *shared_->tls);
  } else {
    conn->plain = std::make_unique<tcp::socket>(io);
  }
  conn_ = std::move(conn);
  if (timed_out()) co_return std::unexpected(timeout_error());

  // One address after the other; the deadline covers them all.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& address : addresses) {
    if (timed_out()) co_return std::unexpected(timeout_error());
    boost::system::error_code ignored;
    // Closing lets async_connect open a fresh socket of the next address's family, say IPv4 after
    // a failed IPv6 attempt. On the first pass nothing is open and this does nothing.
    conn_->lowest().close(ignored);
    auto [cec] = co_await conn_->lowest().async_connect(tcp::endpoint(address, url.port), kTuple);
    ec = cec;
    if (!ec) break;
  }
  if (ec) co_return std::unexpected(fail(ErrorKind::Connect, texts::kStepConnect, ec));
  boost::system::error_code ignored;
  // The connection works without this option, so a failure to set it is ignored.
  conn_->lowest().set_option(tcp::no_delay(true), ignored);

  if (url.tls) {
    SSL* native = conn_->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    // An address is matched against the certificate's IP entries, and no server name is sent
    // because that TLS extension carries only DNS names.
    if (url.host_is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
        co_return std::unexpected(
            HttpError::make<ErrorKind::Tls>(std::string(texts::kTlsBadAddress)));
      }
    } else {
      // A wildcard must fill its whole label: "*.a.test" can match a host, "w*.a.test" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // The first call tells the server which host's certificate to present, the second makes the
      // name part of verification. Both must come before the handshake.
      if (SSL_set_tlsext_host_name(native, url.host.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1) {
        co_return std::unexpected(HttpError::make<ErrorKind::Tls>(std::string(texts::kTlsBadHost)));
      }
    }
    // Without verify_peer a client handshake goes through even when the certificate or name check
    // fails.
    conn_->tls->set_verify_mode(ssl::verify_peer);
    auto [hec] = co_await conn_->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      // A handshake that fails once the deadline has passed is reported as a timeout, not as a TLS
      // error.
      if (timed_out()) co_return std::unexpected(timeout_error());
      co_return std::unexpected(HttpError::make<ErrorKind::Tls>(
          fmt::format(texts::kTlsHandshake, label_, hec.message(), verify_detail(native))));
    }
  }
  co_return std::expected<void, HttpError>{};
}

}  // namespace platform::http::detail
