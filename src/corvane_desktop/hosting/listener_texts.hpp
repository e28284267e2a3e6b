#pragma once
// Texts of the serving listener and the relay supervision: their events and error texts.

#include <string_view>

namespace corvane_desktop::hosting::texts::listener {

inline constexpr std::string_view kBindAddress = "0.0.0.0:0";
inline constexpr std::string_view kWildcard = "/0.0.0.0/";
inline constexpr std::string_view kNoOutboundIp = "0.0.0.0";
inline constexpr std::string_view kIp4Prefix = "/ip4/";
inline constexpr std::string_view kRelayAddrFile = "relay.addr";

inline constexpr std::string_view kBoundEvent = "listener.bound";
inline constexpr std::string_view kErrorEvent = "listener.error";
inline constexpr std::string_view kPhaseIdentity = "identity";
inline constexpr std::string_view kPhaseBackend = "backend";
inline constexpr std::string_view kPhaseBind = "bind";
inline constexpr std::string_view kPhaseRelayReserve = "relay_reserve";

inline constexpr std::string_view kIdentityFailed = "identity: {}";
inline constexpr std::string_view kBackendFailed = "transport backend: {}";
// A failed reservation attempt shows the lower text alone.
inline constexpr std::string_view kAttemptText = "{}";
inline constexpr std::string_view kBindFailed = "bind 0.0.0.0:0: {}";

}  // namespace corvane_desktop::hosting::texts::listener
