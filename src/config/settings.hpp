// The settings file: saved IBKR host, IBKR port and relay API key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tessary {

struct SavedSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> api_key;

    bool operator==(const SavedSettings&) const = default;
};

// HOME/.config/quorvanta/tessary-tui.json; absent when HOME is unset or not valid UTF-8.
std::optional<std::filesystem::path> settings_path();

// The saved values; all absent when the file is missing, unreadable or not accepted.
SavedSettings load_settings();

// Reads a settings text by the file's rules; any failure gives the record with all fields absent.
SavedSettings parse_settings_text(std::string_view text);

// The written form: five lines, keys in the order host, port, api_key, no final line feed.
std::string settings_text(const SavedSettings& settings);

// Writes the file (owner-only) through a temporary file in the same folder renamed over it, so an
// interrupted save leaves the previous file intact. Success without writing when there is no path.
std::error_code save_settings(const SavedSettings& settings);

}  // namespace tessary
