/*
 * Turns the command line into a running program: run_program parses the arguments, then blocks the
 * runtime on run_main, which lays saved settings over them, upper-cases the symbol, opens the log
 * file and builds the log filter before installing logging, then picks the feed mode, logs it and
 * hands everything to the mode-run loop. Logging is installed only after the log file opens and
 * the own directive parses, so failures before that point reach the user only as the returned
 * error. An exception escaping the coroutine is turned into an error result, printed once on
 * standard error with status 1.
 */
#include "app.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "core/log.hpp"
#include "mode_run.hpp"
#include "net/url.hpp"
#include "text/unicode.hpp"

namespace tessary {

FeedMode choose_feed_mode(const Args& args) {
    // The --direct flag overrides whatever --protocol holds; for example, "--protocol quic
    // --direct" selects Direct.
    const std::string_view protocol =
        args.direct ? std::string_view("direct") : std::string_view(args.protocol);
    if (protocol == "quic") {
        return FeedMode::Quic;
    }
    if (protocol == "direct") {
        return FeedMode::Direct;
    }
    // The comparisons are exact, so "QUIC", "ws" or an empty text all fall through to the
    // WebSocket relay.
    return FeedMode::WebSocket;
}

std::string mode_line(FeedMode mode, const Args& args) {
    switch (mode) {
        case FeedMode::Quic:
            return fmt::format("QUIC relay mode: {}", redact_api_key(args.quic_url));
        case FeedMode::Direct:
            return fmt::format("Direct IBKR mode: {}:{} (client_id={})", args.host, args.port,
                               args.client_id);
        case FeedMode::WebSocket:
            break;
    }
    // The WebSocket case breaks out of the switch so that this return also covers a FeedMode value
    // outside the three named ones.
    return fmt::format("WebSocket relay mode: {}", redact_api_key(args.remote));
}

std::string symbol_from_argument(std::string_view argument) {
    return to_upper_unicode(argument);
}

// `runtime` runs this coroutine (run_program blocks on it), so it outlives it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result<void>> run_main(Runtime& runtime, Args args) {
    // Saved settings are applied before anything reads args, so a saved host, port or API key
    // replaces the command-line value or its default.
    apply_settings(load_settings(), args);

    if (!args.symbol) {
        co_return make_error(std::string(kSymbolRequired));
    }
    std::string symbol = symbol_from_argument(*args.symbol);

    auto file = open_log_file(args.log_file);
    if (!file) {
        co_return tl::unexpected(std::move(file.error()));
    }

    // An unset variable is parsed as an empty filter text; bad entries are reported as warnings
    // and skipped instead of failing start-up.
    const char* env = std::getenv(kLogFilterEnv);
    // Not a coroutine: a callback that parse_lenient calls before it returns (the check takes a
    // lambda inside a coroutine for one).
    // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto filter =
        LogFilter::parse_lenient(env == nullptr ? "" : env, [](const std::string& notice) {
            std::cerr << "warning: " << kLogFilterEnv << ": " << notice << ", skipped\n";
        });
    // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto own = parse_log_directive(fmt::format("tessary={}", args.log_level));
    // A --log-level that does not form a valid directive fails start-up before logging is
    // installed; the directive is added after the environment's entries.
    if (!own) {
        co_return tl::unexpected(std::move(own.error()));
    }
    filter.add(std::move(*own));
    install_logging(std::move(*file), std::move(filter));

    const FeedMode mode = choose_feed_mode(args);
    log_target(kTargetShell)->info("{}", mode_line(mode, args));

    // args and symbol are moved into the loop, so nothing after this line may read them.
    auto loop = run_mode_loop(runtime, std::move(args), std::move(symbol), mode);
    co_return co_await std::move(loop);
}

int run_program(Runtime& runtime, const std::vector<std::string>& argv) {
    auto args = parse_args(argv);
    if (!args) {
        // Help text goes to standard output with status 0; a usage error goes to standard error
        // with its own status, 2 from usage_error.
        auto& stream = args.error().status == 0 ? std::cout : std::cerr;
        stream << args.error().text << std::flush;
        return args.error().status;
    }
    Result<void> result;
    try {
        // block_on runs the coroutine to completion on this thread, which is what lets run_main
        // hold runtime by reference.
        result = runtime.block_on(run_main(runtime, std::move(*args)));
    } catch (const std::exception& e) {
        result = make_error(e.what());
    }
    if (!result) {
        std::cerr << "Error: " << describe(result.error()) << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace tessary
