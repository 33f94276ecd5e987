// UTF-8: the one decoder behind every check, replacement and edit of a text in the program.
// Well-formed means what the Unicode standard says: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF, no sequence cut short.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// Drawn or written in place of bytes that are not well-formed UTF-8.
inline constexpr char32_t kReplacementChar = U'\uFFFD';

// The length (1 to 4) of the well-formed sequence that starts at text[pos], or 0 when the bytes
// there are not one. pos must be below text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Decodes the code point that starts at text[pos] and moves pos past it. Bytes that do not
// start a well-formed sequence give kReplacementChar and move pos by one byte, so each bad byte
// counts as one replaced character. pos must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Well-formed UTF-8 throughout; runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view text);

// Where a text stops being well-formed.
struct Utf8Fault {
    std::size_t index = 0;  // the byte where the faulty sequence starts
    // The bytes from `index` that form no sequence (1 to 3): the lead byte and the continuation
    // bytes that fitted before the one that did not; 0 when the text ends inside the sequence.
    std::size_t invalid_bytes = 0;

    bool incomplete() const { return invalid_bytes == 0; }
    bool operator==(const Utf8Fault&) const = default;
};

// The first fault of the text; nothing when it is well-formed.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (below U+110000).
void append_utf8(std::string& out, char32_t code);

// The start of the last code point: the last byte that is not a continuation byte (10xxxxxx),
// or 0. An empty text gives 0.
std::size_t last_code_point_start(std::string_view text);

// Removes the last code point (with a run of stray continuation bytes, the byte before them).
void drop_last_code_point(std::string& text);

// The text without the code points at either end for which `drop` is true; bytes that are not
// well-formed stop the trimming.
std::string_view trim_code_points(std::string_view text, bool (*drop)(char32_t));

}  // namespace tessary
