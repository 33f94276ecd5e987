// The direct feed of one run: the connection, its three subscriptions, the contract summary and
// the lease that releases the connection when the run ends.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "ibkr/ibkr.hpp"
#include "model/book.hpp"
#include "model/records.hpp"

namespace tessary {

inline constexpr std::string_view kTargetIbkrClient = "tessary::ibkr_client";

// The feed's channels (the relay's FeedChannels without a depth-status channel) and the depth
// subscription's connected flag.
struct DirectFeed {
    Receiver<DepthUpdate> depth_rx;
    Receiver<TradePrint> trade_rx;
    Receiver<VolumeVwap> volume_rx;
    Receiver<std::optional<ContractSummary>> contract_rx;
    std::shared_ptr<std::atomic<bool>> connected;
    // Turns true once the lease has released the connection: every handle gone, the socket
    // closed and the release logged.
    ShutdownReceiver released;
};

// Connects (connect_ibkr), then sets up the depth, trade and RT Volume subscriptions, spawns the
// contract fetch and the lease, all on the calling coroutine's executor. On a connect error
// nothing is started.
boost::asio::awaitable<Result<DirectFeed>> start_direct_feed(IbkrSettings settings,
                                                             std::string symbol,
                                                             ShutdownReceiver shutdown);

// Sends the contract summary (or none) once; a contract receiver that is gone is not reported.
// When the run ends first it sends nothing and ends at once, dropping its client handle, so a
// request that TWS never answers does not hold the connection.
boost::asio::awaitable<void> fetch_contract_info(std::string symbol, IbkrClient client,
                                                 Sender<std::optional<ContractSummary>> contract,
                                                 ShutdownReceiver shutdown);

// Holds a client handle until the run's signal turns true or closes, then stores false into
// `connected`, drops the handle and, once the socket has closed, logs the release and sends true
// on `released` (which closes when the lease ends in any way).
boost::asio::awaitable<void> hold_connection_lease(std::string symbol, ShutdownReceiver shutdown,
                                                   std::shared_ptr<std::atomic<bool>> connected,
                                                   IbkrClient client, ShutdownSender released);

}  // namespace tessary
