// test label: concurrent
// The forwarders: every value stored, the tape and history trimmed, drained after the feed goes.
#include "forwarders.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "core/runtime.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Each test builds its own state from options that set only the symbol, so nothing stored by one
// test can be seen by another.
SharedState fresh_state() {
    SharedStateOptions options;
    options.symbol = "ABAT";
    return make_shared_state(options, nullptr);
}

// Sends every value, then drops the sender, from a coroutine on the runtime.
template <class T>
void send_all(Runtime& runtime, Sender<T> tx, std::vector<T> values) {
    // The sender and the values are parameters of the coroutine, so they live in its frame. When
    // the loop finishes, the frame is destroyed with the sender in it, and that is how the
    // forwarder on the other end learns the feed is over.
    auto task = [](Sender<T> tx, std::vector<T> values) -> boost::asio::awaitable<void> {
        for (auto& v : values) {
            // EXPECT_TRUE records a failed send but does not stop the loop, so the remaining
            // values are still offered.
            EXPECT_TRUE(co_await tx.send(std::move(v)));
        }
    };
    // get() blocks the test thread until the coroutine has finished on the runtime's threads. On
    // return every value has been sent and the sender is gone, and an exception thrown in the
    // coroutine is rethrown here.
    boost::asio::co_spawn(runtime.executor(), task(std::move(tx), std::move(values)),
                          boost::asio::use_future)
        .get();
}

// Waits until the forwarder has let go of its handle to `part` (it ended after draining).
template <class P>
bool wait_released(const std::shared_ptr<P>& part, long holders_left) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The state keeps one holder of each part, so while the count is above holders_left the
    // forwarder still owns a copy. The count is polled every millisecond for at most ten seconds,
    // and then false fails the caller's ASSERT.
    while (part.use_count() > holders_left) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Forwarders, TradesKeepTheNewest200PrintsAnd300Prices) {
    Runtime runtime(2);
    SharedState state = fresh_state();
    auto [tx, rx] = make_channel<TradePrint>(kTradeCapacity);
    spawn_forward_trades(runtime.executor(), std::move(rx), state);

    std::vector<TradePrint> prints;
    // Print i has time "i", price 10 + i and size i + 1, so the 301 prices run from 10.0 to 310.0.
    for (int i = 0; i < 301; ++i) {
        prints.push_back(TradePrint{std::to_string(i), "ARCA", 10.0 + i, i + 1});
    }
    send_all(runtime, std::move(tx), std::move(prints));
    // Only once the trade forwarder has drained the channel and dropped its handle are the reads
    // below sure to see every print.
    ASSERT_TRUE(wait_released(state.trades, 1));

    const auto tape = state.trades->get();
    // There are 301 prints and room for 200, so prints 0 to 100 are pushed out, leaving times
    // "101" through "300".
    ASSERT_EQ(tape.size(), 200u);
    EXPECT_EQ(tape.front().time, "101");
    EXPECT_EQ(tape.back().time, "300");
    const auto history = state.price_history->get();
    // 301 prices and room for 300: only the first price, 10.0, is dropped.
    ASSERT_EQ(history.size(), 300u);
    EXPECT_EQ(history.front(), 11.0);  // the first price went with the 301st trade
    EXPECT_EQ(history.back(), 310.0);
}

// store_trade is called directly, with no runtime or channel, to show that the tape stops at 200
// while the history keeps growing.
TEST(Forwarders, StoreTradeTrimsOneEntryPerTradeOnceFull) {
    Guarded<std::deque<double>> history;
    Guarded<std::deque<TradePrint>> tape;
    for (int i = 0; i < 200; ++i) {
        store_trade(TradePrint{"t", "X", double(i), 1}, history, tape);
    }
    EXPECT_EQ(tape.get().size(), 200u);
    EXPECT_EQ(history.get().size(), 200u);
    store_trade(TradePrint{"new", "X", 1000.0, 1}, history, tape);
    EXPECT_EQ(tape.get().size(), 200u);
    // The 201st call removes the first print (price 0.0), so the oldest one left has price 1.0.
    EXPECT_EQ(tape.get().front().price, 1.0);
    // The history has its own, larger limit (300 in the test above), so it is not trimmed here.
    EXPECT_EQ(history.get().size(), 201u);
}

TEST(Forwarders, EveryValueIsStoredIncludingZeros) {
    Runtime runtime(2);
    SharedState state = fresh_state();
    // Non-zero starting values mean a 0.0 read below can only come from a sent zero that was
    // stored.
    state.volume->set(5.0);
    state.vwap->set(6.0);
    state.luld_upper->set(7.0);
    state.luld_lower->set(8.0);

    auto [vtx, vrx] = make_channel<VolumeVwap>(kVolumeCapacity);
    auto [ltx, lrx] = make_channel<LuldBands>(50);
    spawn_forward_volume(runtime.executor(), std::move(vrx), state);
    spawn_forward_luld(runtime.executor(), std::move(lrx), state);
    send_all(runtime, std::move(vtx), std::vector<VolumeVwap>{{1200.0, 10.5}, {1300.0, 0.0}});
    send_all(runtime, std::move(ltx), std::vector<LuldBands>{{12.5, 0.0}});
    // Each forwarder has ended once it lets go of the part it writes.
    ASSERT_TRUE(wait_released(state.vwap, 1));
    ASSERT_TRUE(wait_released(state.luld_lower, 1));

    // The second volume update (1300, 0.0) overwrites the first, zero VWAP included.
    EXPECT_EQ(state.volume->get(), 1300.0);
    EXPECT_EQ(state.vwap->get(), 0.0);
    EXPECT_EQ(state.luld_upper->get(), 12.5);
    EXPECT_EQ(state.luld_lower->get(), 0.0);
}

TEST(Forwarders, ContractSkipsEmptyItemsAndStatusTextIsReplaced) {
    Runtime runtime(2);
    SharedState state = fresh_state();
    auto [ctx, crx] = make_channel<std::optional<ContractSummary>>(kContractCapacity);
    auto [stx, srx] = make_channel<std::string>(kStatusCapacity);
    spawn_forward_contract(runtime.executor(), std::move(crx), state);
    spawn_forward_depth_status(runtime.executor(), std::move(srx), state);

    // The std::nullopt item is skipped, so the contract remains the second summary.
    send_all(runtime, std::move(ctx),
             std::vector<std::optional<ContractSummary>>{
                 ContractSummary{"First Corp", "Tech", "Chips"},
                 ContractSummary{"Second Corp", "Energy", "Batteries"}, std::nullopt});
    // The empty text is stored like any other and replaces "halted", unlike the empty contract
    // item.
    send_all(runtime, std::move(stx), std::vector<std::string>{"halted", ""});
    ASSERT_TRUE(wait_released(state.contract, 1));
    ASSERT_TRUE(wait_released(state.depth_status, 1));

    const auto contract = state.contract->get();
    ASSERT_TRUE(contract.has_value());
    EXPECT_EQ(contract->long_name, "Second Corp");
    EXPECT_EQ(state.depth_status->get(), "");
}

TEST(Forwarders, DepthValuesQueuedBeforeTheFeedEndedAreAllApplied) {
    Runtime runtime(2);
    SharedState state = fresh_state();
    auto [tx, rx] = make_channel<DepthUpdate>(kDepthCapacity);
    // Fill the queue before the forwarder exists, then drop the sender: all must still land.
    std::vector<DepthUpdate> updates;
    for (int i = 0; i < 500; ++i) {
        // Each update has its own price, 10.00 + i × 0.01, so each insert makes a new bid level
        // and 500 levels are expected.
        updates.push_back(
            DepthUpdate{"NSDQ", 10.0 + i * 0.01, 100, i, BookSide::Bid, DepthOperation::Insert});
    }
    // send_all returns before the depth forwarder is spawned. All 500 updates wait in a channel
    // whose sender is already dropped, and the forwarder must still apply every one before it
    // ends.
    send_all(runtime, std::move(tx), std::move(updates));
    spawn_forward_depth(runtime.executor(), std::move(rx), state);
    ASSERT_TRUE(wait_released(state.order_book, 1));

    auto book = state.order_book->lock();
    EXPECT_EQ(book->update_count, 500u);
    EXPECT_EQ(book->bids.size(), 500u);
}

}  // namespace
}  // namespace tessary
