#include "ibkr/ibkr_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/task_strand.hpp"
#include "feed/feed.hpp"

namespace tessary {

namespace asio = boost::asio;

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
    feed.connection_closed = client->closed_flag();
    auto depth = subscribe_market_depth(executor, client, symbol, rows, shutdown);
    feed.depth_rx = std::move(depth.depth_rx);
    feed.connected = depth.connected;
    feed.trade_rx = subscribe_trades(executor, client, symbol, shutdown);
    feed.volume_rx = subscribe_rt_volume(executor, client, symbol, shutdown);

    auto [contract_tx, contract_rx] =
        make_channel<std::optional<ContractSummary>>(kContractCapacity);
    feed.contract_rx = std::move(contract_rx);
    asio::co_spawn(make_task_strand(executor),
                   fetch_contract_info(symbol, client, std::move(contract_tx)), asio::detached);

    asio::co_spawn(
        make_task_strand(executor),
        hold_connection_lease(symbol, std::move(shutdown), feed.connected, std::move(client)),
        asio::detached);
    co_return feed;
}

asio::awaitable<void> fetch_contract_info(std::string symbol, IbkrClient client,
                                          Sender<std::optional<ContractSummary>> contract) {
    auto requesting = request_contract_summary(*client, symbol);
    auto summary = co_await std::move(requesting);
    (void)co_await contract.send(std::move(summary));
}

asio::awaitable<void> hold_connection_lease(std::string symbol, ShutdownReceiver shutdown,
                                            std::shared_ptr<std::atomic<bool>> connected,
                                            IbkrClient client) {
    for (;;) {
        co_await shutdown.changed();
        if (shutdown.closed() || shutdown.value()) {
            break;
        }
    }
    connected->store(false);
    client.reset();
    log_target(kTargetIbkrClient)->info("IBKR direct connection released for {}", symbol);
}

}  // namespace tessary
