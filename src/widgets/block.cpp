/*
 * Draws a box outline and title into a Buffer, every write clipped to the buffer's area through
 * set_char or set_string.
 */
#include "widgets/block.hpp"

namespace tessary::widgets {

void Block::render(const Rect& area, Buffer& buffer) const {
    Rect clip = area.intersection(buffer.area());
    if (area.empty()) return;
    int left = area.x;
    int right = area.right() - 1;
    int top = area.y;
    int bottom = area.bottom() - 1;
    for (int x = left; x <= right; ++x) {
        buffer.set_char(x, top, U'─', border_style, clip);
        buffer.set_char(x, bottom, U'─', border_style, clip);
    }
    for (int y = top; y <= bottom; ++y) {
        buffer.set_char(left, y, U'│', border_style, clip);
        buffer.set_char(right, y, U'│', border_style, clip);
    }
    // Corners go last so they replace the ─ and │ the loops left at the four ends.
    buffer.set_char(left, top, U'┌', border_style, clip);
    buffer.set_char(right, top, U'┐', border_style, clip);
    buffer.set_char(left, bottom, U'└', border_style, clip);
    buffer.set_char(right, bottom, U'┘', border_style, clip);

    // The title gets width - 2 columns from left + 1, so it stops before the right corner; width 2
    // or less leaves no room.
    if (title.spans.empty() || area.width <= 2) return;
    Rect title_area{left + 1, top, area.width - 2, 1};
    int x = title_area.x;
    for (const Span& span : title.spans) {
        Style style = span.style;
        if (style.fg == Color::Reset) style.fg = title_style.fg;
        style.bold = style.bold || title_style.bold;
        x = buffer.set_string(x, top, span.content, style, title_area.intersection(clip));
    }
}

}  // namespace tessary::widgets
