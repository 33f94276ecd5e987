// UTF-8 decoding and display widths for drawing text into cells.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::widgets {

// The character drawn in place of anything that must not reach a terminal cell: control
// characters (C0, DEL, C1), bytes that are not valid UTF-8, and other non-printable characters.
inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the character starting at text[pos] and advances pos past it. Invalid or truncated
// sequences (including overlong forms and surrogates) give kReplacementChar and advance one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a character.
void append_utf8(std::string& out, char32_t ch);

// The character as it may be drawn: control and non-printable characters become
// kReplacementChar; zero-width characters stay (their width is 0).
char32_t printable(char32_t ch);

// Display width in cells of a printable character: 0 (combining and other zero-width
// characters), 1 or 2. It does not depend on the process locale.
int char_width(char32_t ch);

// No character below this one is two cells wide, so drawing can skip the wide-character checks
// for them.
inline constexpr char32_t kFirstWideChar = U'\u1100';

// Display width of a UTF-8 text under the rules above (zero-width characters count 0).
int text_width(std::string_view text);

}  // namespace tessary::widgets
