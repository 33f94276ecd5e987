/*
 * Tests forward_l2_message, which turns each L2Message variant into the record for its own feed
 * channel and sends it. The tests cover the side and operation mapping, snapshot expansion, the
 * result when a receiver is gone, and waiting on a full channel. Each call runs as a detached
 * coroutine on a private io_context, so a test can poll and see a send still waiting for room. The
 * file also checks the feed channels' capacities and the sequence-gap rule shared by the WebSocket
 * and QUIC clients.
 */
#include "feed/feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "feed/ws_client.hpp"
#include "log_capture.hpp"
#include "quic/quic_client.hpp"
#include "record_printers.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;

// Everything the application side received, channel by channel.
struct Received {
    std::vector<DepthUpdate> depth;
    std::vector<TradePrint> trades;
    std::vector<VolumeVwap> volumes;
    // The contract channel carries optional summaries, so items are kept exactly as they were
    // sent.
    std::vector<std::optional<ContractSummary>> contracts;
    std::vector<std::string> statuses;
};

// Each loop empties one channel with try_recv, which never waits. Order within a channel is kept,
// but order across channels is lost.
Received drain(FeedChannels& channels) {
    Received r;
    while (auto v = channels.depth_rx.try_recv()) r.depth.push_back(std::move(*v));
    while (auto v = channels.trade_rx.try_recv()) r.trades.push_back(std::move(*v));
    while (auto v = channels.volume_rx.try_recv()) r.volumes.push_back(*v);
    while (auto v = channels.contract_rx.try_recv()) r.contracts.push_back(std::move(*v));
    while (auto v = channels.status_rx.try_recv()) r.statuses.push_back(std::move(*v));
    return r;
}

// Starts one forward_l2_message call; `result` is set when it has finished.
void start_forward(asio::io_context& io, L2Message message, FeedSenders& senders,
                   std::optional<bool>& result) {
    // result stays empty until forward_l2_message returns, so a caller that only polls io can tell
    // a send that is still waiting from one that has finished.
    asio::co_spawn(
        io,
        [message = std::move(message), &senders, &result]() mutable -> asio::awaitable<void> {
            result = co_await forward_l2_message(std::move(message), senders.depth, senders.trade,
                                                 senders.volume, senders.contract, senders.status);
        },
        asio::detached);
}

// io.run returns once no handler is left. If the send is still parked on a full channel, result is
// empty, the EXPECT fails and false is returned.
bool forward(L2Message message, FeedSenders& senders) {
    asio::io_context io;
    std::optional<bool> result;
    start_forward(io, std::move(message), senders, result);
    io.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

// Every field but side and operation is fixed, so the expected DepthUpdate only varies in those
// two.
Depth depth_message(std::string side, std::int32_t operation) {
    return Depth{"XYZ", 4, operation, std::move(side), 12.34, 500, "ARCA"};
}

// Only the exact text "bid" gives Bid; case, spaces, an empty string or a trailing NUL all give
// Ask. Operation 0 is Insert, 1 is Update and 2 is Delete, and any other value, negative or
// INT32_MIN included, is Update.
TEST(ForwardL2Message, DepthSideAndOperationRules) {
    struct Case {
        std::string side;
        std::int32_t operation;
        BookSide expected_side;
        DepthOperation expected_operation;
    };
    const std::vector<Case> cases = {
        {"bid", 0, BookSide::Bid, DepthOperation::Insert},
        {"bid", 1, BookSide::Bid, DepthOperation::Update},
        {"bid", 2, BookSide::Bid, DepthOperation::Delete},
        {"ask", 3, BookSide::Ask, DepthOperation::Update},
        {"ask", -1, BookSide::Ask, DepthOperation::Update},
        {"ask", std::numeric_limits<std::int32_t>::min(), BookSide::Ask, DepthOperation::Update},
        {"Bid", 0, BookSide::Ask, DepthOperation::Insert},
        {"BID", 0, BookSide::Ask, DepthOperation::Insert},
        {"bid ", 0, BookSide::Ask, DepthOperation::Insert},
        {" bid", 0, BookSide::Ask, DepthOperation::Insert},
        {"", 0, BookSide::Ask, DepthOperation::Insert},
        {std::string("bid\0", 4), 0, BookSide::Ask, DepthOperation::Insert},
        {"sell", 2, BookSide::Ask, DepthOperation::Delete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("side '" + c.side + "' operation " + std::to_string(c.operation));
        // Fresh channels for each case, so drain sees only this case's record.
        auto [senders, channels] = make_feed_channels();
        // While every receiver is alive, the call returns false.
        EXPECT_FALSE(forward(depth_message(c.side, c.operation), senders));
        auto r = drain(channels);
        ASSERT_EQ(r.depth.size(), 1u);
        // The position and the market maker come from the message; the symbol is not part of the
        // record.
        EXPECT_EQ(r.depth[0],
                  (DepthUpdate{"ARCA", 12.34, 500, 4, c.expected_side, c.expected_operation}));
        EXPECT_TRUE(r.trades.empty() && r.volumes.empty() && r.contracts.empty() &&
                    r.statuses.empty());
    }
}

// Trade becomes TradePrint with time and exchange first, RtVolume becomes VolumeVwap, ContractInfo
// becomes a present ContractSummary without the symbol, and DepthStatus sends only its text.
TEST(ForwardL2Message, EachVariantReachesItsOwnChannelUnchanged) {
    auto [senders, channels] = make_feed_channels();
    // The symbol is never compared: another symbol's messages go through like any other.
    EXPECT_FALSE(forward(Trade{"OTHER", "14:30:05", 10.5, 200, "NSDQ"}, senders));
    EXPECT_FALSE(forward(RtVolume{"XYZ", 123456.0, 10.25}, senders));
    EXPECT_FALSE(forward(ContractInfo{"XYZ", "Xyz Corp", "Technology", "Software"}, senders));
    EXPECT_FALSE(forward(DepthStatus{"XYZ", "depth delayed"}, senders));
    auto r = drain(channels);

    EXPECT_TRUE(r.depth.empty());
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0], (TradePrint{"14:30:05", "NSDQ", 10.5, 200}));
    ASSERT_EQ(r.volumes.size(), 1u);
    EXPECT_EQ(r.volumes[0], (VolumeVwap{123456.0, 10.25}));
    ASSERT_EQ(r.contracts.size(), 1u);
    ASSERT_TRUE(r.contracts[0].has_value());
    EXPECT_EQ(*r.contracts[0], (ContractSummary{"Xyz Corp", "Technology", "Software"}));
    EXPECT_EQ(r.statuses, std::vector<std::string>{"depth delayed"});
}

// A snapshot becomes one Insert for each entry, bids before asks, each with the position from its
// own entry.
TEST(ForwardL2Message, SnapshotSendsInsertsBidsFirstInArrayOrder) {
    auto [senders, channels] = make_feed_channels();
    Snapshot snapshot{"XYZ",
                      {{0, "bid", 10.0, 100, "NSDQ"}, {1, "bid", 9.99, 200, ""}},
                      // Each entry's own side text decides its side, whatever list it is in.
                      {{0, "ask", 10.01, 300, "ARCA"}, {1, "bid", 10.02, 400, "EDGX"}}};
    EXPECT_FALSE(forward(std::move(snapshot), senders));
    auto r = drain(channels);
    ASSERT_EQ(r.depth.size(), 4u);
    constexpr auto kInsert = DepthOperation::Insert;
    const std::vector<DepthUpdate> expected = {{"NSDQ", 10.0, 100, 0, BookSide::Bid, kInsert},
                                               {"", 9.99, 200, 1, BookSide::Bid, kInsert},
                                               {"ARCA", 10.01, 300, 0, BookSide::Ask, kInsert},
                                               {"EDGX", 10.02, 400, 1, BookSide::Bid, kInsert}};
    EXPECT_EQ(r.depth, expected);

    // A snapshot with no entries sends nothing and still returns false.
    EXPECT_FALSE(forward(Snapshot{"XYZ", {}, {}}, senders));
    EXPECT_TRUE(drain(channels).depth.empty());
}

// The result is true only when a Depth, Trade or RtVolume message finds its own receiver dropped.
// A ContractInfo, DepthStatus or Snapshot with its receiver gone returns false, and so does any
// message whose receiver is still alive.
TEST(ForwardL2Message, ResultWhenAConsumerIsGone) {
    using Drop = std::function<void(FeedChannels&)>;
    // Moving the receiver into a local destroys it when the lambda returns, which closes that one
    // channel.
    const Drop depth = [](FeedChannels& c) { auto gone = std::move(c.depth_rx); };
    const Drop trade = [](FeedChannels& c) { auto gone = std::move(c.trade_rx); };
    const Drop volume = [](FeedChannels& c) { auto gone = std::move(c.volume_rx); };
    const Drop contract = [](FeedChannels& c) { auto gone = std::move(c.contract_rx); };
    const Drop status = [](FeedChannels& c) { auto gone = std::move(c.status_rx); };
    struct Case {
        std::string name;
        Drop drop;
        L2Message message;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"depth gone, Depth", depth, depth_message("bid", 0), true},
        {"trade gone, Trade", trade, Trade{"XYZ", "09:30:00", 1.0, 1, ""}, true},
        {"volume gone, RtVolume", volume, RtVolume{"XYZ", 1.0, 1.0}, true},
        {"contract gone, ContractInfo", contract, ContractInfo{"XYZ", "a", "b", "c"}, false},
        {"status gone, DepthStatus", status, DepthStatus{"XYZ", "x"}, false},
        {"depth gone, Snapshot", depth, Snapshot{"XYZ", {{0, "bid", 1.0, 1, ""}}, {}}, false},
        {"trade gone, Depth", trade, depth_message("bid", 0), false},
        {"depth gone, Trade", depth, Trade{"XYZ", "09:30:00", 1.0, 1, ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [senders, channels] = make_feed_channels();
        c.drop(channels);
        EXPECT_EQ(forward(c.message, senders), c.expected);
    }
}

// With room for one update, the first bid fits and the second waits. Dropping the receiver then
// ends that wait, and the snapshot returns false without sending its ask.
TEST(ForwardL2Message, SnapshotStopsQuietlyWhenTheDepthConsumerGoesMidway) {
    asio::io_context io;
    // This sender replaces the feed's depth sender, so the capacity-one channel is the one the
    // snapshot uses.
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(1);
    auto [senders, channels] = make_feed_channels();
    senders.depth = depth_tx;
    std::optional<bool> result;
    start_forward(
        io,
        Snapshot{"XYZ", {{0, "bid", 1.0, 1, ""}, {1, "bid", 0.9, 1, ""}}, {{0, "ask", 1.1, 1, ""}}},
        senders, result);
    // poll runs only the handlers that are ready and never blocks, so a send waiting for room
    // leaves result empty.
    io.poll();
    EXPECT_FALSE(result.has_value()) << "the second bid waits for room";
    { auto gone = std::move(depth_rx); }
    io.run();
    EXPECT_EQ(result, false);
}

// The trade channel holds 1000 prints. The 1001st send waits until one is taken, and then all the
// others are still there in order.
TEST(ForwardL2Message, FullTradeChannelHoldsTheCallUntilRoomAndLosesNothing) {
    asio::io_context io;
    auto [senders, channels] = make_feed_channels();
    for (int i = 0; i < 1000; ++i) {
        std::optional<bool> queued;
        start_forward(io, Trade{"XYZ", "10:00:00", 1.0, i, ""}, senders, queued);
        io.run();
        // run stops once the io_context is out of work, so it must be restarted before the next
        // run.
        io.restart();
        ASSERT_EQ(queued, false) << "trade " << i << " fits";
    }
    std::optional<bool> result;
    start_forward(io, Trade{"XYZ", "10:00:01", 2.0, 1000, "IEX"}, senders, result);
    io.poll();
    EXPECT_FALSE(result.has_value()) << "the 1001st print waits";
    // Taking the oldest print, size 0, makes room, and the waiting send then finishes on the next
    // run.
    EXPECT_EQ(channels.trade_rx.try_recv()->size, 0);
    io.run();
    EXPECT_EQ(result, false);
    auto r = drain(channels);
    ASSERT_EQ(r.trades.size(), 1000u);
    // After one print was taken, 1 through 1000 remain, with the last one being the print that had
    // waited.
    EXPECT_EQ(r.trades.front().size, 1);
    EXPECT_EQ(r.trades.back().size, 1000);
    EXPECT_EQ(r.trades.back().exchange, "IEX");
}

// Fills one channel to the brim without waiting, then checks that one more send has to wait.
template <class T>
void expect_capacity(Sender<T>& sender, Receiver<T>& receiver, std::size_t capacity, T value) {
    asio::io_context io;
    std::size_t sent = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // There are capacity + 1 sends. The last one must wait, so poll leaves sent at
            // capacity; after one try_recv, run lets it finish.
            for (std::size_t i = 0; i <= capacity; ++i) {
                co_await sender.send(value);
                ++sent;
            }
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(sent, capacity);
    receiver.try_recv();
    io.run();
    EXPECT_EQ(sent, capacity + 1);
}

// The shared connected flag exists and starts false. Capacities are 1000 for depth and trades, 200
// for volume, 4 for contracts and 16 for status.
TEST(FeedChannels, CapacitiesAndInitialState) {
    auto [senders, channels] = make_feed_channels();
    ASSERT_TRUE(channels.connected);
    EXPECT_FALSE(channels.connected->load());
    expect_capacity(senders.depth, channels.depth_rx, 1000, DepthUpdate{});
    expect_capacity(senders.trade, channels.trade_rx, 1000, TradePrint{});
    expect_capacity(senders.volume, channels.volume_rx, 200, VolumeVwap{});
    expect_capacity(senders.contract, channels.contract_rx, 4,
                    std::optional<ContractSummary>(ContractSummary{}));
    expect_capacity(senders.status, channels.status_rx, 16, std::string("status"));
}

// ---------------------------------------------------------------------------------------------

TEST(CheckSeqGap, RuleForBothInstances) {
    // The rule, checked case by case: a last of 0 means this seq is the first, and no line is
    // logged. If seq equals last + 1, or is at or below last, nothing is logged. Otherwise the
    // count seq − last − 1 is logged, for example 3 then 6 gives 2. In every case last becomes
    // seq.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t last;
        std::uint64_t seq;
        std::string missed;  // the WARN line's values, empty when no line is expected
    };
    const std::vector<Case> cases = {
        {0, 7, ""},
        {0, 0, ""},
        {3, 4, ""},
        {3, 6, "2 messages missed (last=3, got=6)"},
        {1, 1000001, "999999 messages missed (last=1, got=1000001)"},
        {6, 6, ""},
        {6, 2, ""},
        {6, 0, ""},
        // The addition wraps: after the largest value every seq but 0 counts as a gap.
        {kMax, 0, ""},
        {kMax, 5, "5 messages missed (last=18446744073709551615, got=5)"},
        {kMax - 1, kMax, ""},
    };
    struct Instance {
        // Each instance takes the new seq and updates the caller's last through the reference.
        void (*check)(std::uint64_t, std::uint64_t&);
        std::string prefix;
    };
    // Both functions keep the same rule and differ only in the logger target and message text. The
    // prefix starts with a space because it follows the line's leading fields.
    const std::vector<Instance> instances = {
        {check_seq_gap_ws, " WARN tessary::ws_client: L2 seq gap: "},
        {check_seq_gap_quic, " WARN tessary::quic_client: L2 QUIC seq gap: "},
    };
    for (const auto& instance : instances) {
        for (const auto& c : cases) {
            SCOPED_TRACE(instance.prefix + std::to_string(c.last) + " -> " + std::to_string(c.seq));
            LogCapture capture;
            std::uint64_t last = c.last;
            instance.check(c.seq, last);
            // last follows seq even on a backward step or a gap.
            EXPECT_EQ(last, c.seq);
            if (c.missed.empty()) {
                EXPECT_TRUE(capture.lines().empty());
            } else {
                EXPECT_EQ(capture.lines(), std::vector<std::string>{instance.prefix + c.missed});
            }
        }
    }
}

// A seq of 0 sets last to 0, so the next envelope counts as a first one, whatever its value.
TEST(CheckSeqGap, ZeroMakesTheNextEnvelopeCountAsTheFirst) {
    LogCapture capture;
    std::uint64_t last = 0;
    // Step by step: 5 is a first, 6 follows it, 0 resets, 40 is a first again and 41 follows it.
    // None of these logs a line.
    for (std::uint64_t seq : {5, 6, 0, 40, 41}) {
        check_seq_gap_ws(seq, last);
    }
    EXPECT_TRUE(capture.lines().empty());
    // 41 then 43 leaves one message missing, and the count is printed as "1 messages".
    check_seq_gap_ws(43, last);
    EXPECT_EQ(capture.count("1 messages missed (last=41, got=43)"), 1u);
}

}  // namespace
}  // namespace tessary
