/*
 * Checks parse_args on argument vectors that include the program path, and apply_settings on an
 * Args that is already filled. Successful parses are compared whole against Args values, so any
 * field a case does not name must keep its default. Failures come back through the error value
 * with a status and a text: 2 for usage errors, whose text names the bad option or value and
 * points to --help, and 0 for the help text itself, which also travels on the error path.
 */
#include "args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tessary {
namespace {

using testing::HasSubstr;

// parse_args expects the program path as the first word, as argv gives it, so every case is
// prefixed with one.
std::vector<std::string> command(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/tessary-tui");
    return words;
}

TEST(ParseArgs, NoArgumentsGiveTheDefaults) {
    // Comparing with Args{} checks the whole struct at once; the field checks below spell out what
    // those defaults are.
    const auto args = parse_args(command({}));
    ASSERT_TRUE(args) << args.error().text;
    EXPECT_EQ(*args, Args{});
    EXPECT_EQ(args->symbol, std::nullopt);
    EXPECT_EQ(args->host, "192.168.1.50");
    EXPECT_EQ(args->port, 30401);
    EXPECT_EQ(args->client_id, 1100);
    EXPECT_EQ(args->ibkr_rows, 10);
    EXPECT_EQ(args->depth, 15U);
    EXPECT_EQ(args->luld_ws_url, "ws://192.168.1.50:30083/api/ws/luld");
    EXPECT_EQ(args->remote, "ws://192.168.1.50:30083/api/ws/l2");
    EXPECT_EQ(args->quic_url, "quic://relay.example.com:4433");
    EXPECT_EQ(args->api_key, std::nullopt);
    EXPECT_FALSE(args->luld_enabled || args->chart || args->direct);
    EXPECT_EQ(args->protocol, "ws");
    EXPECT_EQ(args->log_level, "info");
    EXPECT_EQ(args->log_file, "/tmp/tessary-tui.log");
}

TEST(ParseArgs, ReadsEveryArgument) {
    struct Case {
        std::vector<std::string> words;
        std::function<void(Args&)> expect;
    };
    // Each case edits a default Args into the expected result. Notable forms: a symbol keeps its
    // spaces; '--' ends option parsing, so '--abat' is a symbol; '+80' and '010' read as decimal
    // 80 and 10; '--host=' gives an empty host; '--api-key=k=v' splits only at the first '=';
    // protocol and log level are stored without checking their values.
    const std::vector<Case> cases = {
        {{"abat"}, [](Args& a) { a.symbol = "abat"; }},
        {{" abat "}, [](Args& a) { a.symbol = " abat "; }},
        {{"--", "--abat"}, [](Args& a) { a.symbol = "--abat"; }},
        {{"--host", "10.1.1.1", "ABAT"},
         [](Args& a) {
             a.host = "10.1.1.1";
             a.symbol = "ABAT";
         }},
        {{"--host="}, [](Args& a) { a.host = ""; }},
        {{"--port", "0"}, [](Args& a) { a.port = 0; }},
        {{"--port=65535"}, [](Args& a) { a.port = 65535; }},
        {{"--port", "+80"}, [](Args& a) { a.port = 80; }},
        {{"--port", "010"}, [](Args& a) { a.port = 10; }},
        {{"--client-id=-5"}, [](Args& a) { a.client_id = -5; }},
        {{"--client-id=-2147483648"},
         [](Args& a) { a.client_id = std::numeric_limits<std::int32_t>::min(); }},
        {{"--client-id", "2147483647"},
         [](Args& a) { a.client_id = std::numeric_limits<std::int32_t>::max(); }},
        {{"--ibkr-rows=-5"}, [](Args& a) { a.ibkr_rows = -5; }},
        {{"--depth", "+7"}, [](Args& a) { a.depth = 7; }},
        {{"--depth", "0"}, [](Args& a) { a.depth = 0; }},
        {{"--depth=18446744073709551615"},
         [](Args& a) { a.depth = std::numeric_limits<std::uint64_t>::max(); }},
        {{"--luld-ws-url", "ws://x/luld"}, [](Args& a) { a.luld_ws_url = "ws://x/luld"; }},
        {{"--luld-enabled", "--chart", "--direct"},
         [](Args& a) { a.luld_enabled = a.chart = a.direct = true; }},
        {{"--remote", "ws://r/l2?api_key=S"}, [](Args& a) { a.remote = "ws://r/l2?api_key=S"; }},
        {{"--api-key", ""}, [](Args& a) { a.api_key = ""; }},
        {{"--api-key=k=v"}, [](Args& a) { a.api_key = "k=v"; }},
        {{"--quic-url", "quic://q:1"}, [](Args& a) { a.quic_url = "quic://q:1"; }},
        {{"--protocol", "udp"}, [](Args& a) { a.protocol = "udp"; }},
        {{"--log-level", "bogus"}, [](Args& a) { a.log_level = "bogus"; }},
        {{"--log-file", "/x/y.log"}, [](Args& a) { a.log_file = "/x/y.log"; }},
        {{"\xC3\xA9t\xC3\xA9"}, [](Args& a) { a.symbol = "\xC3\xA9t\xC3\xA9"; }},
    };
    // A fresh expected Args per case keeps one case's edits from carrying into the next.
    for (const auto& c : cases) {
        Args expected;
        c.expect(expected);
        const auto args = parse_args(command(c.words));
        ASSERT_TRUE(args) << testing::PrintToString(c.words) << ": " << args.error().text;
        EXPECT_EQ(*args, expected) << testing::PrintToString(c.words);
    }
}

TEST(ParseArgs, UsageErrorsEndWithStatusTwoAndNameTheProblem) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The expected substring is either the option name or the offending value. Rejected here: port
    // 65536 and -1, hex, a leading space, numbers past the type's range (2147483648 for client id,
    // one past the uint64 maximum for depth), any option or flag given twice even with the same
    // value, a flag with '=value', an option with no value, a second symbol, and invalid UTF-8,
    // which the text shows escaped as \xFF.
    const std::vector<Case> cases = {
        {{"--port", "65536"}, "--port"},
        {{"--port", "-1"}, "-1"},
        {{"--port", "abc"}, "abc"},
        {{"--port", "0x10"}, "0x10"},
        {{"--port", " 80"}, "--port"},
        {{"--port", "99999999999999999999"}, "--port"},
        {{"--client-id", "2147483648"}, "2147483648"},
        {{"--client-id=-2147483649"}, "-2147483649"},
        {{"--ibkr-rows", "1.5"}, "--ibkr-rows"},
        {{"--depth", "-1"}, "--depth"},
        {{"--depth", ""}, "--depth"},
        {{"--depth="}, "--depth"},
        {{"--depth", "1e3"}, "1e3"},
        {{"--depth", "18446744073709551616"}, "--depth"},
        {{"--depth", "+"}, "--depth"},
        {{"--chart", "--chart"}, "--chart"},
        {{"--direct", "--direct"}, "--direct"},
        {{"--host", "a", "--host", "a"}, "--host"},
        {{"--host", "a", "--host=b"}, "--host"},
        {{"--chart=true"}, "--chart"},
        {{"--luld-enabled=false"}, "--luld-enabled"},
        {{"--direct="}, "--direct"},
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"ABAT", "EXTRA"}, "EXTRA"},
        {{"--host"}, "--host"},
        {{"--log-file"}, "--log-file"},
        {{"AB\xFF"}, "AB\\xFF"},
        {{"--host", "\xC3"}, "\\xC3"},
    };
    for (const auto& c : cases) {
        const auto args = parse_args(command(c.words));
        ASSERT_FALSE(args) << testing::PrintToString(c.words);
        EXPECT_EQ(args.error().status, 2) << testing::PrintToString(c.words);
        EXPECT_THAT(args.error().text, HasSubstr(c.message)) << testing::PrintToString(c.words);
        // Every usage error, whatever its cause, also points the user at --help.
        EXPECT_THAT(args.error().text, HasSubstr("--help")) << testing::PrintToString(c.words);
    }
}

TEST(ParseArgs, OnlyTheProgramPathMayBeInvalidUtf8) {
    // An invalid byte in the program path is accepted, while the same kind of byte in any later
    // word is a usage error, as the cases above show.
    const auto args = parse_args({"/opt/\xFF/tessary-tui", "ABAT"});
    ASSERT_TRUE(args) << args.error().text;
    EXPECT_EQ(args->symbol, "ABAT");
}

TEST(ParseArgs, HelpListsEveryArgumentInOrderWithStatusZero) {
    for (const std::string flag : {"--help", "-h"}) {
        // Help wins even with a symbol before it and options after it, and -h behaves the same as
        // --help.
        const auto args = parse_args(command({"ABAT", flag, "--port", "1"}));
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error().status, 0);
        const std::string& help = args.error().text;
        EXPECT_TRUE(help.starts_with("Level II market depth viewer\n")) << help;
        EXPECT_THAT(help, HasSubstr("Usage: tessary-tui [OPTIONS] [SYMBOL]"));
        EXPECT_THAT(help, testing::Not(HasSubstr("--version")));
        const std::vector<std::string> in_order = {
            "SYMBOL",
            "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted",
            "--host HOST=192.168.1.50",
            "IBKR host",
            "--port PORT=30401",
            "IBKR port",
            "--client-id CLIENT_ID=1100",
            "IBKR client ID",
            "--ibkr-rows IBKR_ROWS=10",
            "Number of depth rows to request from IBKR",
            "--depth DEPTH=15",
            "Initial display depth (runtime-adjustable with +/- keys)",
            "--luld-ws-url LULD_WS_URL=ws://192.168.1.50:30083/api/ws/luld",
            "quorvanta API LULD WebSocket URL (ws://host:port/api/ws/luld)",
            "--luld-enabled (default: false)",
            "Enable LULD price band display on startup",
            "--chart (default: false)",
            "Enable price chart on startup",
            "--remote REMOTE=ws://192.168.1.50:30083/api/ws/l2",
            "Remote WebSocket URL for L2 relay",
            "--api-key API_KEY",
            "API key for quorvanta-api WebSocket endpoints (LULD and remote L2) Can also embed in "
            "the URL as ?api_key=<key>",
            "--direct (default: false)",
            "Connect directly to IBKR TWS/Gateway instead of via the quorvanta-api relay. Use this "
            "when the relay is unavailable",
            "--quic-url QUIC_URL=quic://relay.example.com:4433",
            "QUIC URL for L2 relay (quic://host:port)",
            "--protocol PROTOCOL=ws",
            "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)",
            "--log-level LOG_LEVEL=info",
            "Log level (trace, debug, info, warn, error)",
            "--log-file LOG_FILE=/tmp/tessary-tui.log",
            "Log file path",
        };
        // Each search starts after the previous match, so the parts must appear in exactly this
        // order and not merely somewhere in the text.
        std::size_t pos = 0;
        for (const auto& part : in_order) {
            const auto found = help.find(part, pos);
            ASSERT_NE(found, std::string::npos) << part << "\n" << help;
            pos = found + part.size();
        }
    }
}

TEST(ApplySettings, PresentValuesReplaceTheCommandLineOnes) {
    Args args;
    args.host = "cli-host";
    args.port = 1;
    args.api_key = "cli-key";
    args.remote = "ws://kept";

    // An empty settings value changes nothing, so the command-line values stay.
    apply_settings({}, args);
    EXPECT_EQ(args.host, "cli-host");
    EXPECT_EQ(args.port, 1);
    EXPECT_EQ(args.api_key, "cli-key");

    // The fields are host, port and api_key in that order; only present ones are copied, so port 0
    // replaces 1 while host stays.
    apply_settings({std::nullopt, 0, std::nullopt}, args);
    EXPECT_EQ(args.port, 0);
    EXPECT_EQ(args.host, "cli-host");

    // An empty string counts as present and overwrites; remote is not a settings field and keeps
    // its command-line value.
    apply_settings({"", 5, ""}, args);
    EXPECT_EQ(args.host, "");
    EXPECT_EQ(args.port, 5);
    EXPECT_EQ(args.api_key, "");
    EXPECT_EQ(args.remote, "ws://kept");

    // A value once applied stays when a later file has none.
    apply_settings({"file-host", std::nullopt, "file-key"}, args);
    apply_settings({}, args);
    EXPECT_EQ(args.host, "file-host");
    EXPECT_EQ(args.api_key, "file-key");
}

}  // namespace
}  // namespace tessary
