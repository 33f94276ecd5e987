#include "feed/ws_session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "net/url.hpp"

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The coroutines of this namespace keep references: each is awaited at once, in the same
// full-expression, by the next one up, and all of them by run_ws_session, whose frame owns the
// Session and what it refers to.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Why the watcher closed the connection; read by the reader on the same strand.
struct StreamFlags {
    bool stopping = false;
    bool disabling = false;
};

// One session's inputs, shared by its coroutines. Those are free functions taking it by
// reference: written as member coroutines (with a switch on a co_await) GCC 12's code resumed
// the loop with a null `this`.
struct Session {
    Session(const WsSessionConfig& config, WsFeed& feed, ShutdownReceiver& shutdown)
        : config(config),
          rules(config.rules),
          texts(config.texts),
          feed(feed),
          shutdown(shutdown),
          log(log_target(config.texts.target)),
          subscribe(subscribe_text(config.symbol)) {}

    bool enabled() const { return !config.enabled || config.enabled->load(); }

    template <class... Args>
    void info(std::string_view text, const Args&... args) const {
        if (!text.empty()) log->info(fmt::runtime(text), args...);
    }

    const WsSessionConfig& config;
    const WsSessionRules& rules;
    const WsSessionTexts& texts;
    WsFeed& feed;
    ShutdownReceiver& shutdown;
    std::shared_ptr<spdlog::logger> log;
    const std::string subscribe;
};

// Waits for `delay`; true when the signal ended the wait (see WsSessionRules).
asio::awaitable<bool> pause(Session& s, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    for (;;) {
        if (!s.rules.any_change_ends && s.shutdown.should_stop()) co_return true;
        auto outcome = co_await (timer.async_wait(kAwait) || s.shutdown.changed());
        if (outcome.index() == 0) co_return !s.rules.any_change_ends && s.shutdown.should_stop();
        if (s.rules.any_change_ends) co_return true;
    }
}

// Abandons a connect when the signal says so: dropping the socket ends every step at once.
asio::awaitable<void> abort_on_signal(Session& s, std::shared_ptr<WebSocketConnection> connection) {
    if (s.rules.any_change_ends) {
        co_await s.shutdown.changed();
    } else {
        while (!s.shutdown.should_stop()) co_await s.shutdown.changed();
    }
    connection->abort();
}

asio::awaitable<SessionEnd> read_frames(Session& s, std::shared_ptr<WebSocketConnection> connection,
                                        const StreamFlags& flags) {
    for (;;) {
        auto frame = co_await connection->read();
        switch (frame.kind) {
            case FrameKind::Binary:
            case FrameKind::Text: {
                const FrameOutcome outcome = co_await s.feed.on_frame(connection, std::move(frame));
                if (outcome == FrameOutcome::ConsumerGone) {
                    if (s.rules.close_when_consumer_gone) co_await connection->close();
                    co_return SessionEnd::ConsumerGone;
                }
                break;
            }
            case FrameKind::Close:
            case FrameKind::End:
                co_return flags.stopping ? SessionEnd::Stopped : SessionEnd::Disconnected;
            case FrameKind::Error:
                if (flags.stopping) co_return SessionEnd::Stopped;
                // Switching the display off may break a read under way; that is no error.
                if (!flags.disabling) s.log->error(fmt::runtime(s.texts.read_error), frame.error);
                co_return SessionEnd::Disconnected;
        }
    }
}

// A Beast read must not be cancelled (the stream is unusable afterwards), so the reader never
// waits with a time limit: this watcher looks at the signal as it changes (and at the display
// switch every poll interval) and closes the connection when either says so, which ends the
// pending read. It then waits to be cancelled when the reader is done.
asio::awaitable<void> watch(Session& s, std::shared_ptr<WebSocketConnection> connection,
                            StreamFlags& flags) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (s.config.enabled) {
            asio::steady_timer tick(executor, s.config.poll_interval);
            co_await (tick.async_wait(kAwait) || s.shutdown.changed());
        } else {
            co_await s.shutdown.changed();
        }
        if (s.shutdown.should_stop()) {
            flags.stopping = true;
            s.info(s.texts.shutdown_while_streaming, s.config.symbol);
            break;
        }
        if (!s.enabled()) {
            flags.disabling = true;
            break;
        }
    }
    co_await connection->close();
    asio::steady_timer park(executor, asio::steady_timer::time_point::max());
    co_await park.async_wait(kAwait);
}

// One connection, from the connect to its end.
asio::awaitable<SessionEnd> run_connection(Session& s) {
    const auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<WebSocketConnection>(executor, s.config.websocket);
    auto attempt = co_await (connection->connect(s.config.url) || abort_on_signal(s, connection));
    if (attempt.index() == 1) {
        s.info(s.texts.shutdown_during_connect, s.config.symbol);
        co_return SessionEnd::Stopped;
    }
    if (const auto& opened = std::get<0>(attempt); !opened) {
        s.log->warn(fmt::runtime(s.texts.connect_failed), redact_api_key(s.config.url),
                    opened.error().message);
        co_return SessionEnd::Disconnected;
    }
    auto sent = co_await connection->send_text(s.subscribe);
    if (s.rules.close_when_stopped_subscribing && s.shutdown.should_stop()) {
        co_await connection->close();
        co_return SessionEnd::Stopped;
    }
    if (!sent) {
        s.log->warn(fmt::runtime(s.texts.subscribe_failed), sent.error().message);
        // The connection is held through the wait, then dropped without a Close frame.
        const bool stopped = co_await pause(s, s.config.reconnect_delay);
        if (stopped) {
            if (s.rules.close_when_stopped_subscribing) co_await connection->close();
            co_return SessionEnd::Stopped;
        }
        co_return SessionEnd::SubscribeFailed;
    }
    s.config.connected->store(true);
    s.info(s.texts.connected, s.config.symbol);
    s.feed.on_subscribed();
    StreamFlags flags;
    auto ended = co_await (read_frames(s, connection, flags) || watch(s, connection, flags));
    // The watcher only ends by being cancelled, so the reader's result is the outcome.
    const SessionEnd end = std::get<0>(ended);
    if (end == SessionEnd::Disconnected ||
        (end == SessionEnd::Stopped && s.rules.clear_connected_on_stop)) {
        s.config.connected->store(false);
    }
    co_return end;
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

asio::awaitable<void> run_ws_session(WsSessionConfig config, std::unique_ptr<WsFeed> feed,
                                     ShutdownReceiver shutdown) {
    Session s(config, *feed, shutdown);
    // The outer loop: it only looks at the signal and the display switch, logs and backs off.
    for (;;) {
        if (shutdown.should_stop()) {
            s.info(config.texts.shutdown_before_connect, config.symbol);
            co_return;
        }
        if (!s.enabled()) {
            config.connected->store(false);
            const bool stopped = co_await pause(s, config.poll_interval);
            if (stopped) co_return;
            continue;
        }
        const SessionEnd end = co_await run_connection(s);
        if (end == SessionEnd::Stopped || end == SessionEnd::ConsumerGone) co_return;
        if (end == SessionEnd::SubscribeFailed) continue;
        // A display switched off is no failure: straight back to idle.
        if (!s.enabled()) continue;
        s.info(config.texts.disconnected, config.symbol);
        const bool stopped = co_await pause(s, config.reconnect_delay);
        if (stopped) co_return;
    }
}

std::string subscribe_text(std::string_view symbol) {
    // Built by hand to keep the key order; the symbol goes through the JSON writer, which
    // replaces invalid UTF-8 instead of throwing.
    const std::string escaped = nlohmann::json(std::string(symbol))
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return R"({"action":"subscribe","symbol":)" + escaped + "}";
}

// Outside the coroutines: GCC 12 miscompiles braced JSON initialisers inside a coroutine body.
std::string pong_text() {
    return nlohmann::json{{"action", "pong"}}.dump();
}

}  // namespace tessary
