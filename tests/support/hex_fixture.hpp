// MessagePack byte fixtures written as text, so each marker stays visible in a test table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Bytes from a fixture such as "a3'seq' cd 01 2c": hex pairs, with quoted runs of raw text.
// Throws std::invalid_argument on an unclosed quote.
std::vector<std::uint8_t> bytes(std::string_view fixture);

// A map fixture of these entries (each one key and its value, as fixture text): a fixmap
// header below 16 entries, map 16 from there.
std::string map_fixture(const std::vector<std::string>& entries);

// `part` written `times` times in a row.
std::string repeat(std::string_view part, std::size_t times);

}  // namespace tessary
