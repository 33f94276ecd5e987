#include "feed/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "wire/messages.hpp"
#include "net/url.hpp"

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string pong_text() {
    return nlohmann::json{{"action", "pong"}}.dump();
}

enum class StreamEnd { Disconnected, ApplicationGone, Shutdown };

// Abandons a connect when the signal changes: dropping the socket ends every step at once.
asio::awaitable<void> abort_on_change(ShutdownReceiver& shutdown,
                                      std::shared_ptr<WebSocketConnection> connection) {
    co_await shutdown.changed();
    connection->abort();
}

// Watches the signal while the reader owns the connection. A Beast read must not be cancelled
// (the stream is unusable afterwards), so on true this sends the Close frame, which makes the
// pending read end, and then waits to be cancelled when the reader is done.
asio::awaitable<void> watch_while_streaming(ShutdownReceiver& shutdown,
                                            std::shared_ptr<WebSocketConnection> connection,
                                            const std::string& symbol, bool& stopping) {
    for (;;) {
        co_await shutdown.changed();
        if (shutdown.should_stop()) {
            break;
        }
    }
    stopping = true;
    log_target(kTargetWsClient)->info("L2 WS task: shutdown signal for {}, closing", symbol);
    co_await connection->close();
    asio::steady_timer park(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    co_await park.async_wait(kAwait);
}

asio::awaitable<void> handle_text(WebSocketConnection& connection, std::string_view text) {
    auto log = log_target(kTargetWsClient);
    switch (classify_l2_text(text)) {
        case L2TextKind::NotJson:
            break;
        case L2TextKind::Ping: {
            // Named first: GCC 12 destroys class temporaries of a co_await expression twice.
            const std::string pong = pong_text();
            (void)co_await connection.send_text(pong);
            break;
        }
        case L2TextKind::Status:
            log->debug("L2 WS status message: {}", text);
            break;
        case L2TextKind::Other:
            log->debug("L2 WS unknown text message: {}", text);
            break;
    }
}

asio::awaitable<StreamEnd> read_frames(WebSocketConnection& connection, FeedSenders& senders,
                                       const bool& stopping) {
    auto log = log_target(kTargetWsClient);
    std::uint64_t last_seq = 0;
    for (;;) {
        const auto frame = co_await connection.read();
        switch (frame.kind) {
            case FrameKind::Binary: {
                const std::span<const std::uint8_t> bytes(
                    reinterpret_cast<const std::uint8_t*>(frame.data.data()), frame.data.size());
                auto envelope = decode_envelope(bytes);
                if (!envelope) {
                    log->debug("Failed to decode msgpack L2 message: {}", envelope.error().message);
                    break;
                }
                check_seq_gap_ws(envelope->seq, last_seq);
                if (co_await forward_l2_message(std::move(envelope->message), senders.depth,
                                                senders.trade, senders.volume, senders.contract,
                                                senders.status)) {
                    log->debug("Receiver dropped, closing WS");
                    co_await connection.close();
                    co_return StreamEnd::ApplicationGone;
                }
                break;
            }
            case FrameKind::Text:
                co_await handle_text(connection, frame.data);
                break;
            case FrameKind::Close:
            case FrameKind::End:
                co_return stopping ? StreamEnd::Shutdown : StreamEnd::Disconnected;
            case FrameKind::Error:
                if (stopping) {
                    co_return StreamEnd::Shutdown;
                }
                log->error("L2 WS error: {}", frame.error);
                co_return StreamEnd::Disconnected;
        }
    }
}

// True when the wait was ended by a change of the signal.
asio::awaitable<bool> back_off(ShutdownReceiver& shutdown, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto outcome = co_await (timer.async_wait(kAwait) || shutdown.changed());
    co_return outcome.index() == 1;
}

asio::awaitable<void> run_ws_client_body(std::string symbol, std::string connect_url,
                                         std::shared_ptr<std::atomic<bool>> connected,
                                         FeedSenders senders, ShutdownReceiver shutdown,
                                         WsClientOptions options) {
    auto log = log_target(kTargetWsClient);
    const auto executor = co_await asio::this_coro::executor;
    const std::string subscribe = l2_subscribe_text(symbol);
    for (;;) {
        if (shutdown.should_stop()) {
            log->info("L2 WS task: shutdown before connect for {}", symbol);
            co_return;
        }
        auto connection = std::make_shared<WebSocketConnection>(executor, options.websocket);
        auto attempt =
            co_await (connection->connect(connect_url) || abort_on_change(shutdown, connection));
        if (attempt.index() == 1) {
            log->info("L2 WS task: shutdown during connect for {}", symbol);
            co_return;
        }
        if (const auto& opened = std::get<0>(attempt); !opened) {
            log->warn("L2 WS connect failed ({}): {}", redact_api_key(connect_url),
                      opened.error().message);
        } else if (auto sent = co_await connection->send_text(subscribe); !sent) {
            log->warn("L2 WS subscribe send failed: {}", sent.error().message);
            if (co_await back_off(shutdown, options.reconnect_delay)) {
                co_return;
            }
            continue;
        } else {
            connected->store(true);
            log->info("L2 WS connected, subscribed to {}", symbol);
            bool stopping = false;
            auto ended = co_await (read_frames(*connection, senders, stopping) ||
                                   watch_while_streaming(shutdown, connection, symbol, stopping));
            // The watcher only ends by being cancelled, so the reader's result is the outcome.
            const auto end = std::get<0>(ended);
            if (end == StreamEnd::ApplicationGone) {
                co_return;
            }
            connected->store(false);
            if (end == StreamEnd::Shutdown) {
                co_return;
            }
        }
        connection.reset();
        log->info("L2 WS disconnected for {}, reconnecting in 5s...", symbol);
        if (co_await back_off(shutdown, options.reconnect_delay)) {
            co_return;
        }
    }
}

}  // namespace

std::string l2_subscribe_text(std::string_view symbol) {
    // Built by hand to keep the key order; the symbol goes through the JSON writer, which
    // replaces invalid UTF-8 instead of throwing.
    const std::string escaped = nlohmann::json(std::string(symbol))
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return R"({"action":"subscribe","symbol":)" + escaped + "}";
}

L2TextKind classify_l2_text(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return L2TextKind::NotJson;
    }
    if (value.is_object()) {
        const auto type = value.find("type");
        if (type != value.end() && type->is_string()) {
            const auto& name = type->get_ref<const std::string&>();
            if (name == "Ping") {
                return L2TextKind::Ping;
            }
            if (name == "Status") {
                return L2TextKind::Status;
            }
        }
    }
    return L2TextKind::Other;
}

asio::awaitable<void> run_ws_client(std::string symbol, std::string connect_url,
                                    std::shared_ptr<std::atomic<bool>> connected,
                                    FeedSenders senders, ShutdownReceiver shutdown,
                                    WsClientOptions options) {
    try {
        co_await run_ws_client_body(std::move(symbol), std::move(connect_url), std::move(connected),
                                    std::move(senders), std::move(shutdown), std::move(options));
    } catch (const std::exception& failure) {
        log_target(kTargetWsClient)->error("L2 WS task failed: {}", failure.what());
    }
}

FeedChannels spawn_ws_client(asio::any_io_executor executor, std::string url, std::string symbol,
                             std::optional<std::string> api_key, ShutdownReceiver shutdown,
                             WsClientOptions options) {
    auto [senders, channels] = make_feed_channels();
    std::string connect_url = with_api_key_query(url, api_key);
    asio::co_spawn(asio::make_strand(executor),
                   run_ws_client(std::move(symbol), std::move(connect_url), channels.connected,
                                 std::move(senders), std::move(shutdown), std::move(options)),
                   asio::detached);
    return std::move(channels);
}

}  // namespace tessary
