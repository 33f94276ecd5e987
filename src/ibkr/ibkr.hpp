// The direct IBKR feed's connection and subscriptions: connect with client-id retry, the stock
// contract, the market depth, tick-by-tick trade and RT Volume subscriptions and the contract
// summary. Internals for tests are in ibkr/detail/ibkr.hpp; the conversions in
// ibkr/conversions.hpp.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "model/book.hpp"
#include "model/records.hpp"
#include "tws/client.hpp"

namespace tessary {

inline constexpr std::string_view kTargetIbkr = "tessary::ibkr";

// The connected client behind the run's shared handles; the connection ends with the last one.
using IbkrClient = std::shared_ptr<tws::Client>;

// What the direct feed takes from the run-time configuration.
struct IbkrSettings {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
};

// Connects with `client_id`, and on a clash with the next ids, up to ten in all, without a pause.
// The error is the last attempt's. Runs the connection on the calling coroutine's executor.
boost::asio::awaitable<Result<IbkrClient>> connect_ibkr(IbkrSettings settings);

// The stock contract of a symbol: exchange SMART, currency USD.
tws::Contract stock_contract(std::string_view symbol);

struct DepthSubscription {
    Receiver<DepthUpdate> depth_rx;
    std::shared_ptr<std::atomic<bool>> connected;
};

// Each logs its INFO line, spawns its task on its own strand of `executor` and returns at once.
DepthSubscription subscribe_market_depth(boost::asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, std::int32_t rows,
                                         ShutdownReceiver shutdown);
Receiver<TradePrint> subscribe_trades(boost::asio::any_io_executor executor, IbkrClient client,
                                      const std::string& symbol, ShutdownReceiver shutdown);
Receiver<VolumeVwap> subscribe_rt_volume(boost::asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, ShutdownReceiver shutdown);

// The contract summary of the symbol from the first contract details record; never fails:
// every failure is logged and gives none. Holds its own client handle while it runs.
boost::asio::awaitable<std::optional<ContractSummary>> request_contract_summary(IbkrClient client,
                                                                                std::string symbol);

}  // namespace tessary
