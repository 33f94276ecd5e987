/*
 * Keeps the cells as one row-major vector over area_, which may start at any origin. set_char,
 * set_string and set_line clip, map characters to printable ones and hand each one to put. put
 * keeps the wide-character rule: a two-column character owns its cell plus a continuation to its
 * right, and overwriting either half blanks the other.
 */
#include "widgets/buffer.hpp"

#include <cassert>

#include "text/utf8.hpp"
#include "widgets/unicode.hpp"

namespace tessary::widgets {

Buffer::Buffer(Rect area) {
    resize(area);
}

void Buffer::resize(Rect area) {
    // Negative sizes become 0, so the vector size never wraps and an empty buffer has no cells.
    area.width = std::max(0, area.width);
    area.height = std::max(0, area.height);
    area_ = area;
    cells_.assign(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height),
                  Cell{});
}

void Buffer::reset() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
}

std::size_t Buffer::index(int x, int y) const {
    assert(area_.contains(x, y));
    // Row-major from the area's origin: with the area at (10, 5) and width 80, cell (12, 6) is 1 *
    // 80 + 2 = 82.
    return static_cast<std::size_t>(y - area_.y) * static_cast<std::size_t>(area_.width) +
           static_cast<std::size_t>(x - area_.x);
}

const Cell& Buffer::cell(int x, int y) const {
    return cells_[index(x, y)];
}
Cell& Buffer::cell(int x, int y) {
    return cells_[index(x, y)];
}

// Overwriting one half of a wide character must not leave the other half on screen.
void Buffer::blank_wide_neighbours(int x, int y) {
    Cell& here = cell(x, y);
    // Cells below kFirstWideChar that are not continuations skip the width lookups.
    if (!here.continuation() && here.ch < kFirstWideChar) return;
    if (here.continuation() && x > area_.x) {
        Cell& left = cell(x - 1, y);
        if (!left.continuation() && char_width(left.ch) == 2) left.ch = U' ';
    }
    if (!here.continuation() && char_width(here.ch) == 2 && x + 1 < area_.right()) {
        Cell& right = cell(x + 1, y);
        if (right.continuation()) right.ch = U' ';
    }
}

int Buffer::set_char(int x, int y, char32_t ch, Style style, const Rect& clip) {
    ch = printable(ch);
    int width = char_width(ch);
    if (width == 0) return 0;
    Rect bounds = clip.intersection(area_);
    if (!bounds.contains(x, y) || !bounds.contains(x + width - 1, y)) return 0;
    put(x, y, ch, width, style);
    return width;
}

void Buffer::put(int x, int y, char32_t ch, int width, Style style) {
    // Neighbours are blanked before writing, while the old cells still show which halves belong
    // together; both cells of a wide character are checked, so a pair broken on either side is
    // cleared.
    blank_wide_neighbours(x, y);
    if (width == 2) blank_wide_neighbours(x + 1, y);
    cell(x, y) = Cell{ch, style};
    if (width == 2) cell(x + 1, y) = Cell{0, style};
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, const Rect& clip) {
    Rect bounds = clip.intersection(area_);
    if (y < bounds.y || y >= bounds.bottom()) return x;
    std::size_t pos = 0;
    while (pos < text.size() && x < bounds.right()) {
        // Printable ASCII, most of what is drawn, is one cell and needs no lookup.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7f) {
            ++pos;
            // Columns left of the clip are skipped but still counted, so text that starts before
            // the clip shows only its later part.
            if (x >= bounds.x) put(x, y, byte, 1, style);
            ++x;
            continue;
        }
        char32_t ch = printable(decode_utf8(text, pos));
        int width = char_width(ch);
        if (width == 0) continue;
        // A wide character that would straddle the right edge ends the string; one straddling the
        // left edge is not drawn, leaving its in-clip column as it was.
        if (x + width > bounds.right()) break;
        if (x >= bounds.x) put(x, y, ch, width, style);
        x += width;
    }
    return x;
}

int Buffer::set_line(int x, int y, const Line& line, const Rect& clip) {
    for (const Span& span : line.spans) {
        x = set_string(x, y, span.content, span.style, clip);
        if (x >= clip.right()) break;
    }
    return x;
}

void Buffer::set_style(const Rect& rect, Style style) {
    Rect bounds = rect.intersection(area_);
    for (int y = bounds.y; y < bounds.bottom(); ++y) {
        for (int x = bounds.x; x < bounds.right(); ++x) cell(x, y).style = style;
    }
}

std::string Buffer::row_text(int y, int x0, int x1) const {
    std::string out;
    if (y < area_.y || y >= area_.bottom()) return out;
    x0 = std::max(x0, area_.x);
    x1 = std::min(x1, area_.right());
    for (int x = x0; x < x1; ++x) {
        const Cell& c = cell(x, y);
        if (!c.continuation()) append_utf8(out, c.ch);
    }
    return out;
}

int Line::width() const {
    int total = 0;
    for (const Span& span : spans) total += text_width(span.content);
    return total;
}

}  // namespace tessary::widgets
