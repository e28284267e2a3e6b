/*
 * Resolves host names by DNS over HTTPS, with a second resolver to fall back on. A lookup tries
 * the name as an address literal, then the cache, then the A and AAAA queries, then the fallback,
 * and caches the addresses whichever of the last two found them. The environment can replace the
 * endpoint or turn the queries off. The cache lock is released before any network wait.
 */
#include "corvane_dns/resolver.hpp"

#include <boost/system/error_code.hpp>
#include <cstdlib>

#include "corvane_telemetry/white_space.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/http/url.hpp"

namespace corvane_dns {
namespace {

namespace http = platform::http;

// Only the input is folded to lower case, so kSystemOnly must itself be lower case to match.
// Surrounding spaces are not trimmed and prevent a match.
bool is_system_word(std::string_view v) {
  if (v.size() != kSystemOnly.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = (v[i] >= 'A' && v[i] <= 'Z') ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != kSystemOnly[i]) return false;
  }
  return true;
}

std::optional<boost::asio::ip::address> literal(const std::string& name) {
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(name, ec);
  if (!ec) return boost::asio::ip::address(v4);
  // The IPv6 parser would accept a scoped address such as fe80::1%eth0, so a percent sign is
  // refused before it.
  if (name.find('%') != std::string::npos) return std::nullopt;  // no zones
  const auto v6 = boost::asio::ip::make_address_v6(name, ec);
  if (!ec) return boost::asio::ip::address(v6);
  return std::nullopt;
}

// A variable that is unset or not valid UTF-8 is unusable; one set to an empty text is usable, so
// callers must deal with that.
std::string read_env(const char* name, bool& usable) {
  const char* raw = std::getenv(name);
  usable = raw != nullptr && platform::codec::utf8::is_valid(raw);
  return usable ? std::string(raw) : std::string();
}

}  // namespace

DohResolver::DohResolver(Options options)
    : url_(std::move(options.url)),
      fallback_(options.fallback ? std::move(options.fallback) : http::system_resolver()),
      now_(std::move(options.now)) {
  if (options.doh) {
    // Its own client, resolving the endpoint's host (if it is a name) through the system.
    auto client = http::Client::builder().timeout(options.query_timeout).build();
    if (client) query_client_.emplace(std::move(*client));  // else: system resolver only
  }
}

// The object must be owned by a shared_ptr from the start, because resolve() calls
// shared_from_this().
std::shared_ptr<DohResolver> DohResolver::create(Options options) {
  return std::shared_ptr<DohResolver>(new DohResolver(std::move(options)));
}

std::shared_ptr<DohResolver> DohResolver::from_env() {
  Options options;
  bool usable = false;
  std::string url = read_env(kDohUrlVariable.data(), usable);
  if (usable && !corvane_telemetry::white_space::trim(url).empty()) options.url = std::move(url);
  std::string dns = read_env(kDnsVariable.data(), usable);
  if (usable && is_system_word(dns)) options.doh = false;
  return create(std::move(options));
}

boost::asio::awaitable<std::expected<http::AddressList, http::ResolveError>> DohResolver::resolve(
    std::string host) {
  const auto self = shared_from_this();  // outlives the client if the request does
  if (auto ip = literal(host)) co_return http::AddressList{*ip};

  {
    std::lock_guard lock(cache_lock_);
    const auto it = cache_.find(host);
    if (it != cache_.end() && now_() < it->second.expires) co_return it->second.addresses;
  }

  IpAddresses found;
  if (query_client_) {
    auto a = co_await query_one(*query_client_, url_, host, kTypeA);
    // An empty but well-formed A reply still leads to the AAAA query, so hosts with only IPv6 are
    // found. A failed A query skips it, and a failed AAAA query keeps the A addresses.
    if (a) {
      found = std::move(*a);
      auto aaaa = co_await query_one(*query_client_, url_, host, kTypeAaaa);
      if (aaaa) found.insert(found.end(), aaaa->begin(), aaaa->end());
    }
  }
  if (found.empty()) {
    auto system = co_await fallback_->resolve(host);
    if (system) found = std::move(*system);
  }
  if (found.empty())
    co_return std::unexpected(
        http::ResolveError::make<http::ResolveError::Kind::Failed>(kNoAddresses));

  {
    std::lock_guard lock(cache_lock_);
    // Assigning matters: a plain insert would leave an expired entry in place. Lookups of one host
    // that missed together each store here, and the last one wins.
    cache_.insert_or_assign(host, Entry{found, now_() + kCacheLifetime});
  }
  co_return found;
}

// The client and both views are used across suspension points, so the caller must keep them alive
// until this finishes; resolve() does so through `self` and its own copy of the host.
boost::asio::awaitable<std::optional<IpAddresses>> query_one(const http::Client& client,
                                                             std::string_view url,
                                                             std::string_view name,
                                                             std::uint16_t qtype) {
  auto query = encode_query(name, qtype);
  if (!query) co_return std::nullopt;
  auto parsed = http::parse_url(url);
  if (!parsed || parsed->host.empty()) co_return std::nullopt;

  http::Request request = http::Request::post(std::string(url));
  request.header("content-type", std::string(kDnsMessageType));
  request.header("accept", std::string(kDnsMessageType));
  request.body.assign(query->begin(), query->end());
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::nullopt;
  // The status is not looked at: whatever came back must itself be a good DNS answer.
  auto body = co_await response->bytes(kMaxMessageBytes);
  if (!body) co_return std::nullopt;
  co_return parse_answers(*body);
}

http::ClientBuilder apply(http::ClientBuilder builder) {
  builder.resolver(DohResolver::from_env());
  return builder;
}

}  // namespace corvane_dns
