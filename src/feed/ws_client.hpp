// The relay WebSocket client: one reconnecting feed task per mode run.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "feed/feed.hpp"
#include "net/websocket.hpp"

namespace tessary {

inline constexpr std::string_view kTargetWsClient = "tessary::ws_client";

struct WsClientOptions {
    // The wait after a failed attempt, a lost connection or a failed subscribe.
    std::chrono::milliseconds reconnect_delay{5000};
    WebSocketOptions websocket;
};

// Creates the feed channels and starts run_ws_client as a detached task on its own strand of
// `executor`. The key, when present, is added to the URL as the api_key query parameter.
FeedChannels spawn_ws_client(boost::asio::any_io_executor executor, std::string url,
                             std::string symbol, std::optional<std::string> api_key,
                             ShutdownReceiver shutdown, WsClientOptions options = {});

// The task body. Must run on a strand: the connection's coroutines share it.
boost::asio::awaitable<void> run_ws_client(std::string symbol, std::string connect_url,
                                           std::shared_ptr<std::atomic<bool>> connected,
                                           FeedSenders senders, ShutdownReceiver shutdown,
                                           WsClientOptions options);

// What a text frame from the relay is.
enum class L2TextKind { NotJson, Ping, Status, Other };
L2TextKind classify_l2_text(std::string_view text);

// The WebSocket client's sequence-gap check (see check_seq_gap).
void check_seq_gap_ws(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace tessary
