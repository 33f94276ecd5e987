// Key handling of the terminal loop as a pure function of mode, key and state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/settings.hpp"
#include "terminal/events.hpp"
#include "tui/state.hpp"

namespace tessary {

// What key handling reads of the shared state.
struct KeyContext {
    std::uint64_t display_depth = 0;
    std::uint64_t max_depth = 0;
    bool chart_enabled = false;
    bool luld_enabled = false;
    std::string_view host;
    std::uint16_t port = 0;
    std::string_view api_key;
};

// The effects of one key: the next mode, the words to store, the settings to save, and the
// outcome that ends the loop (after any save).
struct KeyResult {
    UiMode mode;
    std::optional<std::uint64_t> display_depth;
    std::optional<bool> chart_enabled;
    std::optional<bool> luld_enabled;
    std::optional<SavedSettings> save;
    std::optional<RunOutcome> outcome;

    static KeyResult in(UiMode next) {
        KeyResult result;
        result.mode = std::move(next);
        return result;
    }
};

KeyResult handle_key(const UiMode& mode, const terminal::KeyEvent& key, const KeyContext& context);

// The settings dialog's port text as a port: an optional "+" and the digits 0-9 only, value
// 0 to 65535 (leading zeros allowed); none otherwise.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Trimmed of Unicode white space at both ends.
std::string trim_text(std::string_view text);

}  // namespace tessary
