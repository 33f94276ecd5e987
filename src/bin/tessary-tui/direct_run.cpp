#include "direct_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "feed/luld.hpp"
#include "forwarders.hpp"
#include "ibkr/ibkr_client.hpp"
#include "tui/run.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when it inlines a
// co_spawn awaited inside a coroutine (a false positive: both use Asio's aligned operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

IbkrSettings ibkr_settings(const Args& args) {
    return IbkrSettings{args.host, args.port, args.client_id, args.ibkr_rows};
}

asio::awaitable<Result<RunOutcome>> run_direct_ibkr(Runtime& runtime, std::string symbol,
                                                    const Args& args, const ModeRunHooks& hooks) {
    const auto executor = runtime.executor();

    SharedState state = make_shared_state(shared_state_options(args, symbol), nullptr);
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);

    // The connection runs on the workers; this thread only waits for it.
    auto starting = start_direct_feed(ibkr_settings(args), symbol, shutdown_rx);
    Result<DirectFeed> feed =
        co_await asio::co_spawn(executor, std::move(starting), asio::use_awaitable);
    if (!feed) {
        // The signal closes without having been set: nothing was started that waits for it.
        co_return tl::unexpected(std::move(feed.error()));
    }
    state.connected = feed->connected;

    spawn_forward_depth(executor, std::move(feed->depth_rx), state);
    spawn_forward_trades(executor, std::move(feed->trade_rx), state);
    spawn_forward_volume(executor, std::move(feed->volume_rx), state);
    spawn_forward_contract(executor, std::move(feed->contract_rx), state);

    Receiver<LuldBands> bands =
        spawn_luld_client(executor, args.luld_ws_url, symbol, state.luld_connected,
                          state.luld_enabled, args.api_key, shutdown_rx, hooks.luld);
    spawn_forward_luld(executor, std::move(bands), state);
    shutdown_rx = ShutdownReceiver();

    Result<RunOutcome> outcome =
        hooks.run_tui ? hooks.run_tui(std::move(state)) : run_tui(std::move(state));

    shutdown.send(true);
    shutdown = ShutdownSender();

    const bool program_ends = !outcome || std::holds_alternative<RunOutcome::Quit>(outcome->value);
    if (program_ends) {
        asio::steady_timer timer(co_await asio::this_coro::executor, kDirectCloseWait);
        auto released = feed->released.stopped();
        auto timed_out = timer.async_wait(asio::use_awaitable);
        co_await (std::move(released) || std::move(timed_out));
    }
    co_return outcome;
}

}  // namespace tessary
