// The three stream tasks (market depth, tick-by-tick trades, RT Volume) on one receive loop, and
// their subscriptions on one set-up.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/task_strand.hpp"
#include "feed/feed.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/detail/ibkr.hpp"
#include "ibkr/ibkr.hpp"

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The next item of the subscription, or none at its end; `stop` is set instead when the run's
// signal has turned true or closed, checked before every wait. The wait for data takes nothing
// from the subscription, so the signal winning the race loses no item.
// The references are safe: receive_stream awaits the call at once, and its frame owns all three.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
template <class Item>
asio::awaitable<std::optional<Item>> next_or_stop(tws::Subscription<Item>& subscription,
                                                  ShutdownReceiver& shutdown, bool& stop) {
    // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    for (;;) {
        if (shutdown.should_stop()) {
            stop = true;
            co_return std::nullopt;
        }
        if (auto item = subscription.try_next()) {
            co_return item;
        }
        if (subscription.ended()) {
            co_return std::nullopt;
        }
        co_await (subscription.ready() || shutdown.changed());
    }
}

// The receive loop of every stream task. `Stream` gives the words of its log lines
// (kRequestName, kName), `symbol`, `log` (set here), `request(client)`, `on_item(item)` (an
// awaitable that is false once its receiver is gone) and `ended()` (after a failed request or the
// end of the stream, not when the run stops).
template <class Stream>
asio::awaitable<void> receive_stream(IbkrClient client, ShutdownReceiver shutdown, Stream stream) {
    stream.log = log_target(kTargetIbkr);
    const auto& log = stream.log;
    auto requested = stream.request(*client);
    if (!requested) {
        log->error("Failed to subscribe to {} for {}: {}", Stream::kRequestName, stream.symbol,
                   requested.error().message);
        stream.ended();
        co_return;
    }
    // Declared after the client handle's parameter, so it goes first: its cancellation is
    // queued while the connection is still there.
    auto subscription = std::move(*requested);
    log->info("{} subscription active for {}", Stream::kName, stream.symbol);
    for (;;) {
        // Taken without a coroutine call while items are queued; waits only when none are.
        bool stop = shutdown.should_stop();
        auto item = stop ? std::nullopt : subscription.try_next();
        if (!stop && !item) {
            item = co_await next_or_stop(subscription, shutdown, stop);
        }
        if (stop) {
            co_return;
        }
        if (!item) {
            break;
        }
        const bool more = co_await stream.on_item(std::move(*item));
        if (!more) {
            break;
        }
    }
    log->warn("{} stream ended for {}", Stream::kName, stream.symbol);
    stream.ended();
}

struct DepthStream {
    static constexpr std::string_view kRequestName = "market depth";
    static constexpr std::string_view kName = "Market depth";

    tws::Contract contract;
    std::string symbol;
    Sender<DepthUpdate> depth;
    std::shared_ptr<std::atomic<bool>> connected;
    std::int32_t rows = 0;
    DeliveredRows delivered;
    std::shared_ptr<spdlog::logger> log;

    Result<tws::Subscription<tws::DepthItem>> request(tws::Client& client) const {
        return client.request_market_depth(contract, rows, true);
    }

    asio::awaitable<bool> on_item(tws::DepthItem item) {
        // What the item gives to send: one update, or after a reset a delete for each row held.
        std::vector<DepthUpdate> updates;
        if (const auto* l2 = std::get_if<tws::DepthRowL2>(&item)) {
            updates.push_back(depth_update_from_ibkr(*l2));
        } else if (const auto* row = std::get_if<tws::DepthRow>(&item)) {
            updates.push_back(depth_update_from_ibkr(*row));
        } else if (const auto* notice = std::get_if<tws::Notice>(&item)) {
            log->warn("Depth notice for {}: {}", symbol, notice->message);
        } else if (const auto* error = std::get_if<tws::RequestError>(&item)) {
            log->warn("Depth error for {}: {}", symbol, error->text);
            if (error->code == tws::kDepthReset) {
                // TWS sends the book afresh: the rows it had sent are void.
                updates = delivered.take_deletes();
            }
        }
        bool sent = true;
        for (auto& update : updates) {
            delivered.note(update);
            sent = co_await depth.send(std::move(update));
            if (!sent) break;
        }
        if (!sent) {
            log->debug("Depth receiver dropped for {}", symbol);
        }
        co_return sent;
    }

    void ended() const { connected->store(false); }
};

struct TradeStream {
    static constexpr std::string_view kRequestName = "trades";
    static constexpr std::string_view kName = "Trade tick";

    tws::Contract contract;
    std::string symbol;
    Sender<TradePrint> trades;
    std::shared_ptr<spdlog::logger> log;

    Result<tws::Subscription<tws::TradeItem>> request(tws::Client& client) const {
        return client.request_tick_by_tick(contract, "AllLast", 0, false);
    }

    asio::awaitable<bool> on_item(tws::TradeItem item) {
        if (auto* trade = std::get_if<tws::TradeTick>(&item)) {
            TradePrint print = trade_print_from_ibkr(std::move(*trade));
            const bool sent = co_await trades.send(std::move(print));
            if (!sent) {
                log->debug("Trade receiver dropped for {}", symbol);
                co_return false;
            }
        } else if (const auto* error = std::get_if<tws::RequestError>(&item)) {
            log->warn("Trade tick error for {}: {}", symbol, error->text);
        }
        co_return true;
    }

    void ended() const {}
};

struct RtVolumeStream {
    static constexpr std::string_view kRequestName = "RT Volume";
    static constexpr std::string_view kName = "RT Volume";

    tws::Contract contract;
    std::string symbol;
    Sender<VolumeVwap> volume;
    VolumeTracker tracker;
    std::shared_ptr<spdlog::logger> log;

    Result<tws::Subscription<tws::MarketDataItem>> request(tws::Client& client) const {
        return client.request_market_data(contract, "233", false, false);
    }

    asio::awaitable<bool> on_item(tws::MarketDataItem item) {
        std::optional<VolumeVwap> pair;
        bool from_rt_volume = false;
        if (const auto* size = std::get_if<tws::TickSize>(&item)) {
            pair = tracker.on_size(*size);
        } else if (const auto* text = std::get_if<tws::TickString>(&item)) {
            pair = tracker.on_string(*text);
            from_rt_volume = true;
        } else if (const auto* error = std::get_if<tws::RequestError>(&item)) {
            log->warn("RT Volume tick error for {}: {}", symbol, error->text);
        }
        bool sent = true;
        if (pair) sent = co_await volume.send(*pair);
        if (!sent) {
            if (from_rt_volume) {
                log->debug("RtVolume receiver dropped for {}", symbol);
            } else {
                log->debug("Volume receiver dropped for {}", symbol);
            }
        }
        co_return sent;
    }

    void ended() const {}
};

// The set-up of one subscription: its channel, its INFO line, then its task (made by
// `make_task` from the channel's sender) on a strand of its own; an exception escaping the task
// is logged, never lost.
template <class T, class MakeTask>
Receiver<T> subscribe_stream(const asio::any_io_executor& executor, std::size_t capacity,
                             const std::string& announcement, std::string_view task_name,
                             MakeTask make_task) {
    auto [tx, rx] = make_channel<T>(capacity);
    log_target(kTargetIbkr)->info("{}", announcement);
    spawn_task(make_task_strand(executor), make_task(std::move(tx)),
               TaskName{kTargetIbkr, task_name});
    return std::move(rx);
}

}  // namespace

// Each task body hands its parts to the receive loop, which owns them: the loop may start after
// the caller's statement has ended.
asio::awaitable<void> detail::stream_market_depth(tws::Contract contract, std::string symbol,
                                                  IbkrClient client, Sender<DepthUpdate> depth,
                                                  std::shared_ptr<std::atomic<bool>> connected,
                                                  std::int32_t rows, ShutdownReceiver shutdown) {
    DepthStream stream;
    stream.contract = std::move(contract);
    stream.symbol = std::move(symbol);
    stream.depth = std::move(depth);
    stream.connected = std::move(connected);
    stream.rows = rows;
    return receive_stream(std::move(client), std::move(shutdown), std::move(stream));
}

asio::awaitable<void> detail::stream_trades(tws::Contract contract, std::string symbol,
                                            IbkrClient client, Sender<TradePrint> trades,
                                            ShutdownReceiver shutdown) {
    TradeStream stream;
    stream.contract = std::move(contract);
    stream.symbol = std::move(symbol);
    stream.trades = std::move(trades);
    return receive_stream(std::move(client), std::move(shutdown), std::move(stream));
}

asio::awaitable<void> detail::stream_rt_volume(tws::Contract contract, std::string symbol,
                                               IbkrClient client, Sender<VolumeVwap> volume,
                                               ShutdownReceiver shutdown) {
    RtVolumeStream stream;
    stream.contract = std::move(contract);
    stream.symbol = std::move(symbol);
    stream.volume = std::move(volume);
    return receive_stream(std::move(client), std::move(shutdown), std::move(stream));
}

DepthSubscription subscribe_market_depth(asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, std::int32_t rows,
                                         ShutdownReceiver shutdown) {
    auto connected = std::make_shared<std::atomic<bool>>(true);
    const std::string announcement =
        fmt::format("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    auto rx = subscribe_stream<DepthUpdate>(
        executor, kDepthCapacity, announcement, "Market depth", [&](Sender<DepthUpdate> tx) {
            return detail::stream_market_depth(stock_contract(symbol), symbol, std::move(client),
                                               std::move(tx), connected, rows, std::move(shutdown));
        });
    return DepthSubscription{std::move(rx), std::move(connected)};
}

Receiver<TradePrint> subscribe_trades(asio::any_io_executor executor, IbkrClient client,
                                      const std::string& symbol, ShutdownReceiver shutdown) {
    const std::string announcement =
        fmt::format("Subscribing to tick-by-tick trades for {}", symbol);
    return subscribe_stream<TradePrint>(
        executor, kTradeCapacity, announcement, "Trade tick", [&](Sender<TradePrint> tx) {
            return detail::stream_trades(stock_contract(symbol), symbol, std::move(client),
                                         std::move(tx), std::move(shutdown));
        });
}

Receiver<VolumeVwap> subscribe_rt_volume(asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, ShutdownReceiver shutdown) {
    const std::string announcement = fmt::format("Subscribing to RT Volume for {}", symbol);
    return subscribe_stream<VolumeVwap>(
        executor, kVolumeCapacity, announcement, "RT Volume", [&](Sender<VolumeVwap> tx) {
            return detail::stream_rt_volume(stock_contract(symbol), symbol, std::move(client),
                                            std::move(tx), std::move(shutdown));
        });
}

}  // namespace tessary
