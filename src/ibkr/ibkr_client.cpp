/*
 * Starts one run's direct feed: connects, hands the depth, trade and RT Volume receivers and the
 * contract summary channel to the feed, then spawns two tasks on strands of the caller's executor.
 * The contract fetch races the summary request against shutdown. The lease waits for shutdown,
 * clears the connected flag, drops its client handle and waits for the socket's closed signal
 * before sending true on `released`. Each subscription and task gets its own client handle, so the
 * connection lasts until the last one lets go.
 */
#include "ibkr/ibkr_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/task_strand.hpp"
#include "feed/feed.hpp"
#include "ibkr/detail/ibkr_client.hpp"

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<DirectFeed>> start_direct_feed(IbkrSettings settings, std::string symbol,
                                                      ShutdownReceiver shutdown) {
    const auto executor = co_await asio::this_coro::executor;
    const std::int32_t rows = settings.ibkr_rows;
    auto connecting = connect_ibkr(std::move(settings));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        co_return tl::unexpected(std::move(connected.error()));
    }
    IbkrClient client = std::move(*connected);

    DirectFeed feed;
    FeedChannels& channels = feed.channels;
    // The release signal starts false; only the lease turns it true.
    auto [released_tx, released_rx] = make_shutdown_signal(false);
    feed.released = std::move(released_rx);
    // The depth subscription creates the connected flag; the feed and the lease share it, and
    // either the depth stream's end or the lease clears it.
    auto depth = subscribe_market_depth(executor, client, symbol, rows, shutdown);
    channels.depth_rx = std::move(depth.depth_rx);
    channels.connected = depth.connected;
    channels.trade_rx = subscribe_trades(executor, client, symbol, shutdown);
    channels.volume_rx = subscribe_rt_volume(executor, client, symbol, shutdown);

    auto [contract_tx, contract_rx] =
        make_channel<std::optional<ContractSummary>>(kContractCapacity);
    channels.contract_rx = std::move(contract_rx);
    // Takes a copy of `client` before the lease below moves it away; swapping these two spawns
    // would pass an empty handle here.
    spawn_task(make_task_strand(executor),
               detail::fetch_contract_info(symbol, client, std::move(contract_tx), shutdown),
               TaskName{kTargetIbkrClient, "Contract details"});

    spawn_task(make_task_strand(executor),
               detail::hold_connection_lease(symbol, std::move(shutdown), channels.connected,
                                             std::move(client), std::move(released_tx)),
               TaskName{kTargetIbkrClient, "Connection lease"});
    co_return feed;
}

asio::awaitable<void> detail::fetch_contract_info(std::string symbol, IbkrClient client,
                                                  Sender<std::optional<ContractSummary>> contract,
                                                  ShutdownReceiver shutdown) {
    // Racing the answer is safe here: when the run has ended, the answer is not wanted.
    auto requesting = request_contract_summary(client, symbol);
    auto stopping = shutdown.stopped();
    auto first = co_await (std::move(requesting) || std::move(stopping));
    // Index 1 is the shutdown side of the race: the summary is dropped and nothing is sent.
    if (first.index() == 1) {
        co_return;
    }
    // Drops the handle first, so it is not kept while the send is awaited.
    client.reset();
    (void)co_await contract.send(std::move(std::get<0>(first)));
}

asio::awaitable<void> detail::hold_connection_lease(std::string symbol, ShutdownReceiver shutdown,
                                                    std::shared_ptr<std::atomic<bool>> connected,
                                                    IbkrClient client, ShutdownSender released) {
    for (;;) {
        co_await shutdown.changed();
        // A closed signal counts as a stop, like a true value, so a dropped sender ends the wait.
        if (shutdown.closed() || shutdown.value()) {
            break;
        }
    }
    connected->store(false);
    // The other holders end on the same signal; the line says the socket is closed, so it waits
    // for that.
    auto closed = client->closed_signal();
    client.reset();
    co_await closed.stopped();
    log_target(kTargetIbkrClient)->info("IBKR direct connection released for {}", symbol);
    released.send(true);
}

}  // namespace tessary
