#include "feed/luld.hpp"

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
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "net/url.hpp"

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Flag = std::shared_ptr<std::atomic<bool>>;

// Outside the coroutines: GCC 12 miscompiles braced JSON initialisers inside a coroutine body.
std::string pong_text() {
    return nlohmann::json{{"action", "pong"}}.dump();
}

enum class StreamEnd { Disconnected, ReceiverGone, Shutdown };

// Why the watcher closed the connection; read by the reader on the same strand.
struct StreamFlags {
    bool stopping = false;
    bool disabling = false;
};

// Waits for `delay`; true when the signal asked to stop first (a change to false goes on waiting).
asio::awaitable<bool> pause(ShutdownReceiver& shutdown, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    for (;;) {
        if (shutdown.should_stop()) {
            co_return true;
        }
        auto outcome = co_await (timer.async_wait(kAwait) || shutdown.changed());
        if (outcome.index() == 0) {
            co_return shutdown.should_stop();
        }
    }
}

asio::awaitable<void> abort_on_stop(ShutdownReceiver& shutdown,
                                    std::shared_ptr<WebSocketConnection> connection) {
    while (!shutdown.should_stop()) {
        co_await shutdown.changed();
    }
    connection->abort();
}

// A Beast read must not be cancelled, so the reader never waits with a time limit: this watcher
// looks at the display flag every poll interval and at the signal as it changes, and closes the
// connection (which ends the pending read) when either says so. It then waits to be cancelled.
asio::awaitable<void> watch_while_streaming(ShutdownReceiver& shutdown, const Flag& enabled,
                                            std::shared_ptr<WebSocketConnection> connection,
                                            std::chrono::milliseconds poll, StreamFlags& flags) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer tick(executor, poll);
        co_await (tick.async_wait(kAwait) || shutdown.changed());
        if (shutdown.should_stop()) {
            flags.stopping = true;
            break;
        }
        if (!enabled->load()) {
            flags.disabling = true;
            break;
        }
    }
    co_await connection->close();
    asio::steady_timer park(executor, asio::steady_timer::time_point::max());
    co_await park.async_wait(kAwait);
}

asio::awaitable<StreamEnd> read_bands(WebSocketConnection& connection, Sender<LuldBands>& bands,
                                      const StreamFlags& flags) {
    auto log = log_target(kTargetLuld);
    for (;;) {
        const auto frame = co_await connection.read();
        switch (frame.kind) {
            case FrameKind::Text: {
                const auto text = parse_luld_text(frame.data);
                if (text.kind == LuldText::Kind::Bands) {
                    if (!co_await bands.send(text.bands)) {
                        log->debug("LULD receiver dropped");
                        co_return StreamEnd::ReceiverGone;
                    }
                } else if (text.kind == LuldText::Kind::Ping) {
                    // Named first: GCC 12 destroys class temporaries of a co_await expression
                    // twice.
                    const std::string pong = pong_text();
                    (void)co_await connection.send_text(pong);
                }
                break;
            }
            case FrameKind::Binary:
                break;
            case FrameKind::Close:
            case FrameKind::End:
                co_return flags.stopping ? StreamEnd::Shutdown : StreamEnd::Disconnected;
            case FrameKind::Error:
                if (flags.stopping) {
                    co_return StreamEnd::Shutdown;
                }
                if (!flags.disabling) {
                    log->error("LULD WS error: {}", frame.error);
                }
                co_return StreamEnd::Disconnected;
        }
    }
}

double band_value(const nlohmann::json& data, const std::string& name) {
    if (!data.is_object()) {
        return 0.0;
    }
    const auto member = data.find(name);
    if (member == data.end() || !member->is_number()) {
        return 0.0;
    }
    return member->get<double>();
}

asio::awaitable<void> run_luld_client_body(std::string url, std::string symbol, Flag connected,
                                           Flag enabled, Sender<LuldBands> bands,
                                           ShutdownReceiver shutdown, LuldOptions options) {
    auto log = log_target(kTargetLuld);
    const auto executor = co_await asio::this_coro::executor;
    const std::string subscribe = luld_subscribe_text(symbol);
    for (;;) {
        if (shutdown.should_stop()) {
            co_return;
        }
        if (!enabled->load()) {
            connected->store(false);
            if (co_await pause(shutdown, options.poll_interval)) {
                co_return;
            }
            continue;
        }
        auto connection = std::make_shared<WebSocketConnection>(executor, options.websocket);
        auto attempt = co_await (connection->connect(url) || abort_on_stop(shutdown, connection));
        if (attempt.index() == 1) {
            co_return;
        }
        if (const auto& opened = std::get<0>(attempt); !opened) {
            log->warn("LULD WS connect failed ({}): {}", redact_api_key(url),
                      opened.error().message);
        } else {
            auto sent = co_await connection->send_text(subscribe);
            if (shutdown.should_stop()) {
                co_await connection->close();
                co_return;
            }
            if (!sent) {
                log->warn("LULD WS subscribe send failed: {}", sent.error().message);
                if (co_await pause(shutdown, options.reconnect_delay)) {
                    co_await connection->close();
                    co_return;
                }
                continue;  // the connection is dropped without a Close frame
            }
            connected->store(true);
            log->info("LULD WS connected, subscribed to {}", symbol);
            StreamFlags flags;
            auto ended = co_await (
                read_bands(*connection, bands, flags) ||
                watch_while_streaming(shutdown, enabled, connection, options.poll_interval, flags));
            // The watcher only ends by being cancelled, so the reader's result is the outcome.
            const auto end = std::get<0>(ended);
            if (end != StreamEnd::Disconnected) {
                co_return;
            }
            connected->store(false);
            connection.reset();
        }
        if (!enabled->load()) {
            continue;
        }
        log->info("LULD WS disconnected, reconnecting in 5s...");
        if (co_await pause(shutdown, options.reconnect_delay)) {
            co_return;
        }
    }
}

}  // namespace

std::string luld_subscribe_text(std::string_view symbol) {
    // Built by hand to keep the key order; invalid UTF-8 in the symbol is replaced, not thrown.
    const std::string escaped = nlohmann::json(std::string(symbol))
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return R"({"action":"subscribe","symbol":)" + escaped + "}";
}

LuldText parse_luld_text(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    LuldText out;
    if (value.is_discarded() || !value.is_object()) {
        return out;
    }
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) {
        return out;
    }
    const auto& name = type->get_ref<const std::string&>();
    if (name == "Ping") {
        out.kind = LuldText::Kind::Ping;
    } else if (name == "Luld") {
        const auto data = value.find("data");
        if (data == value.end()) {
            return out;
        }
        out.kind = LuldText::Kind::Bands;
        out.bands.upper = band_value(*data, "limit_up");
        out.bands.lower = band_value(*data, "limit_down");
    }
    return out;
}

asio::awaitable<void> run_luld_client(std::string url, std::string symbol, Flag luld_connected,
                                      Flag luld_enabled, Sender<LuldBands> bands,
                                      ShutdownReceiver shutdown, LuldOptions options) {
    try {
        co_await run_luld_client_body(std::move(url), std::move(symbol), std::move(luld_connected),
                                      std::move(luld_enabled), std::move(bands),
                                      std::move(shutdown), std::move(options));
    } catch (const std::exception& failure) {
        log_target(kTargetLuld)->error("LULD task failed: {}", failure.what());
    }
}

Receiver<LuldBands> spawn_luld_client(asio::any_io_executor executor, std::string url,
                                      std::string symbol, Flag luld_connected, Flag luld_enabled,
                                      std::optional<std::string> api_key, ShutdownReceiver shutdown,
                                      LuldOptions options) {
    auto [sender, receiver] = make_channel<LuldBands>(kLuldChannelCapacity);
    std::string band_url = with_api_key_query(url, api_key);
    asio::co_spawn(asio::make_strand(executor),
                   run_luld_client(std::move(band_url), std::move(symbol),
                                   std::move(luld_connected), std::move(luld_enabled),
                                   std::move(sender), std::move(shutdown), std::move(options)),
                   asio::detached);
    return std::move(receiver);
}

}  // namespace tessary
