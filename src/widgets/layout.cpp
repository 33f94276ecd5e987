/*
 * Splits a rectangle along one axis by percentages: boundaries turns them into cumulative cell
 * offsets, and each split turns neighbouring offsets into one Rect per percentage.
 */
#include "widgets/layout.hpp"

#include <algorithm>
#include <cstdint>

namespace tessary::widgets {

namespace {

// Start offsets of each part and the offset after the last one.
std::vector<int> boundaries(int total, const std::vector<int>& percentages) {
    std::vector<int> marks{0};
    std::int64_t cumulative = 0;
    for (int percent : percentages) {
        // A negative percentage counts as 0, so marks never go backwards and no part gets a
        // negative size.
        cumulative += std::max(0, percent);
        // 64-bit so total * cumulative cannot overflow; total 10 with {33, 33, 34} gives marks 0,
        // 3, 6, 10, so parts 3, 3 and 4 cells.
        std::int64_t mark = static_cast<std::int64_t>(total) * cumulative / 100;
        marks.push_back(static_cast<int>(std::min<std::int64_t>(mark, total)));
    }
    return marks;
}

}  // namespace

std::vector<Rect> split_horizontal(const Rect& area, const std::vector<int>& percentages) {
    std::vector<int> marks = boundaries(area.width, percentages);
    std::vector<Rect> parts;
    // One part per percentage; no percentages leaves only the 0 mark and no parts.
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        parts.push_back(Rect{area.x + marks[i], area.y, marks[i + 1] - marks[i], area.height});
    }
    return parts;
}

std::vector<Rect> split_vertical(const Rect& area, const std::vector<int>& percentages) {
    std::vector<int> marks = boundaries(area.height, percentages);
    std::vector<Rect> parts;
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        parts.push_back(Rect{area.x, area.y + marks[i], area.width, marks[i + 1] - marks[i]});
    }
    return parts;
}

}  // namespace tessary::widgets
