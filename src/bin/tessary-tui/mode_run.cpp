/*
 * Drives the program's mode runs. run_mode_loop_async repeats one run after another, awaiting the
 * direct run as a coroutine or calling a relay run directly. It then acts on the outcome: quit
 * ends the loop with success, an error ends it with that error, a symbol switch starts the next
 * run with the new symbol, and anything else reloads the saved settings into the loop's Args. Both
 * run kinds build fresh state and a fresh shutdown signal for each run, then end in
 * run_feed_pipeline. run_mode_loop_with and run_mode_loop are a blocking entry point and an
 * awaitable entry point over the same loop.
 */
#include "mode_run.hpp"

#include <utility>
#include <variant>

#include "config/settings.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "direct_run.hpp"
#include "feed/feed.hpp"
#include "forwarders.hpp"
#include "tui/run.hpp"

namespace tessary {

Result<RunOutcome> run_feed_pipeline(const boost::asio::any_io_executor& executor, const Args& args,
                                     const std::string& symbol, SharedState state,
                                     FeedChannels feed, ShutdownSender shutdown,
                                     ShutdownReceiver shutdown_rx, const ModeRunHooks& hooks) {
    // This is set before the terminal loop gets the state, so the display reads the feed's own
    // connected flag.
    state.connected = feed.connected;

    // Each forwarder copies the handles it needs out of `state`, so `state` can still be moved
    // into the terminal loop afterwards.
    spawn_forward_depth(executor, std::move(feed.depth_rx), state);
    spawn_forward_trades(executor, std::move(feed.trade_rx), state);
    spawn_forward_volume(executor, std::move(feed.volume_rx), state);
    spawn_forward_contract(executor, std::move(feed.contract_rx), state);
    // A feed without depth status (the direct one) leaves its receiver unconnected: this
    // forwarder then ends at once, having written nothing.
    spawn_forward_depth_status(executor, std::move(feed.status_rx), state);

    Receiver<LuldBands> bands =
        spawn_luld_client(executor, args.luld_ws_url, symbol, state.luld_connected,
                          state.luld_enabled, args.api_key, shutdown_rx, hooks.luld);
    spawn_forward_luld(executor, std::move(bands), state);
    // The run keeps no receiver of its own: the tasks hold theirs.
    shutdown_rx = ShutdownReceiver();

    // An empty run_tui hook selects the real terminal loop. Either way the state is moved here, so
    // `state` must not be used after this line.
    Result<RunOutcome> outcome =
        hooks.run_tui ? hooks.run_tui(std::move(state)) : run_tui(std::move(state));

    // This runs whatever the terminal loop returned, including an error. Sending true before the
    // sender is dropped lets waiting tasks see a stop request, not only a closed signal.
    shutdown.send(true);
    shutdown = ShutdownSender();  // dropping the sending side closes the signal
    return outcome;
}

Result<RunOutcome> run_relay_mode(Runtime& runtime, const Args& args, const std::string& symbol,
                                  FeedMode mode, const ModeRunHooks& hooks) {
    const auto executor = runtime.executor();

    SharedState state = make_shared_state(shared_state_options(args, symbol), nullptr);

    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);

    // Only Quic selects the QUIC client. Every other mode that reaches this point selects the
    // WebSocket client with args.remote, and the loop sends Direct elsewhere.
    FeedChannels feed =
        mode == FeedMode::Quic
            ? spawn_quic_client(executor, args.quic_url, symbol, args.api_key, shutdown_rx,
                                hooks.quic)
            : spawn_ws_client(executor, args.remote, symbol, args.api_key, shutdown_rx, hooks.ws);
    return run_feed_pipeline(executor, args, symbol, std::move(state), std::move(feed),
                             std::move(shutdown), std::move(shutdown_rx), hooks);
}

// `runtime` runs this loop (run_mode_loop_with blocks on it, run_main awaits it at once), so it
// outlives the loop; everything else is the loop's own.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result<void>> run_mode_loop_async(Runtime& runtime, Args args,
                                                         std::string symbol, FeedMode mode,
                                                         ModeRunHooks hooks) {
    // The shell logger is looked up once and reused for every run.
    const auto shell = log_target(kTargetShell);
    for (;;) {
        Result<RunOutcome> outcome;
        if (mode == FeedMode::Direct) {
            // The run takes symbol and args by value, so it works on copies, and later changes to
            // the loop's values affect only the following runs.
            auto run = run_direct_ibkr(runtime, symbol, args, hooks);
            outcome = co_await std::move(run);
        } else {
            // The relay run is an ordinary call, so this coroutine does not resume until that
            // run's terminal loop has returned.
            outcome = run_relay_mode(runtime, args, symbol, mode, hooks);
        }
        if (!outcome) {
            co_return tl::unexpected(std::move(outcome.error()));
        }
        if (std::holds_alternative<RunOutcome::Quit>(outcome->value)) {
            co_return Result<void>{};
        }
        // The new symbol is moved out of the outcome, which is discarded at the end of this
        // iteration.
        if (auto* next = std::get_if<RunOutcome::SwitchSymbol>(&outcome->value)) {
            shell->info("Switching symbol: {} -> {}", symbol, next->symbol);
            symbol = std::move(next->symbol);
            continue;
        }
        // This is reached for any outcome that is neither a quit nor a symbol switch.
        // load_settings gives empty settings when the file is missing, unreadable or rejected, and
        // apply_settings then leaves args as they were.
        apply_settings(load_settings(), args);
        shell->info("Settings reloaded");
    }
}

Result<void> run_mode_loop_with(Runtime& runtime, Args args, std::string symbol, FeedMode mode,
                                const ModeRunHooks& hooks) {
    return runtime.block_on(
        run_mode_loop_async(runtime, std::move(args), std::move(symbol), mode, hooks));
}

// The same reason as run_mode_loop_async's.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result<void>> run_mode_loop(Runtime& runtime, Args args, std::string symbol,
                                                   FeedMode mode) {
    auto loop =
        run_mode_loop_async(runtime, std::move(args), std::move(symbol), mode, ModeRunHooks());
    // The default hooks mean the real terminal loop and the feeds' default timings. The loop's
    // result is returned unchanged.
    co_return co_await std::move(loop);
}

}  // namespace tessary
