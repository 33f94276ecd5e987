// A line chart of one data series, drawn with braille dots.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "widgets/block.hpp"
#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"
#include "widgets/style.hpp"
#include "widgets/text.hpp"

namespace tessary::widgets {

struct Axis {
    double min = 0.0;
    double max = 1.0;
    Style style;               // the axis line
    std::vector<Span> labels;  // y axis only: the first at the bottom, the last at the top
};

struct Chart {
    std::vector<std::pair<double, double>> points;  // (x, y), joined in order
    Style series_style;
    Axis x_axis;
    Axis y_axis;
    std::optional<Block> block;

    // Layout inside the (inner) area: the y labels in a column at the left as wide as the
    // widest label, the y axis line │ right of them, the x axis line ─ on the bottom row with
    // └ where they meet, and the plot above the x axis and right of the y axis. Each plot cell
    // holds 2 x 4 braille dots; consecutive points are joined by a straight line of dots.
    // Points outside the axis bounds are clipped, and a segment with a coordinate that is not
    // a finite number is left out.
    void render(const Rect& area, Buffer& buffer) const;
};

// The braille character of a 2 x 4 dot pattern; bit (row * 2 + column) set means a dot.
char32_t braille_char(unsigned pattern);

}  // namespace tessary::widgets
