/*
 * Opens the serving listener and works out the address other machines should dial. The bind goes
 * through identity, transport and socket in that order, and a failure in one of them is logged and
 * returned as a value. Once the socket is up, a UDP route probe gives the outbound IP and the
 * interface list gives the fallback, and both are combined with the address the listener reported.
 * The address helpers keep no state. Publishing is a separate call, which a session makes when its
 * list of addresses may have changed.
 */
#include "corvane_desktop/hosting/serving_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/hosting/listener_texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;

namespace lt = texts::listener;
using corvane_transport::libp2p_backend::Libp2pTransport;

namespace {

ListenerBind failed(const corvane_telemetry::Telemetry& telemetry, std::string_view phase,
                    std::string text) {
  // The fields take a copy of `text`, so the log and the returned outcome carry the same message.
  const std::array<std::pair<std::string, std::string>, 2> fields{
      {{"phase", std::string(phase)}, {"error", text}}};
  log_event(telemetry, "warn", lt::kErrorEvent, fields);
  return ListenerBind{ListenerBind::Failed{std::move(text)}};
}

// "a.b.c.d:port" as a socket address; none for anything else.
std::optional<sockaddr_in> parse_ipv4_target(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string ip(target.substr(0, colon));
  const auto port_text = target.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; an empty port is an
  // error by itself. The range check must precede the 16-bit cast, where 65537 would become 1.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

}  // namespace

std::string outbound_ipv4(std::string_view target) {
  const auto to = parse_ipv4_target(target);
  if (!to) return std::string(lt::kNoOutboundIp);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(lt::kNoOutboundIp);
  // Stays the fallback when a call in the chain below fails. The chain does not return early, so
  // the socket is closed on success and failure alike.
  std::string ip(lt::kNoOutboundIp);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::array<char, INET_ADDRSTRLEN> text{};
  // Connecting a UDP socket only picks the route and the source address; nothing is sent.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) != nullptr) {
    ip = text.data();
  }
  ::close(fd);
  return ip;
}

std::string advertised_listener_addr(std::string_view listen_addr, std::string_view ip) {
  std::string out;
  out.reserve(listen_addr.size() + ip.size());
  for (;;) {
    const auto at = listen_addr.find(lt::kWildcard);
    if (at == std::string_view::npos) break;
    out.append(listen_addr.substr(0, at)).append("/").append(ip).append("/");
    listen_addr.remove_prefix(at + lt::kWildcard.size());
  }
  out.append(listen_addr);
  return out;
}

std::optional<std::string> reachable_ipv4(std::span<const boost::asio::ip::address> interfaces,
                                          std::string_view outbound_ip) {
  auto usable = [](const boost::asio::ip::address& a) {
    return a.is_v4() && !a.is_loopback() && !a.is_unspecified();
  };
  boost::system::error_code ec;
  const auto outbound = boost::asio::ip::make_address_v4(std::string(outbound_ip), ec);
  // The probe's fallback text parses but is unspecified, so `usable` refuses it and the interfaces
  // decide, as they do for text that does not parse.
  if (!ec && usable(outbound)) return outbound.to_string();
  for (const auto& a : interfaces) {
    if (usable(a)) return a.to_string();
  }
  return std::nullopt;
}

std::string advertised_address(std::string_view reported, std::string_view outbound_ip,
                               std::span<const boost::asio::ip::address> interfaces) {
  if (reported.find(lt::kWildcard) != std::string_view::npos)
    return advertised_listener_addr(reported, outbound_ip);
  // "/ip4/<ip>/...": only a loopback IP is swapped.
  if (!reported.starts_with(lt::kIp4Prefix)) return std::string(reported);
  const auto rest = reported.substr(lt::kIp4Prefix.size());
  const auto end = std::min(rest.find('/'), rest.size());
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address_v4(std::string(rest.substr(0, end)), ec);
  if (ec || !ip.is_loopback()) return std::string(reported);
  const auto reachable = reachable_ipv4(interfaces, outbound_ip);
  if (!reachable) return std::string(reported);
  return fmt::format("{}{}{}", lt::kIp4Prefix, *reachable, rest.substr(end));
}

boost::asio::awaitable<ListenerBind> bind_serving_listener(
    std::filesystem::path data_dir, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    bool allow_swarm_pairing, IdentityCache& identity, std::string probe_target) {
  // Comes before the identity is loaded, so with pairing off the data directory is left alone.
  if (!allow_swarm_pairing) co_return ListenerBind{ListenerBind::PairingOff{}};

  auto id = identity.get(data_dir, *telemetry);
  if (!id) {
    co_return failed(*telemetry, lt::kPhaseIdentity,
                     fmt::format(lt::kIdentityFailed, id.error().to_string()));
  }
  // The key comes from the installation's seed, so a peer can check the installation's peer id
  // when it dials.
  auto transport =
      Libp2pTransport::create(platform::crypto::Ed25519SigningKey::from_seed(id->seed_bytes()));
  if (!transport) {
    co_return failed(*telemetry, lt::kPhaseBackend,
                     fmt::format(lt::kBackendFailed, transport.error().to_string()));
  }
  auto listener = co_await transport->listen_with(lt::kBindAddress, true);
  if (!listener) {
    co_return failed(*telemetry, lt::kPhaseBind,
                     fmt::format(lt::kBindFailed, listener.error().to_string()));
  }
  // An empty target means the one from the build settings. A failed probe is not an error: it
  // yields the fallback IP.
  const auto ip =
      outbound_ipv4(probe_target.empty() ? build::address_probe_target() : probe_target);
  const auto interfaces = corvane_transport::libp2p_backend::interface_addresses(false);
  auto addr = advertised_address(listener->listen_addr(), ip, interfaces);
  const std::array<std::pair<std::string, std::string>, 1> fields{{{"addr", addr}}};
  log_event(*telemetry, "info", lt::kBoundEvent, fields);
  // The listener moves into the outcome, so a caller that drops the outcome drops the listener
  // too.
  ListenerBind bound{ListenerBind::Bound{std::move(addr), std::move(*listener)}};
  co_return bound;
}

void set_advertised_addrs(AdvertisedSender& advertised, const std::string& listener_addr,
                          const std::optional<std::string>& circuit_addr) {
  // The order matters to readers: the listener's address is first, the circuit address second.
  std::vector<std::string> next{listener_addr};
  if (circuit_addr) next.push_back(*circuit_addr);
  // Compared and replaced under the watch's one write lock: an equal list wakes nobody.
  (void)advertised.send_if_modified([&](std::vector<std::string>& v) {
    // Returning false leaves the stored list and its readers as they were; `next` is moved from
    // only on a real change.
    if (v == next) return false;
    v = std::move(next);
    return true;
  });
}

}  // namespace corvane_desktop::hosting
