// Lines of styled text drawn from the top left of an area, without wrapping.
#pragma once

#include <optional>
#include <vector>

#include "widgets/block.hpp"
#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"
#include "widgets/text.hpp"

namespace tessary::widgets {

struct Paragraph {
    std::vector<Line> lines;
    std::optional<Block> block;  // when set, drawn over the area and the lines go inside it

    // Line i goes to row i of the (inner) area; lines are cut at the right edge, and lines
    // below the bottom edge are not drawn.
    void render(const Rect& area, Buffer& buffer) const;
};

// Blanks every cell of the area: a space with no colour or attribute.
struct Clear {
    void render(const Rect& area, Buffer& buffer) const;
};

}  // namespace tessary::widgets
