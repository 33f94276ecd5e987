// The command line: the Args record, its parser and the settings lay-over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "config/settings.hpp"
#include "defaults.hpp"
#include "tui/state.hpp"

namespace tessary {

// Fields in declaration order; a default-constructed record holds the command-line defaults.
struct Args {
    std::optional<std::string> symbol;
    std::string host{kDefaultHost};
    std::uint16_t port = kDefaultPort;
    std::int32_t client_id = kDefaultClientId;
    std::int32_t ibkr_rows = kDefaultIbkrRows;
    std::uint64_t depth = kDefaultDepth;
    std::string luld_ws_url{kDefaultLuldWsUrl};
    bool luld_enabled = false;
    bool chart = false;
    std::string remote{kDefaultRemote};
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url{kDefaultQuicUrl};
    std::string protocol{kDefaultProtocol};
    std::string log_level{kDefaultLogLevel};
    std::string log_file{kDefaultLogFile};

    bool operator==(const Args&) const = default;
};

// Where parsing ends the process instead: help (status 0, `text` for standard output) or a usage
// error (status 2, `text` for standard error). `text` ends with a line feed.
struct ArgsExit {
    int status = 0;
    std::string text;
};

// Parses the process arguments; argv[0] is the program path (its file name appears in the usage
// line).
tl::expected<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

// Lays each value present in `saved` over host, port and api_key.
void apply_settings(const SavedSettings& saved, Args& args);

// What a mode run's shared state starts from: these arguments, for `symbol`.
SharedStateOptions shared_state_options(const Args& args, const std::string& symbol);

}  // namespace tessary
