// The direct IBKR mode run: connect, start the direct feed, then the pipeline every mode shares
// (forwarders, band client, terminal loop, stop signal); a run that ends the program waits for
// the release of its connection.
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
// connect error is returned as it is and nothing else happens. Otherwise runs the pipeline and
// returns the terminal loop's result unchanged. Takes its configuration and hooks by value: the
// run may start after the caller's statement has ended; `runtime` is the one that runs it.
boost::asio::awaitable<Result<RunOutcome>> run_direct_ibkr(Runtime& runtime, std::string symbol,
                                                           Args args, ModeRunHooks hooks);

}  // namespace tessary
