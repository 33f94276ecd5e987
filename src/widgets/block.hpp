// A bordered box with an optional title at the left of its top border.
#pragma once

#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"
#include "widgets/style.hpp"
#include "widgets/text.hpp"

namespace tessary::widgets {

struct Block {
    Line title;          // drawn from the second column of the top border, cut at the corner
    Style border_style;  // for the ─ │ ┌ ┐ └ ┘ border on all four sides
    Style title_style;   // laid over the title's own span styles where they name no colour

    // The area inside the border.
    static Rect inner(const Rect& area) { return area.inner(1); }
    void render(const Rect& area, Buffer& buffer) const;
};

}  // namespace tessary::widgets
