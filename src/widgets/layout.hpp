// Percentage splits of a rectangle.
#pragma once

#include <vector>

#include "widgets/rect.hpp"

namespace tessary::widgets {

// Splits `area` into parts side by side (split_horizontal) or one above the other
// (split_vertical), part i taking percentages[i] percent of the width or height.
// Rounding: the boundary after part i lies at floor(total * (p0 + ... + pi) / 100) cells from
// the start, so rounding never makes the parts overlap or leave a gap between them; when the
// percentages add up to 100 the last part ends exactly at the far edge (it takes the
// remainder). A sum above 100 is cut at the far edge.
std::vector<Rect> split_horizontal(const Rect& area, const std::vector<int>& percentages);
std::vector<Rect> split_vertical(const Rect& area, const std::vector<int>& percentages);

}  // namespace tessary::widgets
