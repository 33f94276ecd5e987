// Relay and band texts as JSON, with the nesting bounded. Internal to the feed layer: it is the
// only place besides the feeds' sources that sees the JSON library.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tessary {

// As deep as the MessagePack reader lets a relay message go; real texts nest two levels.
inline constexpr std::size_t kJsonMaxNesting = 1023;

enum class JsonText {
    Parsed,   // `out` holds the value
    NotJson,  // not a JSON text
    TooDeep,  // JSON, but with more than kJsonMaxNesting arrays and objects open at once
};

// Checks the nesting before anything is built, so a text of a million "[" costs a bit per level
// instead of a value per level.
JsonText parse_json_text(std::string_view text, nlohmann::json& out);

}  // namespace tessary
