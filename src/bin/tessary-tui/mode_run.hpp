// The mode-run loop: one mode run after another until the user quits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "app.hpp"
#include "args.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "feed/feed.hpp"
#include "feed/luld.hpp"
#include "feed/ws_client.hpp"
#include "quic/quic_client.hpp"
#include "tui/state.hpp"

namespace tessary {

// What a mode run uses besides the configuration; tests replace the terminal loop and shorten
// the feeds' timings.
struct ModeRunHooks {
    std::function<Result<RunOutcome>(SharedState)> run_tui;  // empty: the real terminal loop
    WsClientOptions ws;
    QuicClientOptions quic;
    LuldOptions luld;
};

// The part of a mode run that every mode shares, once its feed has started: the feed's
// connected flag into `state`, the forwarders of the feed's five channels, the band client and its
// forwarder (all on `executor`), then the terminal loop; when it returns, signals the run's tasks
// to stop and closes the signal. `shutdown_rx` is the receiver the band client takes; the run
// keeps none. Returns the terminal loop's result unchanged.
Result<RunOutcome> run_feed_pipeline(const boost::asio::any_io_executor& executor, const Args& args,
                                     const std::string& symbol, SharedState state,
                                     FeedChannels feed, ShutdownSender shutdown,
                                     ShutdownReceiver shutdown_rx, const ModeRunHooks& hooks);

// One relay mode run (WebSocket or QUIC) for `symbol`: builds the run's state and shutdown
// signal, starts the relay client, then runs the pipeline. Returns the terminal loop's result
// unchanged.
Result<RunOutcome> run_relay_mode(Runtime& runtime, const Args& args, const std::string& symbol,
                                  FeedMode mode, const ModeRunHooks& hooks);

// Runs mode runs for `symbol` in `mode` until the user quits (success) or a run fails. `args` is
// the run-time configuration; settings reloads lay the saved values over the loop's copy again.
// `runtime` is the one that runs the loop, so it outlives the loop.
boost::asio::awaitable<Result<void>> run_mode_loop_async(Runtime& runtime, Args args,
                                                         std::string symbol, FeedMode mode,
                                                         ModeRunHooks hooks);

// The same on the calling thread (which must not be running the runtime).
Result<void> run_mode_loop_with(Runtime& runtime, Args args, std::string symbol, FeedMode mode,
                                const ModeRunHooks& hooks);

boost::asio::awaitable<Result<void>> run_mode_loop(Runtime& runtime, Args args, std::string symbol,
                                                   FeedMode mode);

}  // namespace tessary
