// Start-up: the async main function and the program's exit status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tessary {

enum class FeedMode { WebSocket, Quic, Direct };

// "direct" when the flag is set, else the protocol text; exactly "quic" or "direct" select those
// modes, any other text the WebSocket relay.
FeedMode choose_feed_mode(const Args& args);

// The mode line logged once at start-up; URLs appear only with their API key removed.
std::string mode_line(FeedMode mode, const Args& args);

// The symbol of the first run: the argument upper-cased, not trimmed.
std::string symbol_from_argument(std::string_view argument);

// The message of a failed start-up without a symbol.
inline constexpr std::string_view kSymbolRequired = "Symbol is required. Usage: tessary-tui ABAT";

// Everything after the command line: settings lay-over, symbol, log file and filter, the mode
// choice and its log line, then the mode-run loop, whose result it returns.
boost::asio::awaitable<Result<void>> run_main(Runtime& runtime, Args args);

// The whole program after the runtime exists: parses the command line (help: status 0, usage
// error: status 2), runs run_main on the calling thread and prints a failure as
// "Error: ..." on standard error (status 1). Returns the exit status.
int run_program(Runtime& runtime, const std::vector<std::string>& argv);

}  // namespace tessary
