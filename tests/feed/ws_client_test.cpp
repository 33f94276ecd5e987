// test label: concurrent
#include "feed/ws_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "feed/ws_session.hpp"
#include "feed_test_support.hpp"
#include "log_capture.hpp"
#include "raw_ws_peer.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(WsClientTexts, SubscribeTextIsCompactWithTheSymbolEscaped) {
    EXPECT_EQ(subscribe_text("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(subscribe_text(R"(A"B\C)"), R"({"action":"subscribe","symbol":"A\"B\\C"})");
    // Invalid UTF-8 from the command line must not throw inside the task.
    EXPECT_EQ(subscribe_text("A\xff"), "{\"action\":\"subscribe\",\"symbol\":\"A\xEF\xBF\xBD\"}");
}

TEST(WsClientTexts, TextFramesAreClassifiedExactly) {
    const std::pair<const char*, L2TextKind> cases[] = {
        {R"({"type":"Ping"})", L2TextKind::Ping},
        {R"({"type":"Ping","ts":1})", L2TextKind::Ping},
        {R"({"type":"Status","message":"ok"})", L2TextKind::Status},
        {R"({"type":"ping"})", L2TextKind::Other},
        {R"({"type":"Ping "})", L2TextKind::Other},
        {R"({"type":1})", L2TextKind::Other},
        {R"({"kind":"Ping"})", L2TextKind::Other},
        {R"(["Ping"])", L2TextKind::Other},
        {R"("Ping")", L2TextKind::Other},
        {"Ping", L2TextKind::NotJson},
        {"", L2TextKind::NotJson},
        {R"({"type":"Ping")", L2TextKind::NotJson},
    };
    for (const auto& [text, kind] : cases) {
        EXPECT_EQ(classify_l2_text(text), kind) << text;
    }
}

// The fixture below sets reconnect_delay to 100ms, yet the disconnect line it later waits for
// still reads "reconnecting in 5s", so that log text does not follow the configured delay.
TEST(WsClientTexts, DefaultBackOffIsFiveSeconds) {
    EXPECT_EQ(WsClientOptions{}.reconnect_delay, 5s);
}

// Each test gets its own log capture, raw WebSocket peer, two-thread runtime and shutdown signal
// pair. The client built by spawn() uses the short delays set in the constructor.
class WsClientTest : public ::testing::Test {
  protected:
    // The sender and receiver sit in optionals so a test can replace the pair or reset the sender
    // to act out a dropped sending end. The 100ms back-off and 500ms close timeout keep reconnects
    // and close handshakes well inside the 10s waits used below.
    WsClientTest() : runtime_(2) {
        auto [sender, receiver] = make_shutdown_signal();
        shutdown_tx_.emplace(std::move(sender));
        shutdown_rx_.emplace(std::move(receiver));
        options_.reconnect_delay = 100ms;
        options_.websocket.close_timeout = 500ms;
    }

    // The query is appended after the path as given. With the empty default the URL ends at
    // /api/ws/l2.
    std::string url(const std::string& query = "") const {
        return "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/api/ws/l2" + query;
    }

    // An empty target falls back to url(). The receiver is dereferenced from shutdown_rx_, so it
    // must be engaged; the constructor and the loop in the streaming shutdown test always emplace
    // it first. The symbol is fixed at ABAT, which the log checks rely on.
    FeedChannels spawn(std::optional<std::string> api_key = std::nullopt, std::string target = "") {
        return spawn_ws_client(runtime_.executor(), target.empty() ? url() : target, "ABAT",
                               std::move(api_key), *shutdown_rx_, options_);
    }

    // Accepts the client and checks its subscribe text.
    void accept_subscribed() {
        peer_.accept();
        auto subscribe = peer_.read_frame();
        ASSERT_TRUE(subscribe.has_value());
        EXPECT_EQ(subscribe->opcode, RawWsPeer::kText);
        EXPECT_EQ(subscribe->payload, R"({"action":"subscribe","symbol":"ABAT"})");
        // connects_ counts subscriptions over the whole test, so after a reconnect the wait
        // expects the connected line twice rather than once.
        ++connects_;
        ASSERT_TRUE(wait_until([&] {
            return logs_.count(" INFO tessary::ws_client: L2 WS connected, subscribed to ABAT") ==
                   connects_;
        }));
    }

    // Sends a marker text and waits until it was handled: everything sent before it was too.
    void sync(const std::string& marker) {
        // The marker is sent as {"type":"marker-N"}, an unknown type that the client logs with its
        // full text. Frames on one connection are handled in order, so the marker's log line shows
        // that every earlier frame has been processed.
        peer_.send_frame(RawWsPeer::kText, R"({"type":")" + marker + R"("})");
        ASSERT_TRUE(logs_.wait_for(marker, 10s));
    }

    void stop() { shutdown_tx_->send(true); }

    // Members are destroyed in reverse order, so runtime_ goes first and the capture and peer
    // outlive any work still running on it.
    LogCapture logs_;
    RawWsPeer peer_;
    Runtime runtime_;
    WsClientOptions options_;
    std::optional<ShutdownSender> shutdown_tx_;
    std::optional<ShutdownReceiver> shutdown_rx_;
    std::size_t connects_ = 0;
};

// Two separate heartbeats are checked. A JSON text {"type":"Ping"} gets the text reply
// {"action":"pong"}, while a WebSocket control Ping gets a control Pong that echoes the payload
// "hb-7" byte for byte.
TEST_F(WsClientTest, SubscribesAndAnswersBothKindsOfPing) {
    auto channels = spawn();
    accept_subscribed();
    EXPECT_TRUE(channels.connected->load());

    peer_.send_frame(RawWsPeer::kText, R"({"type":"Ping"})");
    auto pong = peer_.read_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, RawWsPeer::kText);
    EXPECT_EQ(pong->payload, R"({"action":"pong"})");

    peer_.send_frame(RawWsPeer::kPing, "hb-7");
    auto ws_pong = peer_.read_frame();
    ASSERT_TRUE(ws_pong.has_value());
    EXPECT_EQ(ws_pong->opcode, RawWsPeer::kPong);
    EXPECT_EQ(ws_pong->payload, "hb-7");
    stop();
}

// Of the three frames, the Status text is logged at DEBUG with its full body and the lowercase
// "ping" is logged as an unknown text. The non-JSON text leaves no line at all, which is why
// "plain words" must count zero after the marker sync.
TEST_F(WsClientTest, StatusAndUnknownTextsAreLoggedAndNonJsonIsNot) {
    auto channels = spawn();
    accept_subscribed();
    peer_.send_frame(RawWsPeer::kText, R"({"type":"Status","message":"relay ok"})");
    peer_.send_frame(RawWsPeer::kText, "plain words, not json");
    peer_.send_frame(RawWsPeer::kText, R"({"type":"ping"})");
    sync("marker-1");
    EXPECT_EQ(
        logs_.count(
            R"(DEBUG tessary::ws_client: L2 WS status message: {"type":"Status","message":"relay ok"})"),
        1u);
    EXPECT_EQ(
        logs_.count(R"(DEBUG tessary::ws_client: L2 WS unknown text message: {"type":"ping"})"),
        1u);
    EXPECT_EQ(logs_.count("plain words"), 0u);
    stop();
}

// depth_envelope is called as (sequence, position, price), as the checks below show. Sequence 1 is
// followed by bytes that fail to decode and then by sequence 5. The gap line reports 5 - 1 - 1 = 3
// missed messages, and the bad frame neither closes the connection nor counts toward the gap.
TEST_F(WsClientTest, UndecodableFramesAreDroppedAndTheConnectionStays) {
    auto channels = spawn();
    accept_subscribed();
    peer_.send_frame(RawWsPeer::kBinary, depth_envelope(1, 0, 1.5));
    peer_.send_frame(RawWsPeer::kBinary, std::string("\x93\x01\x02", 3));
    peer_.send_frame(RawWsPeer::kBinary, depth_envelope(5, 1, 1.25));
    // The gap line is written only while the sequence-5 envelope is handled, after the frame
    // before it, so once it appears the decode-failure line is already in the capture.
    ASSERT_TRUE(logs_.wait_for("L2 seq gap", 10s));
    EXPECT_EQ(logs_.count("DEBUG tessary::ws_client: Failed to decode msgpack L2 message: "), 1u);
    EXPECT_EQ(
        logs_.count(" WARN tessary::ws_client: L2 seq gap: 3 messages missed (last=1, got=5)"), 1u);
    std::optional<DepthUpdate> first;
    std::optional<DepthUpdate> second;
    // Both good envelopes reach the depth channel in order. The first carries price 1.5 from
    // sequence 1 and the second carries position 1 from sequence 5.
    ASSERT_TRUE(wait_until([&] { return (first = channels.depth_rx.try_recv()).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return (second = channels.depth_rx.try_recv()).has_value(); }));
    EXPECT_EQ(first->price, 1.5);
    EXPECT_EQ(second->position, 1);
    EXPECT_TRUE(channels.connected->load());
    stop();
}

// The relay starts the close with a status payload. The client must answer with its own Close, and
// once the socket drops it logs the disconnect, clears the connected flag, waits the back-off and
// subscribes again on a fresh connection.
TEST_F(WsClientTest, RelayCloseLeadsToBackOffAndAFreshSubscription) {
    auto channels = spawn();
    accept_subscribed();
    peer_.send_frame(RawWsPeer::kBinary, depth_envelope(40, 0, 2.0));
    peer_.send_frame(RawWsPeer::kClose, std::string("\x03\xe8", 2));
    auto answer = peer_.read_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->opcode, RawWsPeer::kClose);
    peer_.close_socket();
    ASSERT_TRUE(logs_.wait_for(
        " INFO tessary::ws_client: L2 WS disconnected for ABAT, reconnecting in 5s...", 10s));
    EXPECT_TRUE(wait_until([&] { return !channels.connected->load(); }));

    accept_subscribed();
    EXPECT_TRUE(channels.connected->load());
    // The first envelope of a connection never counts as a gap.
    peer_.send_frame(RawWsPeer::kBinary, depth_envelope(900, 0, 2.5));
    sync("marker-2");
    // Sequence 900 after 40 would count as a gap if the last sequence carried over from the old
    // connection. A count of zero shows that tracking restarts with each connection.
    EXPECT_EQ(logs_.count("L2 seq gap"), 0u);
    EXPECT_EQ(logs_.count("ERROR"), 0u);
    stop();
}

// The signal is already true when the task starts. It writes its one line and closes the depth
// channel without opening a TCP connection, which connection_pending(0ms) confirms by finding
// nothing queued at the peer.
TEST_F(WsClientTest, ShutdownBeforeConnect) {
    stop();
    auto channels = spawn();
    ChannelEnd end(runtime_.executor(), std::move(channels.depth_rx));
    ASSERT_TRUE(end.ended_within(10s));
    EXPECT_EQ(logs_.count(" INFO tessary::ws_client: L2 WS task: shutdown before connect for ABAT"),
              1u);
    EXPECT_FALSE(peer_.connection_pending(0ms));
}

// With TCP accepted and the HTTP upgrade left unanswered, the stop arrives while the connect is
// still pending. The task must give up with the shutdown line and must not report it as a failed
// connect.
TEST_F(WsClientTest, ShutdownDuringConnect) {
    auto channels = spawn();
    peer_.accept_tcp();  // the handshake is never answered
    stop();
    ChannelEnd end(runtime_.executor(), std::move(channels.depth_rx));
    ASSERT_TRUE(end.ended_within(10s));
    EXPECT_EQ(logs_.count(" INFO tessary::ws_client: L2 WS task: shutdown during connect for ABAT"),
              1u);
    EXPECT_EQ(logs_.count("connect failed"), 0u);
}

// True and a dropped sending end both mean stop; either sends the Close frame.
TEST_F(WsClientTest, ShutdownWhileStreamingSendsCloseAndEnds) {
    // The loop runs twice on one fixture, so each pass builds a fresh signal pair. Emplacing drops
    // the previous pair, whose client has already ended. The log capture accumulates across
    // passes, so `before` isolates this pass's count, and accept_subscribed expects a second
    // connected line on the second pass.
    for (const bool drop_sender : {false, true}) {
        SCOPED_TRACE(drop_sender ? "sender dropped" : "true sent");
        auto [sender, receiver] = make_shutdown_signal();
        shutdown_tx_.emplace(std::move(sender));
        shutdown_rx_.emplace(std::move(receiver));
        const auto before = logs_.count("shutdown signal for ABAT, closing");
        auto channels = spawn();
        accept_subscribed();
        ChannelEnd end(runtime_.executor(), std::move(channels.depth_rx));
        if (drop_sender) {
            shutdown_tx_.reset();
        } else {
            stop();
        }
        // The client's Close carries an empty payload. The peer then answers and drops the socket
        // so the handshake finishes before the 500ms close timeout.
        auto close = peer_.read_frame();
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->opcode, RawWsPeer::kClose);
        EXPECT_EQ(close->payload, "");
        peer_.send_frame(RawWsPeer::kClose, "");
        peer_.close_socket();
        ASSERT_TRUE(end.ended_within(10s));
        EXPECT_FALSE(channels.connected->load());
        EXPECT_EQ(logs_.count(" INFO tessary::ws_client: L2 WS task: shutdown signal for ABAT, "
                              "closing") -
                      before,
                  1u);
    }
    // Neither pass takes the reconnect path, because a shutdown ends the task instead of backing
    // off.
    EXPECT_EQ(logs_.count("disconnected"), 0u);
}

// With a 60s back-off the task is sitting in its wait when the stop arrives. The channel ending
// within 10s shows that the signal cuts the wait short, and the unchanged line count shows that
// this path writes nothing.
TEST_F(WsClientTest, ShutdownDuringBackOffEndsWithoutALine) {
    options_.reconnect_delay = 60s;
    auto channels = spawn();
    accept_subscribed();
    peer_.close_socket();
    ASSERT_TRUE(logs_.wait_for("L2 WS disconnected for ABAT", 10s));
    const auto lines = logs_.lines().size();
    ChannelEnd end(runtime_.executor(), std::move(channels.depth_rx));
    stop();
    ASSERT_TRUE(end.ended_within(10s));
    EXPECT_EQ(logs_.lines().size(), lines);
}

// Dropping depth_rx is not noticed until the client next tries to deliver a depth update, which is
// why an envelope is sent afterwards. The trade channel is watched for the task's end because the
// depth receiver no longer exists.
TEST_F(WsClientTest, ApplicationGoneEndsTheTaskWithACloseFrame) {
    auto channels = spawn();
    accept_subscribed();
    { auto gone = std::move(channels.depth_rx); }
    ChannelEnd end(runtime_.executor(), std::move(channels.trade_rx));
    peer_.send_frame(RawWsPeer::kBinary, depth_envelope(1, 0, 1.0));
    auto close = peer_.read_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, RawWsPeer::kClose);
    peer_.send_frame(RawWsPeer::kClose, "");
    peer_.close_socket();
    ASSERT_TRUE(end.ended_within(10s));
    EXPECT_EQ(logs_.count("DEBUG tessary::ws_client: Receiver dropped, closing WS"), 1u);
    // This exit path does not clear the connected flag, unlike a shutdown or a disconnect.
    EXPECT_TRUE(channels.connected->load());  // left as it was on this path
    EXPECT_EQ(logs_.count("disconnected"), 0u);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// wss: the test CA trusted through the extra CA file succeeds; without it the system's roots
// do not know the server certificate and the attempt fails with the connect line.
TEST(WsClientTls, TrustedCertificateConnectsAndUntrustedFails) {
    // TESSARY_SOURCE_DIR is a build-time path to the source tree, where the test certificate, key
    // and CA files live.
    const std::string data = TESSARY_SOURCE_DIR "/tests/data/";
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        LogCapture logs;
        RawWsPeer peer(data + "ws-test-server.pem", data + "ws-test-server.key");
        Runtime runtime(2);
        auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
        WsClientOptions options;
        options.reconnect_delay = 100ms;
        if (trusted) {
            options.websocket.extra_ca_file = data + "ws-test-ca.pem";
        }
        const std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/api/ws/l2";
        auto channels =
            spawn_ws_client(runtime.executor(), url, "ABAT", std::nullopt, shutdown_rx, options);
        if (trusted) {
            peer.accept();
            auto subscribe = peer.read_frame();
            ASSERT_TRUE(subscribe.has_value());
            EXPECT_EQ(subscribe->payload, R"({"action":"subscribe","symbol":"ABAT"})");
            EXPECT_TRUE(wait_until([&] { return channels.connected->load(); }));
            EXPECT_EQ(logs.count("connect failed"), 0u);
        } else {
            // In the untrusted pass accept_tcp is expected to throw std::runtime_error. The warn
            // line carries the full URL followed by the verification reason, and the client then
            // backs off and retries with the flag still false.
            EXPECT_THROW(peer.accept_tcp(), std::runtime_error);
            ASSERT_TRUE(logs.wait_for(
                " WARN tessary::ws_client: L2 WS connect failed (" + url + "): ", 10s));
            EXPECT_EQ(logs.count("): TLS handshake: unable to get local issuer certificate"), 1u);
            EXPECT_TRUE(logs.wait_for("L2 WS disconnected for ABAT, reconnecting in 5s...", 10s));
            EXPECT_FALSE(channels.connected->load());
        }
        // The stop is sent before the loop body ends and destroys the runtime, peer and capture of
        // this pass.
        shutdown_tx.send(true);
    }
}

}  // namespace
}  // namespace tessary
