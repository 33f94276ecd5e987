// The wall clock as the simulator's messages write it.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace tws_sim {

inline long long unix_seconds() {
    return static_cast<long long>(std::time(nullptr));
}

inline long long unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "YYYYMMDD HH:MM:SS UTC", the connection time of the handshake reply.
inline std::string connection_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S UTC", &tm);
    return text;
}

}  // namespace tws_sim
