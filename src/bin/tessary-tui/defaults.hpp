// Default endpoints of the command line, kept in one place.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary {

// The local-network machine that runs TWS or IB Gateway; the relay service listens there too.
inline constexpr std::string_view kDefaultHost = "192.168.1.50";
inline constexpr std::uint16_t kDefaultPort = 30401;
inline constexpr std::string_view kDefaultRemote = "ws://192.168.1.50:30083/api/ws/l2";
inline constexpr std::string_view kDefaultLuldWsUrl = "ws://192.168.1.50:30083/api/ws/luld";
// A reserved example domain: the default can never reach anybody's real server.
inline constexpr std::string_view kDefaultQuicUrl = "quic://relay.example.com:4433";

inline constexpr std::int32_t kDefaultClientId = 1100;
inline constexpr std::int32_t kDefaultIbkrRows = 10;
inline constexpr std::uint64_t kDefaultDepth = 15;
inline constexpr std::string_view kDefaultProtocol = "ws";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultLogFile = "/tmp/tessary-tui.log";

}  // namespace tessary
