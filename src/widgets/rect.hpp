// A rectangle of terminal cells.
#pragma once

#include <algorithm>

namespace tessary::widgets {

// Cells from (x, y) at the top left, width columns by height rows. Sizes are never negative.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int left() const { return x; }
    int top() const { return y; }
    int right() const { return x + width; }    // one past the last column
    int bottom() const { return y + height; }  // one past the last row
    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(int column, int row) const {
        return column >= x && column < right() && row >= y && row < bottom();
    }

    // The cells both rectangles cover (empty when they do not meet).
    Rect intersection(const Rect& other) const {
        int l = std::max(x, other.x);
        int t = std::max(y, other.y);
        int r = std::min(right(), other.right());
        int b = std::min(bottom(), other.bottom());
        return Rect{l, t, std::max(0, r - l), std::max(0, b - t)};
    }

    // The rectangle less `margin` cells on every side, never below zero size.
    Rect inner(int margin) const {
        int w = std::max(0, width - 2 * margin);
        int h = std::max(0, height - 2 * margin);
        return Rect{x + std::min(margin, width), y + std::min(margin, height), w, h};
    }

    bool operator==(const Rect&) const = default;
};

}  // namespace tessary::widgets
