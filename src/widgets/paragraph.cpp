/*
 * Draws paragraphs and clears into a buffer, each clipping its area to the buffer's area first so
 * nothing outside the buffer is written.
 */
#include "widgets/paragraph.hpp"

namespace tessary::widgets {

void Paragraph::render(const Rect& area, Buffer& buffer) const {
    Rect text_area = area;
    if (block) {
        block->render(area, buffer);
        text_area = Block::inner(area);
    }
    // Rows below the clipped area are never asked for, and an empty area draws nothing.
    text_area = text_area.intersection(buffer.area());
    if (text_area.empty()) return;
    int rows = static_cast<int>(std::min<std::size_t>(lines.size(), text_area.height));
    for (int i = 0; i < rows; ++i) {
        buffer.set_line(text_area.x, text_area.y + i, lines[i], text_area);
    }
}

void Clear::render(const Rect& area, Buffer& buffer) const {
    // set_char also blanks the outer half of a wide character cut by the edge.
    Rect bounds = area.intersection(buffer.area());
    for (int y = bounds.y; y < bounds.bottom(); ++y) {
        for (int x = bounds.x; x < bounds.right(); ++x)
            buffer.set_char(x, y, U' ', Style{}, bounds);
    }
}

}  // namespace tessary::widgets
