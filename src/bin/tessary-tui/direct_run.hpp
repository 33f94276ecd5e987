// The direct IBKR mode run: connect, start the direct feed, forwarders and band client, run the
// terminal loop, then signal the run's tasks to stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "args.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ibkr/ibkr.hpp"
#include "mode_run.hpp"
#include "tui/state.hpp"

namespace tessary {

// Host, port, client id and rows of the run-time configuration.
IbkrSettings ibkr_settings(const Args& args);

// How long a run that ends the program waits for the release of its TWS connection, so that the
// cancellations and the release reach TWS and the log before the process goes.
inline constexpr std::chrono::milliseconds kDirectCloseWait{2000};

// One direct mode run for `symbol`. The connection is made before the terminal is touched; a
// connect error is returned as it is and nothing else happens. Otherwise returns the terminal
// loop's result unchanged.
boost::asio::awaitable<Result<RunOutcome>> run_direct_ibkr(Runtime& runtime, std::string symbol,
                                                           const Args& args,
                                                           const ModeRunHooks& hooks);

}  // namespace tessary
