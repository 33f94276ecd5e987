// The LULD band client: a task that keeps the band connection open while the display is on.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "feed/feed.hpp"
#include "net/websocket.hpp"

namespace tessary {

inline constexpr std::string_view kTargetLuld = "tessary::luld";

inline constexpr std::size_t kLuldChannelCapacity = 50;

struct LuldOptions {
    // How often the display flag is looked at while idle and while streaming.
    std::chrono::milliseconds poll_interval{1000};
    // The wait after a failed subscribe and before a reconnect.
    std::chrono::milliseconds reconnect_delay{5000};
    WebSocketOptions websocket;
};

// Creates the band channel and starts run_luld_client as a detached task on its own strand of
// `executor`. The key, when present, is added to the URL as the api_key query parameter.
Receiver<LuldBands> spawn_luld_client(boost::asio::any_io_executor executor, std::string url,
                                      std::string symbol,
                                      std::shared_ptr<std::atomic<bool>> luld_connected,
                                      std::shared_ptr<std::atomic<bool>> luld_enabled,
                                      std::optional<std::string> api_key, ShutdownReceiver shutdown,
                                      LuldOptions options = {});

// The task body. Must run on a strand: the connection's coroutines share it.
boost::asio::awaitable<void> run_luld_client(std::string url, std::string symbol,
                                             std::shared_ptr<std::atomic<bool>> luld_connected,
                                             std::shared_ptr<std::atomic<bool>> luld_enabled,
                                             Sender<LuldBands> bands, ShutdownReceiver shutdown,
                                             LuldOptions options);

// What a text frame from the band endpoint asks for.
struct LuldText {
    enum class Kind { Ignore, Bands, Ping };
    Kind kind = Kind::Ignore;
    LuldBands bands;  // for Bands
};
LuldText parse_luld_text(std::string_view text);

}  // namespace tessary
