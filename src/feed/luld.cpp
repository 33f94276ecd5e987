/*
 * Runs the LULD band client. spawn_luld_client makes the band channel, adds the key to the URL and
 * starts run_luld_client on its own strand; run_luld_client logs any exception from the body. The
 * body fills a WsSessionConfig and gives run_ws_session a BandFeed. BandFeed passes each text
 * frame through parse_luld_text, then sends the bands on the channel or answers a ping with a
 * pong. BandFeed holds only a reference to the sender, which the body's frame owns until the
 * session ends.
 */
#include "feed/luld.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/task_strand.hpp"
#include "feed/json_text.hpp"
#include "feed/ws_session.hpp"
#include "net/url.hpp"

namespace tessary {

namespace asio = boost::asio;

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

class BandFeed final : public WsFeed {
  public:
    explicit BandFeed(Sender<LuldBands>& bands) : bands_(bands) {}

    asio::awaitable<FrameOutcome> on_frame(std::shared_ptr<WebSocketConnection> connection,
                                           WebSocketFrame frame) override {
        // Binary frames mean nothing here, nor does a text too long for any band message.
        if (frame.kind != FrameKind::Text || frame.dropped > 0) co_return FrameOutcome::Continue;
        const auto text = parse_luld_text(frame.data);
        if (text.kind == LuldText::Kind::Bands) {
            // Waits for room in the channel. A false result means the receiving end is gone, and
            // the frame then ends with ConsumerGone instead of Continue.
            const bool sent = co_await bands_.send(text.bands);
            if (!sent) {
                log_target(kTargetLuld)->debug("LULD receiver dropped");
                co_return FrameOutcome::ConsumerGone;
            }
        } else if (text.kind == LuldText::Kind::Ping) {
            // Named first: GCC 12 destroys class temporaries of a co_await expression twice.
            const std::string pong = pong_text();
            (void)co_await connection->send_text(pong);
        }
        co_return FrameOutcome::Continue;
    }

  private:
    Sender<LuldBands>& bands_;
};

// The three shutdown texts are empty here, while the L2 client gives all of them text.
constexpr WsSessionTexts kTexts{
    .target = kTargetLuld,
    .shutdown_before_connect = "",
    .shutdown_during_connect = "",
    .connect_failed = "LULD WS connect failed ({}): {}",
    .subscribe_failed = "LULD WS subscribe send failed: {}",
    .connected = "LULD WS connected, subscribed to {}",
    .shutdown_while_streaming = "",
    .read_error = "LULD WS error: {}",
    .disconnected = "LULD WS disconnected, reconnecting in 5s...",
};

// Reads one member of `data` as a double. A non-object, a missing member or a non-number all give
// 0.0, so {"limit_up": "12"} yields an upper band of 0.0.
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
    WsSessionConfig config;
    config.symbol = std::move(symbol);
    config.url = std::move(url);
    config.connected = std::move(connected);
    config.enabled = std::move(enabled);
    config.poll_interval = options.poll_interval;
    config.reconnect_delay = options.reconnect_delay;
    config.websocket = std::move(options.websocket);
    config.texts = kTexts;
    // Every one of the four rules is set the other way from the L2 client's. This session also
    // gets the enabled flag and poll_interval, which the L2 client leaves unset.
    config.rules = WsSessionRules{.any_change_ends = false,
                                  .close_when_stopped_subscribing = true,
                                  .close_when_consumer_gone = false,
                                  .clear_connected_on_stop = false};
    // The feed refers to `bands`, which this frame keeps until the session has ended.
    co_await run_ws_session(std::move(config), std::make_unique<BandFeed>(bands),
                            std::move(shutdown));
}

}  // namespace

// Anything that is not a JSON object with a string "type" stays Ignore. A "Luld" text without
// "data" is ignored. One with "data" becomes Bands even when data is not an object:
// {"type":"Luld","data":null} yields upper 0.0 and lower 0.0.
LuldText parse_luld_text(std::string_view text) {
    nlohmann::json value;
    LuldText out;
    if (parse_json_text(text, value) != JsonText::Parsed || !value.is_object()) {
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
    // An exception from anywhere in the session ends the task with one error line; nothing here
    // starts it again.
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
    // The sender moves into the task and only the receiver goes back to the caller.
    auto [sender, receiver] = make_channel<LuldBands>(kLuldChannelCapacity);
    std::string band_url = with_api_key_query(url, api_key);
    spawn_task(make_task_strand(executor),
               run_luld_client(std::move(band_url), std::move(symbol), std::move(luld_connected),
                               std::move(luld_enabled), std::move(sender), std::move(shutdown),
                               std::move(options)),
               TaskName{kTargetLuld, "LULD band"});
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(receiver);
}

}  // namespace tessary
