#pragma once
// Name resolution over DNS-over-HTTPS for the program's outgoing HTTPS clients, with the
// system resolver as fallback and a 300-second cache per client.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane_dns/message.hpp"
#include "platform/http/client.hpp"
#include "platform/http/resolver.hpp"

namespace corvane_dns {

inline constexpr std::string_view kDefaultDohUrl = "https://1.1.1.1/dns-query";
inline constexpr std::string_view kDnsMessageType = "application/dns-message";
inline constexpr std::string_view kNoAddresses = "dns: no addresses";
inline constexpr std::string_view kDohUrlVariable = "CVP_DOH_URL";
inline constexpr std::string_view kDnsVariable = "CVP_DNS";
inline constexpr std::string_view kSystemOnly = "system";
inline constexpr std::chrono::seconds kCacheLifetime{300};
inline constexpr std::chrono::seconds kQueryTimeout{3};
// A DNS message never exceeds 65535 bytes; a longer reply is not one.
inline constexpr std::size_t kMaxMessageBytes = 65535;

class DohResolver final : public platform::http::Resolver,
                          public std::enable_shared_from_this<DohResolver> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    std::string url = std::string(kDefaultDohUrl);
    bool doh = true;  // false: the system resolver only
    std::chrono::milliseconds query_timeout = kQueryTimeout;
    // Where names go when DNS-over-HTTPS is off or finds nothing.
    std::shared_ptr<platform::http::Resolver> fallback = platform::http::system_resolver();
    Clock now = [] { return std::chrono::steady_clock::now(); };
  };

  // Endpoint from CVP_DOH_URL (default when unset, empty or white space only), switched off
  // when CVP_DNS is "system" in any letter case.
  static std::shared_ptr<DohResolver> from_env();
  static std::shared_ptr<DohResolver> create(Options options);

  const std::string& url() const { return url_; }
  bool doh_enabled() const { return query_client_.has_value(); }

  // Address literals as themselves; then the cache; then DNS-over-HTTPS (A, then AAAA); then
  // the system resolver. Fails only with "dns: no addresses".
  boost::asio::awaitable<std::expected<platform::http::AddressList, platform::http::ResolveError>>
  resolve(
      std::string host) override;

 private:
  struct Entry {
    IpAddresses addresses;
    std::chrono::steady_clock::time_point expires;
  };
  explicit DohResolver(Options options);

  std::string url_;
  std::optional<platform::http::Client> query_client_;
  std::shared_ptr<platform::http::Resolver> fallback_;
  Clock now_;
  std::mutex cache_lock_;  // the dns cache lock: one lookup or one insertion, never a wait
  std::unordered_map<std::string, Entry> cache_;
};

// Installs a new resolver from the environment as the builder's name resolver.
platform::http::ClientBuilder apply(platform::http::ClientBuilder builder);

// One DNS-over-HTTPS exchange; nothing on any failure.
boost::asio::awaitable<std::optional<IpAddresses>> query_one(const platform::http::Client& client,
                                                             std::string_view url,
                                                             std::string_view name,
                                                             std::uint16_t qtype);

}  // namespace corvane_dns
