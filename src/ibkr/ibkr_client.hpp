// The direct feed of one run: the connection, its three subscriptions, the contract summary and
// the lease that releases the connection when the run ends. The task bodies, for the tests, are
// in ibkr/detail/ibkr_client.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "feed/feed.hpp"
#include "ibkr/ibkr.hpp"

namespace tessary {

inline constexpr std::string_view kTargetIbkrClient = "tessary::ibkr_client";

// The feed's channels and connected flag, as a relay feed gives them, and the release signal.
struct DirectFeed {
    // TWS sends no depth status: `channels.status_rx` is unconnected (closed and empty).
    FeedChannels channels;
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

}  // namespace tessary
