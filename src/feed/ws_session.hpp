// The reconnecting WebSocket session shared by the relay feed and the band feed: connect raced
// with the shutdown signal, subscribe, read raced with the signal (and the band display switch),
// back off, again. What differs between the feeds comes in as a WsFeed and a WsSessionConfig.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "net/websocket.hpp"

namespace tessary {

// Why one connection ended.
enum class SessionEnd {
    Disconnected,     // not opened, or closed, ended or failed while streaming: back off
    SubscribeFailed,  // the subscribe text could not be sent; its wait is over: try again
    Stopped,          // the shutdown signal said so: the task ends
    ConsumerGone,     // the application stopped reading: the task ends
};

enum class FrameOutcome { Continue, ConsumerGone };

// The per-feed part of a session.
class WsFeed {
  public:
    virtual ~WsFeed() = default;
    // Called once the subscribe text is out and the connected flag is set.
    virtual void on_subscribed() {}
    // A Binary or Text frame of the current connection.
    virtual boost::asio::awaitable<FrameOutcome> on_frame(
        std::shared_ptr<WebSocketConnection> connection, WebSocketFrame frame) = 0;
};

// The feed's log lines, as format strings: "{}" takes the symbol, in connect_failed the
// redacted URL and the error, in subscribe_failed and read_error the error. An empty text logs
// nothing.
struct WsSessionTexts {
    std::string_view target;
    std::string_view shutdown_before_connect;   // INFO
    std::string_view shutdown_during_connect;   // INFO
    std::string_view connect_failed;            // WARN
    std::string_view subscribe_failed;          // WARN
    std::string_view connected;                 // INFO
    std::string_view shutdown_while_streaming;  // INFO
    std::string_view read_error;                // ERROR
    std::string_view disconnected;              // INFO
};

// Where the two feeds' protocols differ in what they do, not only in what they log.
struct WsSessionRules {
    // Any change notification of the signal ends a connect or a wait (relay feed); otherwise
    // only a stop does (band feed). While streaming only a stop ends the connection.
    bool any_change_ends = true;
    // A stop met while subscribing ends with a Close frame (band feed).
    bool close_when_stopped_subscribing = false;
    // A Close frame goes out when the consumer is gone (relay feed); else the socket is dropped.
    bool close_when_consumer_gone = true;
    // A stop while streaming sets the connected flag false (relay feed); else it stays.
    bool clear_connected_on_stop = true;
};

struct WsSessionConfig {
    std::string symbol;
    std::string url;  // with the api_key query already added; logged only redacted
    std::shared_ptr<std::atomic<bool>> connected;
    // The band display switch: while false no connection is kept. Null: always on.
    std::shared_ptr<std::atomic<bool>> enabled;
    // How often `enabled` is looked at while idle and while streaming.
    std::chrono::milliseconds poll_interval{1000};
    // The wait after a failed subscribe and before a reconnect.
    std::chrono::milliseconds reconnect_delay{5000};
    WebSocketOptions websocket;
    WsSessionTexts texts;
    WsSessionRules rules;
};

// Runs connection after connection until the signal says stop or the consumer is gone. Must run
// on a strand: each connection's coroutines share it.
boost::asio::awaitable<void> run_ws_session(WsSessionConfig config, std::unique_ptr<WsFeed> feed,
                                            ShutdownReceiver shutdown);

// The subscribe text of both endpoints: {"action":"subscribe","symbol":"..."}, compact, the
// symbol escaped by the JSON writer and invalid UTF-8 in it replaced.
std::string subscribe_text(std::string_view symbol);

// The answer to a relay's "Ping" text: {"action":"pong"}.
std::string pong_text();

}  // namespace tessary
