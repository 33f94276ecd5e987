/*
 * Runs the relay L2 WebSocket client. spawn_ws_client makes the five feed channels, adds the key
 * to the URL and starts run_ws_client on its own strand, sharing the connected flag with the
 * returned channels. run_ws_client_body sets up run_ws_session with an L2Feed. L2Feed logs and
 * drops over-long frames, classifies text frames and answers or logs them, and decodes binary
 * frames as envelopes. It checks each envelope for a sequence gap and hands it to
 * forward_l2_message. last_seq_ is reset on each subscribe, so a new connection reports no gap
 * against the old one.
 */
#include "feed/ws_client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/task_strand.hpp"
#include "feed/json_text.hpp"
#include "feed/ws_session.hpp"
#include "net/url.hpp"
#include "text/utf8.hpp"
#include "wire/messages.hpp"

namespace tessary {

namespace asio = boost::asio;

namespace {

// How much of a text that is too long to keep goes into its log line.
constexpr std::size_t kLoggedHead = 256;

// The frame's full length: the bytes kept plus the count of bytes dropped.
std::size_t full_size(const WebSocketFrame& frame) {
    return frame.data.size() + frame.dropped;
}

// The start of an over-long text, cut where a character starts, and its size.
std::string cut_text_summary(const WebSocketFrame& frame) {
    // Cuts at kLoggedHead bytes. Only when that cut falls inside the text does it back up to where
    // the head's last character starts, so no partial character is logged.
    std::string_view head = frame.data.substr(0, kLoggedHead);
    if (head.size() < frame.data.size()) head = head.substr(0, last_code_point_start(head));
    // The kept size is what the log line calls the limit.
    return fmt::format("{}... ({} bytes, over the limit of {})", head, full_size(frame),
                       frame.data.size());
}

std::string cut_binary_summary(const WebSocketFrame& frame) {
    return fmt::format("message of {} bytes, over the limit of {}", full_size(frame),
                       frame.data.size());
}

class L2Feed final : public WsFeed {
  public:
    explicit L2Feed(FeedSenders& senders) : senders_(senders), log_(log_target(kTargetWsClient)) {}

    // With last_seq_ at 0, check_seq_gap reports no gap for the first envelope after a subscribe
    // and only records its sequence.
    void on_subscribed() override { last_seq_ = 0; }

    asio::awaitable<FrameOutcome> on_frame(std::shared_ptr<WebSocketConnection> connection,
                                           WebSocketFrame frame) override {
        // Over-long frames are logged at debug by head or size only, and the connection keeps
        // going.
        if (frame.dropped > 0) {
            // Too long for any relay message: dropped, the connection goes on.
            if (frame.kind == FrameKind::Text) {
                log_->debug("L2 WS unknown text message: {}", cut_text_summary(frame));
            } else {
                log_->debug("Failed to decode msgpack L2 message: {}", cut_binary_summary(frame));
            }
            co_return FrameOutcome::Continue;
        }
        // Text frames never end the session: whatever their kind, the outcome is Continue.
        if (frame.kind == FrameKind::Text) {
            co_await handle_text(std::move(connection), std::move(frame));
            co_return FrameOutcome::Continue;
        }
        // Views the frame's bytes as unsigned without copying them; `frame` stays alive until the
        // decode is done.
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(frame.data.data()), frame.data.size());
        auto envelope = decode_envelope(bytes);
        if (!envelope) {
            log_->debug("Failed to decode msgpack L2 message: {}", envelope.error().message);
            co_return FrameOutcome::Continue;
        }
        // For example, last_seq_ 41 and seq 45 log 3 missed messages, then last_seq_ becomes 45.
        check_seq_gap_ws(envelope->seq, last_seq_);
        // True only when the depth, trade or volume receiver is gone. A gone contract or status
        // receiver is not reported, and neither are entries cut short mid-snapshot.
        const bool consumer_gone = co_await forward_l2_message(
            std::move(envelope->message), senders_.depth, senders_.trade, senders_.volume,
            senders_.contract, senders_.status);
        if (consumer_gone) {
            log_->debug("Receiver dropped, closing WS");
            co_return FrameOutcome::ConsumerGone;
        }
        co_return FrameOutcome::Continue;
    }

  private:
    static asio::awaitable<void> handle_text(std::shared_ptr<WebSocketConnection> connection,
                                             WebSocketFrame frame) {
        auto log = log_target(kTargetWsClient);
        // NotJson texts are dropped without a log line. Status and Other texts are logged whole,
        // which is safe because frames over the size limit never reach here.
        switch (classify_l2_text(frame.data)) {
            case L2TextKind::NotJson:
                break;
            case L2TextKind::Ping: {
                // Named first: GCC 12 destroys class temporaries of a co_await expression twice.
                const std::string pong = pong_text();
                (void)co_await connection->send_text(pong);
                break;
            }
            case L2TextKind::Status:
                log->debug("L2 WS status message: {}", frame.data);
                break;
            case L2TextKind::Other:
                log->debug("L2 WS unknown text message: {}", frame.data);
                break;
        }
    }

    // Refers to the FeedSenders held by run_ws_client_body's frame, which outlives the session and
    // so this feed.
    FeedSenders& senders_;
    // Looked up once: the look-up takes the log registry's lock, too much for every message.
    const std::shared_ptr<spdlog::logger> log_;
    // Sequence number of the last envelope seen on the current subscription; 0 means none yet.
    std::uint64_t last_seq_ = 0;
};

constexpr WsSessionTexts kTexts{
    .target = kTargetWsClient,
    .shutdown_before_connect = "L2 WS task: shutdown before connect for {}",
    .shutdown_during_connect = "L2 WS task: shutdown during connect for {}",
    .connect_failed = "L2 WS connect failed ({}): {}",
    .subscribe_failed = "L2 WS subscribe send failed: {}",
    .connected = "L2 WS connected, subscribed to {}",
    .shutdown_while_streaming = "L2 WS task: shutdown signal for {}, closing",
    .read_error = "L2 WS error: {}",
    .disconnected = "L2 WS disconnected for {}, reconnecting in 5s...",
};

asio::awaitable<void> run_ws_client_body(std::string symbol, std::string connect_url,
                                         std::shared_ptr<std::atomic<bool>> connected,
                                         FeedSenders senders, ShutdownReceiver shutdown,
                                         WsClientOptions options) {
    WsSessionConfig config;
    config.symbol = std::move(symbol);
    config.url = std::move(connect_url);
    config.connected = std::move(connected);
    config.reconnect_delay = options.reconnect_delay;
    config.websocket = std::move(options.websocket);
    config.texts = kTexts;
    // Ends on any change, closes when a consumer is gone and clears the connected flag on stop,
    // unlike the LULD client.
    config.rules = WsSessionRules{.any_change_ends = true,
                                  .close_when_stopped_subscribing = false,
                                  .close_when_consumer_gone = true,
                                  .clear_connected_on_stop = true};
    // The feed refers to `senders`, which this frame keeps until the session has ended.
    co_await run_ws_session(std::move(config), std::make_unique<L2Feed>(senders),
                            std::move(shutdown));
}

}  // namespace

// A TooDeep text counts as Other rather than NotJson. Only an object with a string "type" of
// "Ping" or "Status" gets its own kind: {"type":5} and [1] both give Other.
L2TextKind classify_l2_text(std::string_view text) {
    nlohmann::json value;
    switch (parse_json_text(text, value)) {
        case JsonText::NotJson:
            return L2TextKind::NotJson;
        case JsonText::TooDeep:
            return L2TextKind::Other;
        case JsonText::Parsed:
            break;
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
    // channels.connected is copied into the task, so the task and the returned channels share one
    // flag.
    auto [senders, channels] = make_feed_channels();
    std::string connect_url = with_api_key_query(url, api_key);
    spawn_task(make_task_strand(executor),
               run_ws_client(std::move(symbol), std::move(connect_url), channels.connected,
                             std::move(senders), std::move(shutdown), std::move(options)),
               TaskName{kTargetWsClient, "L2 WebSocket"});
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(channels);
}

// Fixes the log target and the "L2" label, so a gap reads as "L2 seq gap: 3 messages missed
// (last=41, got=45)".
void check_seq_gap_ws(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(kTargetWsClient, "L2", seq, last_seq);
}

}  // namespace tessary
