// The mode-run loop: one mode run after another until the user quits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app.hpp"
#include "args.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace tessary {

// Runs mode runs for `symbol` in `mode` until the user quits (success) or a run fails. `args` is
// the run-time configuration; settings reloads lay the saved values over it again.
boost::asio::awaitable<Result<void>> run_mode_loop(Runtime& runtime, Args& args, std::string symbol,
                                                   FeedMode mode);

}  // namespace tessary
