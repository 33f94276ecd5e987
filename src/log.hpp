// Log targets and the process-wide log set-up (file writer, directive filter, line format).
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace tessary {

inline constexpr std::string_view kTargetShell = "tessary_tui";
inline constexpr std::string_view kTargetWsClient = "tessary::ws_client";
inline constexpr std::string_view kTargetQuicClient = "tessary::quic_client";
inline constexpr std::string_view kTargetLuld = "tessary::luld";

// The logger of one target, made on first use with the installed writer and the level the
// filter gives that target. Safe from any thread. Before logging is installed it writes nothing.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace tessary
