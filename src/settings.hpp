// The settings file: saved IBKR host, IBKR port and relay API key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tessary {

struct SavedSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> api_key;

    bool operator==(const SavedSettings&) const = default;
};

std::optional<std::filesystem::path> settings_path();
SavedSettings load_settings();
std::error_code save_settings(const SavedSettings& settings);

}  // namespace tessary
