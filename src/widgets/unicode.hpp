// Display widths for drawing text into cells; the decoding is text/utf8's.
#pragma once

#include <string_view>

namespace tessary::widgets {

// The character as it may be drawn: control and non-printable characters become
// U+FFFD (text/utf8's kReplacementChar); zero-width characters stay (their width is 0).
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
