/*
 * Builds the command-line parser and turns argv into Args, or into an exit status with the text to
 * print. parse_args first pre-scans the words: it rejects invalid UTF-8 after the program name,
 * rejects "--flag=value" for the four flags, and splits "--option=" into the name and an empty
 * word. CLI11 then parses them, with every option allowed only once and numbers checked by the
 * validators defined here. After a successful parse, number_or reads the same texts again with the
 * same parsers, relying on those validators having accepted them.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "text/utf8.hpp"

namespace tessary {

namespace {

// Appended on its own line after every usage-error message.
constexpr std::string_view kUsageHint = "Run with --help for more information.";

// Digits only, after an optional sign; no blanks, no base prefixes (CLI11's own conversion
// would take "010" as octal and "0x10" as hexadecimal).
std::optional<std::int64_t> parse_signed(std::string_view text, bool& overflow) {
    // overflow is reset on each call so callers can tell "not a number" (nullopt, false) from "too
    // large" (nullopt, true).
    overflow = false;
    bool negative = false;
    // A lone sign leaves empty text and is rejected below; "-0" gives 0.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Accumulate negatively so that the whole range, INT64_MIN included, is reachable.
    std::int64_t value = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Checked before multiplying: value * 10 - digit stays at or above INT64_MIN exactly when
        // value is at least (INT64_MIN + digit) / 10. With value -922337203685477580, digit 8
        // passes and lands on INT64_MIN, while digit 9 gives the bound -922337203685477579
        // (truncated toward zero) and overflows.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            overflow = true;
            return std::nullopt;
        }
        // value stays zero or negative throughout the loop.
        value = value * 10 - digit;
    }
    if (!negative) {
        // Only the negative side holds 2^63: "9223372036854775808" accumulates to INT64_MIN and
        // has no positive counterpart, so it counts as overflow.
        if (value == std::numeric_limits<std::int64_t>::min()) {
            overflow = true;
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

// Same contract as parse_signed over the full 64-bit unsigned range; only '+' is accepted as a
// sign, so "-1" fails the digit check and is not an overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, bool& overflow) {
    overflow = false;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // from_chars does the accumulation and reports out-of-range, for example for
    // "18446744073709551616".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        overflow = true;
        return std::nullopt;
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// CLI11 treats an empty returned string as acceptance and any other text as the error it reports;
// the validator's description is left empty.
CLI::Validator signed_in_range(std::int64_t low, std::int64_t high) {
    return CLI::Validator(
        [low, high](std::string& value) -> std::string {
            bool overflow = false;
            const auto number = parse_signed(value, overflow);
            // Only text that is not digits at all gets this message; an overflowing number falls
            // through to the range message, e.g. "--port 99999999999999999999" reads "Value ...
            // not in range 0 to 65535".
            if (!number && !overflow) {
                return fmt::format("\"{}\" is not a decimal integer", value);
            }
            if (!number || *number < low || *number > high) {
                return fmt::format("Value {} not in range {} to {}", value, low, high);
            }
            return {};
        },
        "");
}

// Accepts exactly what parse_unsigned accepts, 0 through 2^64 - 1.
CLI::Validator unsigned_64() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            bool overflow = false;
            if (parse_unsigned(value, overflow)) {
                return {};
            }
            if (overflow) {
                return fmt::format("Value {} not in range 0 to {}", value,
                                   std::numeric_limits<std::uint64_t>::max());
            }
            return fmt::format("\"{}\" is not an unsigned decimal integer", value);
        },
        "");
}

// Invalid bytes shown as \xNN so the message itself stays printable UTF-8.
std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += text[i];
            continue;
        }
        // The lead byte sets the sequence length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4;
        // continuation bytes and 0xF8 and above get 1, so they are always escaped.
        std::size_t length = (c & 0xE0) == 0xC0   ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 1;
        // The whole sequence is validated as one unit: for the bytes C3 28, the pair is invalid,
        // so only C3 becomes "\xC3" and the next pass copies '(' as ASCII.
        if (length > 1 && i + length <= text.size() && is_valid_utf8(text.substr(i, length))) {
            out += text.substr(i, length);
            // Skips the bytes just copied; the loop's ++i supplies the last step.
            i += length - 1;
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out;
}

// Status 2, with the message and the hint each on its own line.
ArgsExit usage_error(std::string message) {
    return ArgsExit{2, fmt::format("{}\n{}\n", message, kUsageHint)};
}

// Options that take no value; their "--name=value" forms are rejected before CLI11 can read them
// as booleans.
constexpr std::string_view kFlags[] = {"--luld-enabled", "--chart", "--direct", "--help"};

// nullopt when the option was not given, so callers supply their own default; the Throw policy
// leaves at most one result to take.
std::optional<std::string> single(const CLI::Option* option) {
    if (option->count() == 0 || option->results().empty()) {
        return std::nullopt;
    }
    return option->results().front();
}

// Dereferences the parse result unchecked, so it is only correct for options whose validator
// refuses every text that the parser used here would refuse.
template <class T>
T number_or(const CLI::Option* option, T fallback) {
    const auto text = single(option);
    if (!text) {
        return fallback;
    }
    bool overflow = false;
    // Only a 64-bit unsigned T goes through parse_unsigned; every other T is read as int64 and
    // narrowed, which the range check keeps exact, e.g. "8080" for port becomes uint16 8080.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
        return *parse_unsigned(*text, overflow);
    } else {
        return static_cast<T>(*parse_signed(*text, overflow));
    }
}

}  // namespace

tl::expected<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    words.reserve(argv.size() + 1);
    bool options_ended = false;
    // argv[0] and every word after "--" are copied unchanged; only the words between are
    // inspected.
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        // The program's own path only names it in the usage line.
        if (i > 0 && !is_valid_utf8(word)) {
            return tl::unexpected(
                usage_error(fmt::format("Invalid UTF-8 in argument \"{}\"", printable(word))));
        }
        if (i == 0 || options_ended) {
            words.push_back(word);
            continue;
        }
        // "--" is kept so that CLI11 also treats the words after it as positionals.
        if (word == "--") {
            options_ended = true;
            words.push_back(word);
            continue;
        }
        const auto eq = word.find('=');
        // Only long options written with '=' are inspected; short options and separate values pass
        // straight to CLI11.
        if (word.starts_with("--") && eq != std::string::npos) {
            const std::string_view name(word.data(), eq);
            for (const auto flag : kFlags) {
                if (name == flag) {
                    // CLI11 would take "--chart=true" or "--chart=false"; a flag takes no value.
                    return tl::unexpected(usage_error(fmt::format(
                        "{}: the flag takes no value, got \"{}\"", name, word.substr(eq + 1))));
                }
            }
            // For example, "--api-key=" becomes the two words "--api-key" and "", so api_key holds
            // an empty string instead of taking the next word.
            if (eq + 1 == word.size()) {
                // An empty value given with "=" stays a value, not a request for the next word.
                words.emplace_back(name);
                words.emplace_back();
                continue;
            }
        }
        words.push_back(word);
    }

    // The usage line shows the file name of argv[0], made printable; a name that comes out empty,
    // such as for a path ending in '/', falls back to "tessary".
    const std::string name = argv.empty()
                                 ? std::string("tessary")
                                 : printable(std::filesystem::path(argv[0]).filename().string());
    CLI::App app("Level II market depth viewer", name.empty() ? "tessary" : name);

    // With the Throw policy, a repeated option such as "--port 1 --port 2" is a parse error with
    // status 2 rather than last-one-wins.
    const auto throw_on_repeat = [](CLI::Option* option) {
        return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    };
    const auto text_option = [&](const std::string& option, const std::string& value_name,
                                 const std::string& help) {
        return throw_on_repeat(app.add_option(option, help)->type_name(value_name));
    };

    // A flag is true when given and false otherwise. The help shows that default too: the
    // parser lists defaults only for options that take a value.
    const auto flag_option = [&](const std::string& option, const std::string& help) {
        // The "false" default only appears in the help text; the flag's value is read from count()
        // after parsing.
        auto* flag = throw_on_repeat(app.add_flag(option, help))->default_str("false");
        return flag->option_text("(default: " + flag->get_default_str() + ")");
    };

    auto* symbol = throw_on_repeat(
        app.add_option("SYMBOL", "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
            ->type_name(""));
    auto* host = text_option("--host", "HOST", "IBKR host")->default_str(std::string(kDefaultHost));
    // The range check keeps the later narrowing to uint16 exact.
    auto* port = text_option("--port", "PORT", "IBKR port")
                     ->default_str(std::to_string(kDefaultPort))
                     ->check(signed_in_range(0, 65535));
    // client_id and ibkr_rows accept the full int32 range, negatives included.
    auto* client_id = text_option("--client-id", "CLIENT_ID", "IBKR client ID")
                          ->default_str(std::to_string(kDefaultClientId))
                          ->check(signed_in_range(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
    auto* ibkr_rows =
        text_option("--ibkr-rows", "IBKR_ROWS", "Number of depth rows to request from IBKR")
            ->default_str(std::to_string(kDefaultIbkrRows))
            ->check(signed_in_range(std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()));
    auto* depth =
        text_option("--depth", "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)")
            ->default_str(std::to_string(kDefaultDepth))
            ->check(unsigned_64());
    auto* luld_ws_url = text_option("--luld-ws-url", "LULD_WS_URL",
                                    "quorvanta API LULD WebSocket URL (ws://host:port/api/ws/luld)")
                            ->default_str(std::string(kDefaultLuldWsUrl));
    auto* luld_enabled = flag_option("--luld-enabled", "Enable LULD price band display on startup");
    auto* chart = flag_option("--chart", "Enable price chart on startup");
    auto* remote = text_option("--remote", "REMOTE", "Remote WebSocket URL for L2 relay")
                       ->default_str(std::string(kDefaultRemote));
    auto* api_key = text_option("--api-key", "API_KEY",
                                "API key for quorvanta-api WebSocket endpoints (LULD and remote "
                                "L2) Can also embed in the URL as ?api_key=<key>");
    auto* direct = flag_option("--direct",
                               "Connect directly to IBKR TWS/Gateway instead of via the "
                               "quorvanta-api relay. Use this when the relay is unavailable");
    auto* quic_url =
        text_option("--quic-url", "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)")
            ->default_str(std::string(kDefaultQuicUrl));
    auto* protocol =
        text_option("--protocol", "PROTOCOL",
                    "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
            ->default_str(std::string(kDefaultProtocol));
    auto* log_level =
        text_option("--log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)")
            ->default_str(std::string(kDefaultLogLevel));
    auto* log_file = text_option("--log-file", "LOG_FILE", "Log file path")
                         ->default_str(std::string(kDefaultLogFile));

    // CLI11 parses from C-style argc and argv; the pointers point into words, which must outlive
    // the parse call.
    std::vector<const char*> pointers;
    pointers.reserve(words.size());
    for (const auto& word : words) {
        pointers.push_back(word.c_str());
    }
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        return tl::unexpected(ArgsExit{0, app.help()});
    } catch (const CLI::ParseError& e) {
        return tl::unexpected(usage_error(e.what()));
    }

    // The defaults are repeated here because default_str only fills the help text: an option that
    // was not given has no results.
    Args args;
    args.symbol = single(symbol);
    args.host = single(host).value_or(std::string(kDefaultHost));
    args.port = number_or<std::uint16_t>(port, kDefaultPort);
    args.client_id = number_or<std::int32_t>(client_id, kDefaultClientId);
    args.ibkr_rows = number_or<std::int32_t>(ibkr_rows, kDefaultIbkrRows);
    args.depth = number_or<std::uint64_t>(depth, kDefaultDepth);
    args.luld_ws_url = single(luld_ws_url).value_or(std::string(kDefaultLuldWsUrl));
    // A flag is true when given; a repeat has already been rejected by the Throw policy.
    args.luld_enabled = luld_enabled->count() > 0;
    args.chart = chart->count() > 0;
    args.remote = single(remote).value_or(std::string(kDefaultRemote));
    // api_key stays nullopt when absent, unlike the text options with defaults.
    args.api_key = single(api_key);
    args.direct = direct->count() > 0;
    args.quic_url = single(quic_url).value_or(std::string(kDefaultQuicUrl));
    args.protocol = single(protocol).value_or(std::string(kDefaultProtocol));
    args.log_level = single(log_level).value_or(std::string(kDefaultLogLevel));
    args.log_file = single(log_file).value_or(std::string(kDefaultLogFile));
    return args;
}

// Only fields the saved settings actually hold are replaced, and only host, port and API key;
// because run_main calls this after parse_args, saved values win over the command line.
void apply_settings(const SavedSettings& saved, Args& args) {
    if (saved.host) {
        args.host = *saved.host;
    }
    if (saved.port) {
        args.port = *saved.port;
    }
    if (saved.api_key) {
        args.api_key = *saved.api_key;
    }
}

// A missing API key becomes an empty string, and the symbol is the caller's upper-cased one, not
// args.symbol.
SharedStateOptions shared_state_options(const Args& args, const std::string& symbol) {
    return SharedStateOptions{
        .symbol = symbol,
        .host = args.host,
        .port = args.port,
        .api_key = args.api_key.value_or(std::string()),
        .depth = args.depth,
        .luld_enabled = args.luld_enabled,
        .chart_enabled = args.chart,
        .ibkr_rows = args.ibkr_rows,
    };
}

}  // namespace tessary
