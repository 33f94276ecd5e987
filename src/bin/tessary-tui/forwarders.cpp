/*
 * Turns each feed channel into a detached task that writes what it receives into the run's shared
 * state. Each spawn_forward_* function copies only the shared handles it needs into a store lambda
 * and passes it, with the receiver, to spawn_drain, which starts drain under the shell log target.
 * The task ends when its channel is closed and drained, and the handles go with it. store_trade
 * holds the only trimming logic: it keeps the price history and the trade tape within their
 * capacities and locks each one separately.
 */
#include "forwarders.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/spawn.hpp"

namespace tessary {

namespace {

// Receives until the channel is closed and drained; `store` handles one value. After each wake
// it takes whatever is already queued without waiting again, so a burst costs one wake, while
// every value is still stored on its own. The coroutine owns the receiver and, through `store`,
// its shared handles, so both go when it ends.
template <class T, class Store>
boost::asio::awaitable<void> drain(Receiver<T> rx, Store store) {
    while (auto value = co_await rx.recv()) {
        store(std::move(*value));
        while (auto queued = rx.try_recv()) {
            store(std::move(*queued));
        }
    }
}

template <class T, class Store>
void spawn_drain(boost::asio::any_io_executor executor, Receiver<T> rx, Store store,
                 std::string_view name) {
    // drain takes both arguments by value, so the receiver and the store are moved into the
    // coroutine frame and the task owns them whatever the caller does next.
    spawn_task(executor, drain(std::move(rx), std::move(store)), TaskName{kTargetShell, name});
}

}  // namespace

void store_trade(TradePrint print, Guarded<std::deque<double>>& price_history,
                 Guarded<std::deque<TradePrint>>& trades) {
    {
        // The history guard is released at the end of this block, before the tape lock is taken,
        // so the two locks are never held together and the price is stored before the print.
        auto history = price_history.lock();
        history->push_back(print.price);
        // The loop trims down to capacity from any size. For example, with a capacity of 3 and
        // four entries after the push, it drops the single oldest entry.
        while (history->size() > kPriceHistoryCapacity) {
            history->pop_front();
        }
    }
    auto tape = trades.lock();
    tape->push_back(std::move(print));
    while (tape->size() > kTradeTapeCapacity) {
        tape->pop_front();
    }
}

void spawn_forward_depth(boost::asio::any_io_executor executor, Receiver<DepthUpdate> rx,
                         const SharedState& state) {
    spawn_drain(
        std::move(executor), std::move(rx),
        [book = state.order_book](DepthUpdate update) {
            // The guard returned by lock() is a temporary, so the book stays locked only until the
            // end of this full expression.
            book->lock()->apply_update(std::move(update));
        },
        "Depth forwarder");
}

void spawn_forward_trades(boost::asio::any_io_executor executor, Receiver<TradePrint> rx,
                          const SharedState& state) {
    spawn_drain(
        std::move(executor), std::move(rx),
        [history = state.price_history, trades = state.trades](TradePrint print) {
            store_trade(std::move(print), *history, *trades);
        },
        "Trade forwarder");
}

void spawn_forward_volume(boost::asio::any_io_executor executor, Receiver<VolumeVwap> rx,
                          const SharedState& state) {
    spawn_drain(
        std::move(executor), std::move(rx),
        [volume = state.volume, vwap = state.vwap](VolumeVwap pair) {
            // These are two separate set calls, not one joint update, so there is a moment when
            // the volume is new and the VWAP is still old.
            volume->set(pair.total_volume);
            vwap->set(pair.vwap);
        },
        "Volume forwarder");
}

void spawn_forward_contract(boost::asio::any_io_executor executor,
                            Receiver<std::optional<ContractSummary>> rx, const SharedState& state) {
    spawn_drain(
        std::move(executor), std::move(rx),
        [contract = state.contract](std::optional<ContractSummary> summary) {
            // An empty summary is dropped, so this forwarder never clears a contract that has
            // already been stored.
            if (summary) {
                contract->set(std::move(summary));
            }
        },
        "Contract forwarder");
}

void spawn_forward_depth_status(boost::asio::any_io_executor executor, Receiver<std::string> rx,
                                const SharedState& state) {
    spawn_drain(
        std::move(executor), std::move(rx),
        [status = state.depth_status](std::string text) { status->set(std::move(text)); },
        "Depth status forwarder");
}

void spawn_forward_luld(boost::asio::any_io_executor executor, Receiver<LuldBands> rx,
                        const SharedState& state) {
    spawn_drain(
        std::move(executor), std::move(rx),
        [upper = state.luld_upper, lower = state.luld_lower](LuldBands bands) {
            // The upper and lower bands are stored one after the other, in the same way as volume
            // and VWAP.
            upper->set(bands.upper);
            lower->set(bands.lower);
        },
        "LULD forwarder");
}

}  // namespace tessary
