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
    // True once the connection has ended (every handle gone and the socket closed).
    std::shared_ptr<const std::atomic<bool>> connection_closed;
};

// Connects (connect_ibkr), then sets up the depth, trade and RT Volume subscriptions, spawns the
// contract fetch and the lease, all on the calling coroutine's executor. On a connect error
// nothing is started.
boost::asio::awaitable<Result<DirectFeed>> start_direct_feed(IbkrSettings settings,
                                                             std::string symbol,
                                                             ShutdownReceiver shutdown);

// Sends the contract summary (or none) once; a contract receiver that is gone is not reported.
boost::asio::awaitable<void> fetch_contract_info(std::string symbol, IbkrClient client,
                                                 Sender<std::optional<ContractSummary>> contract);

// Holds a client handle until the run's signal turns true or closes, then stores false into
// `connected`, drops the handle and logs the release.
boost::asio::awaitable<void> hold_connection_lease(std::string symbol, ShutdownReceiver shutdown,
                                                   std::shared_ptr<std::atomic<bool>> connected,
                                                   IbkrClient client);

}  // namespace tessary
