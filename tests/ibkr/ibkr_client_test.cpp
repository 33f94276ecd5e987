// test label: concurrent
// The direct feed's tasks against the simulator: their log lines at each level, the connected
// flag, the ends of their streams, the contract summary and the lease.
#include "ibkr/ibkr_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "feed_test_support.hpp"
#include "ibkr/detail/ibkr_client.hpp"
#include "ibkr/ibkr.hpp"
#include "log_capture.hpp"
#include "model/book.hpp"
#include "scripted_tws_peer.hpp"
#include "tws_sim_process.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Upper bound for every wait in this file.
constexpr auto kWait = 10s;

// The client ID 1100 is the one the simulator later reports as client_id=1100. When the connect
// fails, the test failure is recorded and a default client with no connection is returned so the
// test can carry on; such a client fails every request.
IbkrClient connect(Runtime& runtime, const TwsSimProcess& sim) {
    IbkrSettings settings{"127.0.0.1", sim.port(), 1100, 10};
    // The connection must live on the runtime, not on block_on's own context.
    auto client = runtime.block_on(boost::asio::co_spawn(runtime.executor(), connect_ibkr(settings),
                                                         boost::asio::use_awaitable));
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? *client : std::make_shared<tws::Client>();
}

// Same as the overload above, but against the scripted peer, whose port and recorded requests the
// test controls.
IbkrClient connect(Runtime& runtime, const ScriptedTwsPeer& peer) {
    IbkrSettings settings{"127.0.0.1", peer.port(), 1100, 10};
    auto client = runtime.block_on(boost::asio::co_spawn(runtime.executor(), connect_ibkr(settings),
                                                         boost::asio::use_awaitable));
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? *client : std::make_shared<tws::Client>();
}

// Wraps a void task so block_on has a value to return once the task completes.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// The lines of tessary::ibkr that contain `text`, in order.
std::vector<std::string> lines_with(const LogCapture& logs, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        if (line.find(" tessary::ibkr: ") != std::string::npos &&
            line.find(text) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// The simulator streams depth and sends one notice on the depth request. The notice must appear
// once as a WARN while the rows keep coming, with at least ten received.
TEST(IbkrDepthTask, NoticesAreLoggedAndTheRowsGoOn) {
    TwsSimProcess sim({"--rate", "200", "--notice-for", "depth:2152:Depth farm is fine"});
    Runtime runtime(2);
    LogCapture logs;
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    auto depth =
        subscribe_market_depth(runtime.executor(), connect(runtime, sim), "ABAT", 10, shutdown_rx);
    ChannelEnd<DepthUpdate> rows(runtime.executor(), std::move(depth.depth_rx));
    ASSERT_TRUE(wait_until([&] { return rows.received() >= 10; }, kWait));
    EXPECT_EQ(lines_with(logs, "Depth notice"),
              (std::vector<std::string>{
                  " WARN tessary::ibkr: Depth notice for ABAT: Depth farm is fine"}));
    EXPECT_TRUE(depth.connected->load());

    // The end of the run ends the task without a line of its own and cancels the request.
    shutdown.send(true);
    // Ending the run closes the row channel and cancels the request, which the simulator sees as
    // req_id=1. The task writes no "stream ended" line and leaves the connected flag set for the
    // lease to clear.
    EXPECT_TRUE(rows.ended_within(kWait));
    EXPECT_TRUE(sim.wait_for_line("cancel cancelMktDepth version=1 req_id=1 smart_depth=1", kWait));
    EXPECT_TRUE(lines_with(logs, "stream ended").empty());
    EXPECT_TRUE(depth.connected->load()) << "left to the lease";
}

// The simulator refuses the depth request. The subscribe and active lines still come first, then
// the TWS 309 error and the ended line, the channel closes and the flag is cleared. The filter
// "epth" matches both "Depth" and "depth".
TEST(IbkrDepthTask, ARefusedRequestEndsTheStreamAndTheConnectedFlag) {
    TwsSimProcess sim({"--refuse-depth"});
    Runtime runtime(2);
    LogCapture logs;
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    auto depth =
        subscribe_market_depth(runtime.executor(), connect(runtime, sim), "ABAT", 10, shutdown_rx);
    ChannelEnd<DepthUpdate> rows(runtime.executor(), std::move(depth.depth_rx));
    ASSERT_TRUE(rows.ended_within(kWait));
    EXPECT_FALSE(depth.connected->load());
    const auto lines = lines_with(logs, "epth");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              " INFO tessary::ibkr: Subscribing to market depth for ABAT (10 rows, "
              "smart_depth=true)");
    EXPECT_EQ(lines[1], " INFO tessary::ibkr: Market depth subscription active for ABAT");
    EXPECT_THAT(lines[2],
                testing::StartsWith(" WARN tessary::ibkr: Depth error for ABAT: TWS error 309: "));
    EXPECT_EQ(lines[3], " WARN tessary::ibkr: Market depth stream ended for ABAT");
    EXPECT_EQ(sim.count("cancel cancelMktDepth"), 0u) << "TWS ended it; nothing to cancel";
}

// With a default client that has no connection, each of the three tasks writes its Subscribing
// line and one Failed line ending in the same reason. None writes an active or ended line, and all
// three channels close.
TEST(IbkrTasks, AFailedRequestWritesOnlyTheErrorLine) {
    Runtime runtime(2);
    LogCapture logs;
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    // A client whose connection is gone: every request fails.
    auto client = std::make_shared<tws::Client>();
    auto depth = subscribe_market_depth(runtime.executor(), client, "ABAT", 10, shutdown_rx);
    ChannelEnd<DepthUpdate> rows(runtime.executor(), std::move(depth.depth_rx));
    ChannelEnd<TradePrint> trades(
        runtime.executor(), subscribe_trades(runtime.executor(), client, "ABAT", shutdown_rx));
    ChannelEnd<VolumeVwap> volume(
        runtime.executor(), subscribe_rt_volume(runtime.executor(), client, "ABAT", shutdown_rx));
    ASSERT_TRUE(rows.ended_within(kWait) && trades.ended_within(kWait) &&
                volume.ended_within(kWait));
    EXPECT_FALSE(depth.connected->load());
    const std::string why = ": Not connected to TWS: the connection has ended";
    EXPECT_EQ(
        lines_with(logs, "Subscribing"),
        (std::vector<std::string>{
            " INFO tessary::ibkr: Subscribing to market depth for ABAT (10 rows, smart_depth=true)",
            " INFO tessary::ibkr: Subscribing to tick-by-tick trades for ABAT",
            " INFO tessary::ibkr: Subscribing to RT Volume for ABAT",
        }));
    EXPECT_EQ(lines_with(logs, "Failed to subscribe to market depth for ABAT" + why).size(), 1u);
    EXPECT_EQ(lines_with(logs, "Failed to subscribe to trades for ABAT" + why).size(), 1u);
    EXPECT_EQ(lines_with(logs, "Failed to subscribe to RT Volume for ABAT" + why).size(), 1u);
    EXPECT_TRUE(lines_with(logs, "active").empty());
    EXPECT_TRUE(lines_with(logs, "stream ended").empty());
}

// Replacing depth_rx drops the old receiver, and the trade and volume receivers are destroyed at
// once in their own scopes. Each task finds its receiver gone, writes a DEBUG line and then the
// WARN ended line, and cancels its request with the simulator.
TEST(IbkrTasks, ADroppedReceiverWritesTheDebugLineThenTheEndedLine) {
    TwsSimProcess sim({"--rate", "200"});
    Runtime runtime(2);
    LogCapture logs;
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    auto client = connect(runtime, sim);
    auto depth = subscribe_market_depth(runtime.executor(), client, "ABAT", 10, shutdown_rx);
    depth.depth_rx = Receiver<DepthUpdate>();
    { auto gone = subscribe_trades(runtime.executor(), client, "ABAT", shutdown_rx); }
    { auto gone = subscribe_rt_volume(runtime.executor(), client, "ABAT", shutdown_rx); }

    ASSERT_TRUE(logs.wait_for("Market depth stream ended for ABAT", kWait));
    ASSERT_TRUE(logs.wait_for("Trade tick stream ended for ABAT", kWait));
    ASSERT_TRUE(logs.wait_for("RT Volume stream ended for ABAT", kWait));
    EXPECT_EQ(lines_with(logs, "Depth receiver dropped for ABAT").size(), 1u);
    EXPECT_FALSE(depth.connected->load());
    // Finds the first line containing each text and passes only when both exist and the first
    // comes earlier, comparing iterators into the same vector.
    const auto order = [&](const std::string& first, const std::string& then) {
        const auto lines = logs.lines();
        const auto a = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(first) != std::string::npos;
        });
        const auto b = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(then) != std::string::npos;
        });
        return a != lines.end() && b != lines.end() && a < b;
    };
    EXPECT_TRUE(order("DEBUG tessary::ibkr: Depth receiver dropped for ABAT",
                      " WARN tessary::ibkr: Market depth stream ended for ABAT"));
    EXPECT_TRUE(order("DEBUG tessary::ibkr: Trade receiver dropped for ABAT",
                      " WARN tessary::ibkr: Trade tick stream ended for ABAT"));
    // The RT Volume debug line may name either Volume or RtVolume. The "DEBUG tessary::ibkr: "
    // prefix keeps the shorter text from matching inside the RtVolume line, so exactly one of the
    // two orderings must hold.
    const bool volume_first = order("DEBUG tessary::ibkr: Volume receiver dropped for ABAT",
                                    " WARN tessary::ibkr: RT Volume stream ended for ABAT");
    const bool rt_first = order("DEBUG tessary::ibkr: RtVolume receiver dropped for ABAT",
                                " WARN tessary::ibkr: RT Volume stream ended for ABAT");
    EXPECT_TRUE(volume_first != rt_first);
    for (const char* cancel :
         {"cancel cancelMktDepth", "cancel cancelTickByTickData", "cancel cancelMktData"}) {
        EXPECT_TRUE(sim.wait_for_line(cancel, kWait)) << cancel;
    }
}

// The simulator ends the trade stream after five items and the volume stream after four, each with
// the error code given to --end-stream. Exactly five trades reach the channel before it closes.
TEST(IbkrTasks, ErrorItemsAreLoggedAndAnEndingErrorEndsTheStream) {
    TwsSimProcess sim(
        {"--rate", "200", "--end-stream", "trades:5:10189", "--end-stream", "volume:4:10089"});
    Runtime runtime(2);
    LogCapture logs;
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    auto client = connect(runtime, sim);
    ChannelEnd<TradePrint> trades(
        runtime.executor(), subscribe_trades(runtime.executor(), client, "ABAT", shutdown_rx));
    ChannelEnd<VolumeVwap> volume(
        runtime.executor(), subscribe_rt_volume(runtime.executor(), client, "ABAT", shutdown_rx));
    ASSERT_TRUE(trades.ended_within(kWait));
    ASSERT_TRUE(volume.ended_within(kWait));
    EXPECT_EQ(trades.received(), 5u);
    const auto trade_lines = lines_with(logs, "Trade tick");
    ASSERT_EQ(trade_lines.size(), 3u);
    EXPECT_EQ(trade_lines[0], " INFO tessary::ibkr: Trade tick subscription active for ABAT");
    EXPECT_THAT(
        trade_lines[1],
        testing::StartsWith(" WARN tessary::ibkr: Trade tick error for ABAT: TWS error 10189: "));
    EXPECT_EQ(trade_lines[2], " WARN tessary::ibkr: Trade tick stream ended for ABAT");
    EXPECT_THAT(lines_with(logs, "RT Volume tick error for ABAT: TWS error 10089: "),
                testing::SizeIs(1));
    EXPECT_EQ(lines_with(logs, "RT Volume stream ended for ABAT").size(), 1u);
}

// The simulator answers with two contract records, and the summary is built from the first. A
// single INFO line shows long name, industry and category. The unknown symbol ZZZZ yields no
// summary and one TWS error 200 line.
TEST(IbkrContractSummary, FirstRecordOrNone) {
    TwsSimProcess sim({"--two-contract-records"});
    Runtime runtime(2);
    LogCapture logs;
    auto client = connect(runtime, sim);

    const auto summary = runtime.block_on(request_contract_summary(client, "MSFT"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->long_name, "MICROSOFT CORP");
    EXPECT_EQ(lines_with(logs, "MSFT: ").size(), 1u);
    EXPECT_EQ(lines_with(logs, "MSFT: ").front(), " INFO tessary::ibkr: MSFT: MICROSOFT CORP | " +
                                                      summary->industry + " / " +
                                                      summary->category);

    EXPECT_FALSE(runtime.block_on(request_contract_summary(client, "ZZZZ")));
    EXPECT_THAT(lines_with(logs, "Failed to fetch contract details for ZZZZ: TWS error 200: "),
                testing::SizeIs(1));

    // The task form sends the result, present or not, once.
    auto [tx, rx] = make_channel<std::optional<ContractSummary>>(4);
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    runtime.block_on(
        finished(detail::fetch_contract_info("ZZZZ", client, std::move(tx), shutdown_rx)));
    const auto sent = rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->has_value());
}

// The lease is run twice, once released by sending true and once by dropping the sender. In both
// passes the test gives up its own client handle, so the lease holds the last one.
TEST(IbkrLease, ReleasesOnTrueOrClosedButNotOnFalse) {
    for (const bool close_instead : {false, true}) {
        TwsSimProcess sim;
        Runtime runtime(2);
        LogCapture logs;
        auto client = connect(runtime, sim);
        const auto closed = client->closed_signal();
        auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
        auto [released_tx, released] = make_shutdown_signal(false);
        auto connected = std::make_shared<std::atomic<bool>>(true);
        boost::asio::co_spawn(runtime.executor(),
                              detail::hold_connection_lease("ABAT", shutdown_rx, connected, client,
                                                            std::move(released_tx)),
                              boost::asio::detached);
        client.reset();
        // A false value must not release. After 200ms there is still no released line and the flag
        // is still true.
        shutdown.send(false);
        EXPECT_FALSE(logs.wait_for("released", 200ms));
        EXPECT_TRUE(connected->load());
        if (close_instead) {
            // Assigning a default ShutdownSender destroys the one held, closing the channel, which
            // the lease treats the same as true.
            shutdown = ShutdownSender();
        } else {
            shutdown.send(true);
        }
        EXPECT_TRUE(logs.wait_for(
            " INFO tessary::ibkr_client: IBKR direct connection released for ABAT", kWait));
        EXPECT_FALSE(connected->load());
        // The lease held the last handle: the connection ends with it.
        EXPECT_TRUE(closed.should_stop());
        EXPECT_TRUE(wait_until([&] { return released.value(); }, kWait));
        EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1100 reason=peer", kWait));
    }
}

// ---------------------------------------------------------------------------------------------

std::string depth_row(std::int32_t req_id, std::int32_t position, std::int32_t operation,
                      std::int32_t side, const std::string& price) {
    // Builds one depth row with the fields the reader expects. The test below uses operation 0 to
    // insert and 2 to delete, and side 1 for bids and 0 for asks, with size 100.
    return tws_message({"13", "1", std::to_string(req_id), std::to_string(position), "NSDQ",
                        std::to_string(operation), std::to_string(side), price, "100", "1"});
}

// Six rows leave bids 10.00 and 9.99 and asks 10.01 and 10.02, since the third bid was deleted
// again. Error 317 then makes the client emit a Delete for each of those four rows before the two
// fresh rows. That gives 6 + 4 + 2 = 12 updates and a final book of one bid at 20.00 and one ask
// at 20.01.
TEST(IbkrDepthTask, ADepthResetDeletesEveryRowDeliveredBeforeIt) {
    ScriptedTwsPeer peer;
    Runtime runtime(2);
    LogCapture logs;
    auto client = connect(runtime, peer);
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    auto depth = subscribe_market_depth(runtime.executor(), client, "ABAT", 5, shutdown_rx);
    // The rows must carry the req_id the client chose, so the test waits until the request has
    // been recorded before building them.
    ASSERT_TRUE(wait_until([&] { return !peer.requests().empty(); }, kWait));
    const std::int32_t req = peer.requests().front().req_id;
    // Three bids (one deleted again) and two asks, then the reset and the book afresh.
    peer.push(depth_row(req, 0, 0, 1, "10.00") + depth_row(req, 1, 0, 1, "9.99") +
              depth_row(req, 2, 0, 1, "9.98") + depth_row(req, 2, 2, 1, "9.98") +
              depth_row(req, 0, 0, 0, "10.01") + depth_row(req, 1, 0, 0, "10.02") +
              tws_message({"4", "2", std::to_string(req), "317",
                           "Market depth data has been RESET. Please empty deep book contents "
                           "before applying any new entries.",
                           ""}) +
              depth_row(req, 0, 0, 1, "20.00") + depth_row(req, 0, 0, 0, "20.01"));

    OrderBook book("ABAT");
    std::vector<DepthUpdate> deletes;
    for (int i = 0; i < 6 + 4 + 2; ++i) {
        auto update = runtime.block_on(depth.depth_rx.recv());
        ASSERT_TRUE(update) << i;
        // Updates 6 to 9 are the ones the reset produced.
        if (i >= 6 && i < 10) {
            deletes.push_back(*update);
        }
        book.apply_update(std::move(*update));
    }
    for (const auto& deletion : deletes) {
        EXPECT_EQ(deletion.operation, DepthOperation::Delete);
    }
    EXPECT_EQ(book.bids.size(), 1u);
    EXPECT_EQ(book.asks.size(), 1u);
    EXPECT_EQ(book.bids.at(0).price, 20.00);
    EXPECT_EQ(book.asks.at(0).price, 20.01);
    EXPECT_EQ(lines_with(logs,
                         "Depth error for ABAT: TWS error 317: Market depth data has been "
                         "RESET."),
              std::vector<std::string>{
                  " WARN tessary::ibkr: Depth error for ABAT: TWS error 317: Market depth data "
                  "has been RESET. Please empty deep book contents before applying any new "
                  "entries."});
    EXPECT_TRUE(depth.connected->load()) << "the stream goes on";
    shutdown.send(true);
}

// The scripted peer never answers the details request, so the fetch stays pending until the run
// ends. The client is moved into the task, so finishing it releases the last handle and closes the
// session. No value is sent and nothing is logged.
TEST(IbkrContractFetch, ARequestThatTwsNeverAnswersEndsWithTheRun) {
    ScriptedTwsPeer peer;  // answers nothing
    Runtime runtime(2);
    LogCapture logs;
    auto client = connect(runtime, peer);
    const auto closed = client->closed_signal();
    auto [tx, rx] = make_channel<std::optional<ContractSummary>>(4);
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    // Atomic because the completion handler runs on a runtime thread while the test thread polls
    // it.
    std::atomic<bool> done{false};
    boost::asio::co_spawn(
        runtime.executor(),
        detail::fetch_contract_info("ABAT", std::move(client), std::move(tx), shutdown_rx),
        [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(wait_until([&] { return !peer.requests().empty(); }, kWait));
    EXPECT_FALSE(done.load());
    shutdown.send(true);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, kWait));
    // It held the last handle: the connection is gone with it, and nothing was sent.
    EXPECT_TRUE(wait_until([&] { return closed.should_stop(); }, kWait));
    EXPECT_TRUE(wait_until([&] { return peer.open_sessions() == 0; }, kWait));
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(logs.count("contract details"), 0u);
}

}  // namespace
}  // namespace tessary
