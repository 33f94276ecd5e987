/*
 * Turns MessagePack fixture text into bytes and builds such text. bytes() walks the text: it skips
 * whitespace, copies a quoted run byte for byte, and reads any other position as a two-digit hex
 * pair. map_fixture() and repeat() produce text for bytes() to parse.
 */
#include "hex_fixture.hpp"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

namespace tessary {

std::vector<std::uint8_t> bytes(std::string_view fixture) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < fixture.size();) {
        const char c = fixture[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '\'') {
            const std::size_t end = fixture.find('\'', i + 1);
            if (end == std::string_view::npos) throw std::invalid_argument("unclosed quote");
            out.insert(out.end(), fixture.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       fixture.begin() + static_cast<std::ptrdiff_t>(end));
            i = end + 1;
        } else {
            // Any character that is neither space nor quote starts a hex pair, so "cd" gives 0xcd;
            // a pair with no hex digit at its start makes std::stoi throw.
            out.push_back(static_cast<std::uint8_t>(
                std::stoi(std::string(fixture.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

std::string map_fixture(const std::vector<std::string>& entries) {
    char header[16];
    if (entries.size() < 16) {
        // The header is 0x80 plus the count, as two hex digits: 3 entries give "83 ".
        std::snprintf(header, sizeof header, "%02zx ", 0x80 + entries.size());
    } else {
        // This is de followed by the count as four hex digits: 20 entries give "de 0014 ".
        std::snprintf(header, sizeof header, "de %04zx ", entries.size());
    }
    std::string out = header;
    for (const auto& entry : entries) out += entry + " ";
    return out;
}

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

}  // namespace tessary
