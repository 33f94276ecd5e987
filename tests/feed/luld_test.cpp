// test label: concurrent
#include "feed/luld.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "feed/ws_session.hpp"
#include "feed_test_support.hpp"
#include "log_capture.hpp"
#include "raw_ws_peer.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// parse_luld_text gives Bands only when type is exactly "Luld" and a data key is present. Inside
// data, limit_up and limit_down are read only when they are JSON numbers; any missing or
// non-numeric value is 0, and so is any value when data is null or an array. Only the exact type
// "Ping" gives Ping. Anything else, a non-object included, gives Ignore.
TEST(LuldTexts, BandValueRules) {
    using Kind = LuldText::Kind;
    struct Case {
        const char* text;
        Kind kind;
        double upper;
        double lower;
    };
    const Case cases[] = {
        {R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":10}})", Kind::Bands, 12.5, 10.0},
        {R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":"10"}})", Kind::Bands, 12.5, 0.0},
        {R"({"type":"Luld","data":{"limit_up":-3,"limit_down":18446744073709551615}})", Kind::Bands,
         -3.0, 18446744073709551615.0},
        {R"({"type":"Luld","data":{"limit_down":9.75}})", Kind::Bands, 0.0, 9.75},
        {R"({"type":"Luld","data":null})", Kind::Bands, 0.0, 0.0},
        {R"({"type":"Luld","data":[1,2]})", Kind::Bands, 0.0, 0.0},
        {R"({"type":"Luld","data":{"limit_up":true,"limit_down":null}})", Kind::Bands, 0.0, 0.0},
        {R"({"type":"Luld"})", Kind::Ignore, 0.0, 0.0},
        {R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})", Kind::Ignore, 0.0, 0.0},
        {R"({"type":"Ping"})", Kind::Ping, 0.0, 0.0},
        {R"({"type":"PING"})", Kind::Ignore, 0.0, 0.0},
        {R"({"type":7})", Kind::Ignore, 0.0, 0.0},
        {R"({"data":{"limit_up":1}})", Kind::Ignore, 0.0, 0.0},
        {R"([{"type":"Ping"}])", Kind::Ignore, 0.0, 0.0},
        {"not json", Kind::Ignore, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_luld_text(c.text);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.bands.upper, c.upper);
        EXPECT_EQ(parsed.bands.lower, c.lower);
    }
}

// The subscribe message is compact JSON with action before symbol. By default the idle loop polls
// every second and waits 5 s before reconnecting.
TEST(LuldTexts, SubscribeTextAndDefaultTimings) {
    EXPECT_EQ(subscribe_text("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    const LuldOptions defaults;
    EXPECT_EQ(defaults.poll_interval, 1s);
    EXPECT_EQ(defaults.reconnect_delay, 5s);
}

// logs_ is declared first, so it is destroyed last and still captures lines logged while runtime_
// and peer_ shut down.
class LuldTest : public ::testing::Test {
  protected:
    // The signal halves sit in optionals, so a test can put in a new pair or drop the sender.
    // Short timings keep the idle passes, back-offs and close waits fast.
    LuldTest() : runtime_(2) {
        auto [sender, receiver] = make_shutdown_signal();
        shutdown_tx_.emplace(std::move(sender));
        shutdown_rx_.emplace(std::move(receiver));
        options_.poll_interval = 50ms;
        options_.reconnect_delay = 100ms;
        options_.websocket.close_timeout = 500ms;
    }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/api/ws/luld";
    }

    // An empty target means the local peer's URL. The task shares the connected and enabled flags
    // and the shutdown receiver with the fixture and hands back the receiver for bands.
    Receiver<LuldBands> spawn(std::optional<std::string> api_key = std::nullopt,
                              std::string target = "") {
        return spawn_luld_client(runtime_.executor(), target.empty() ? url() : target, "ABAT",
                                 connected_, enabled_, std::move(api_key), *shutdown_rx_, options_);
    }

    // Accepts one connection and requires the subscribe text as its first frame. It then waits
    // until the connected log line has appeared once for each accept so far, which also works
    // after reconnections.
    void accept_subscribed() {
        peer_.accept();
        auto subscribe = peer_.read_frame();
        ASSERT_TRUE(subscribe.has_value());
        EXPECT_EQ(subscribe->opcode, RawWsPeer::kText);
        EXPECT_EQ(subscribe->payload, R"({"action":"subscribe","symbol":"ABAT"})");
        ++connects_;
        ASSERT_TRUE(wait_until([&] {
            return logs_.count(" INFO tessary::luld: LULD WS connected, subscribed to ABAT") ==
                   connects_;
        }));
        EXPECT_TRUE(connected_->load());
    }

    // The peer reads the client's Close frame, answers it and ends the connection.
    void expect_close_frame() {
        // The client's Close carries no payload. The peer answers it and drops the socket so the
        // client's close handshake can end.
        auto close = peer_.read_frame();
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->opcode, RawWsPeer::kClose);
        EXPECT_EQ(close->payload, "");
        peer_.send_frame(RawWsPeer::kClose, "");
        peer_.close_socket();
    }

    LogCapture logs_;
    RawWsPeer peer_;
    Runtime runtime_;
    LuldOptions options_;
    // The task writes connected_; the tests only read it or set a starting value.
    std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
    // enabled_ stands for the display switch. While it is false, the task keeps no connection.
    std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
    std::optional<ShutdownSender> shutdown_tx_;
    std::optional<ShutdownReceiver> shutdown_rx_;
    // The number of subscribed connections so far, compared against the count of connected log
    // lines.
    std::size_t connects_ = 0;
};

// A Ping text gets a pong text back. A binary frame is skipped, and only the Luld text reaches the
// bands receiver.
TEST_F(LuldTest, BandsArriveAndPingsAreAnswered) {
    auto bands = spawn();
    accept_subscribed();
    peer_.send_frame(RawWsPeer::kText, R"({"type":"Ping"})");
    auto pong = peer_.read_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, RawWsPeer::kText);
    EXPECT_EQ(pong->payload, R"({"action":"pong"})");
    peer_.send_frame(RawWsPeer::kBinary, "ignored");
    peer_.send_frame(RawWsPeer::kText,
                     R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":10}})");
    std::optional<LuldBands> got;
    ASSERT_TRUE(wait_until([&] { return (got = bands.try_recv()).has_value(); }));
    EXPECT_EQ(got->upper, 12.5);
    EXPECT_EQ(got->lower, 10.0);
    EXPECT_FALSE(bands.try_recv().has_value());  // the ping delivered nothing
    shutdown_tx_->send(true);
    expect_close_frame();
}

// With the switch off, the task opens no connection. Turning it on connects, and turning it off
// sends a Close. Turning it on again later must open a fresh connection without the reconnect line
// or any error.
TEST_F(LuldTest, DisplaySwitchClosesAndReopensTheConnection) {
    enabled_->store(false);
    connected_->store(true);  // the idle loop keeps setting it false
    auto bands = spawn();
    ASSERT_TRUE(wait_until([&] { return !connected_->load(); }));
    // A zero wait confirms that no connection attempt is queued at the peer.
    EXPECT_FALSE(peer_.connection_pending(0ms));

    enabled_->store(true);
    accept_subscribed();
    enabled_->store(false);
    expect_close_frame();
    ASSERT_TRUE(wait_until([&] { return !connected_->load(); }));
    // The task looks at the flag once more after the connection is over; switching the display
    // back on before that would rightly take the reconnect path. Give it a few idle passes.
    std::this_thread::sleep_for(4 * options_.poll_interval);

    enabled_->store(true);
    accept_subscribed();
    EXPECT_EQ(logs_.count("reconnecting"), 0u);
    EXPECT_EQ(logs_.count("ERROR"), 0u);
    shutdown_tx_->send(true);
    expect_close_frame();
}

// After the server's Close, the client answers with its own Close, clears connected, logs the
// reconnect line and subscribes again on a new connection.
TEST_F(LuldTest, ServerCloseLeadsToTheReconnectLineAndANewConnection) {
    auto bands = spawn();
    accept_subscribed();
    // A Close frame with a two-byte payload, sent from the server side.
    peer_.send_frame(RawWsPeer::kClose, std::string("\x03\xe8", 2));
    auto answer = peer_.read_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->opcode, RawWsPeer::kClose);
    peer_.close_socket();
    ASSERT_TRUE(
        logs_.wait_for(" INFO tessary::luld: LULD WS disconnected, reconnecting in 5s...", 10s));
    EXPECT_FALSE(connected_->load());
    accept_subscribed();
    EXPECT_EQ(logs_.count("ERROR"), 0u);
    shutdown_tx_->send(true);
    expect_close_frame();
}

// Each pass gets a new shutdown pair and a new task. The only passes that must see a Close frame
// are those that are streaming when shutdown comes.
TEST_F(LuldTest, ShutdownEndsTheTaskInEveryState) {
    enum class State { Idle, BackOff, Streaming, SenderDropped };
    for (const auto state : {State::Idle, State::BackOff, State::Streaming, State::SenderDropped}) {
        SCOPED_TRACE(static_cast<int>(state));
        auto [sender, receiver] = make_shutdown_signal();
        shutdown_tx_.emplace(std::move(sender));
        shutdown_rx_.emplace(std::move(receiver));
        // A 60 s back-off makes sure the task is still waiting to reconnect when shutdown arrives.
        options_.reconnect_delay = state == State::BackOff ? 60s : 100ms;
        enabled_->store(state != State::Idle);
        // ChannelEnd takes the bands receiver, and ended_within then checks that the task let go
        // of its side of that channel.
        ChannelEnd end(runtime_.executor(), spawn());
        if (state == State::BackOff) {
            accept_subscribed();
            peer_.close_socket();
            ASSERT_TRUE(wait_until([&] { return !connected_->load(); }));
            ASSERT_TRUE(logs_.wait_for("reconnecting in 5s", 10s));
        } else if (state != State::Idle) {
            accept_subscribed();
        }
        // Dropping the sender without sending true must end the task just as a sent true does.
        if (state == State::SenderDropped) {
            shutdown_tx_.reset();
        } else {
            shutdown_tx_->send(true);
        }
        if (state == State::Streaming || state == State::SenderDropped) {
            expect_close_frame();
        }
        EXPECT_TRUE(end.ended_within(10s));
    }
}

// Once the bands receiver is gone, the next band the task tries to deliver makes it log at DEBUG
// and stop. It sends no Close frame and leaves connected untouched.
TEST_F(LuldTest, ReceiverGoneEndsTheTaskWithoutACloseFrame) {
    auto bands = spawn();
    accept_subscribed();
    { auto gone = std::move(bands); }
    peer_.send_frame(RawWsPeer::kText, R"({"type":"Luld","data":{"limit_up":2,"limit_down":1}})");
    EXPECT_FALSE(peer_.read_frame().has_value());  // the connection just ends
    EXPECT_EQ(logs_.count("DEBUG tessary::luld: LULD receiver dropped"), 1u);
    EXPECT_TRUE(connected_->load());  // left as it was on this path
}

}  // namespace
}  // namespace tessary
