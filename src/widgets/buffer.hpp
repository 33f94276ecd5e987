// A grid of cells that widgets draw into and a terminal backend copies to the screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "widgets/rect.hpp"
#include "widgets/style.hpp"
#include "widgets/text.hpp"

namespace tessary::widgets {

// One cell. A character two columns wide sits in its first cell; the cell to its right is a
// continuation (ch == 0) that a backend skips.
struct Cell {
    char32_t ch = U' ';
    Style style;

    bool continuation() const { return ch == 0; }
    bool operator==(const Cell&) const = default;
};

class Buffer {
  public:
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    // Resizes to `area` and blanks every cell.
    void resize(Rect area);
    // Blanks every cell (a blank in the default style).
    void reset();

    // The cell at absolute coordinates; the point must lie inside area().
    const Cell& cell(int x, int y) const;
    Cell& cell(int x, int y);

    // Sets one cell if (x, y) lies inside `clip` and the buffer; a wide character needs both
    // of its cells inside. Control and other non-printable characters are drawn as
    // U+FFFD; zero-width characters (combining marks) are dropped. Returns the width used.
    int set_char(int x, int y, char32_t ch, Style style, const Rect& clip);

    // Writes text from (x, y) to the right, one character after the other, stopping at the
    // right edge of `clip` (a wide character that would straddle it is left out). Returns the
    // column after the last character written.
    int set_string(int x, int y, std::string_view text, Style style, const Rect& clip);
    int set_string(int x, int y, std::string_view text, Style style) {
        return set_string(x, y, text, style, area_);
    }
    int set_line(int x, int y, const Line& line, const Rect& clip);

    // Applies a style to every cell of `rect` (clipped), keeping the characters.
    void set_style(const Rect& rect, Style style);

    // The characters of row y between columns x0 and x1 (absolute, clipped), continuations
    // skipped: for tests and debugging.
    std::string row_text(int y, int x0, int x1) const;
    std::string row_text(int y) const { return row_text(y, area_.x, area_.right()); }

  private:
    std::size_t index(int x, int y) const;
    void blank_wide_neighbours(int x, int y);
    // Stores a printable character of the given width (1 or 2) whose cells lie inside.
    void put(int x, int y, char32_t ch, int width, Style style);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace tessary::widgets
