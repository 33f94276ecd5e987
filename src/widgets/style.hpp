// Colours and attributes of a cell.
#pragma once

#include <cstdint>

namespace tessary::widgets {

// The named colours; Reset is the terminal's own default colour.
enum class Color : std::uint8_t { Reset, White, Gray, DarkGray, Green, Red, Yellow, Cyan, Magenta };

struct Style {
    Color fg = Color::Reset;
    bool bold = false;

    static Style plain() { return Style{}; }
    static Style of(Color color) { return Style{color, false}; }
    Style with_bold() const { return Style{fg, true}; }

    bool operator==(const Style&) const = default;
};

}  // namespace tessary::widgets
