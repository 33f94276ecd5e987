#include "widgets/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tessary::widgets {

char32_t braille_char(unsigned pattern) {
    // Unicode numbers the dots 1-2-3-7 down the left column and 4-5-6-8 down the right.
    static constexpr unsigned kBits[4][2] = {
        {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    unsigned code = 0;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 2; ++column) {
            if (pattern & (1u << (row * 2 + column))) code |= kBits[row][column];
        }
    }
    return U'\u2800' + code;
}

namespace {

class DotGrid {
  public:
    DotGrid(int columns, int rows)
        : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns) * rows, 0) {}

    int dot_width() const { return columns_ * 2; }
    int dot_height() const { return rows_ * 4; }

    // Bresenham between two dots; endpoints may lie outside the grid (the fill clips). The
    // dots of one column come in runs (a steep line has one per row), so a run is filled a cell
    // at a time instead of dot by dot; the dots set are the same.
    void line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        std::int64_t dx = std::llabs(x1 - x0);
        std::int64_t dy = -std::llabs(y1 - y0);
        std::int64_t sx = x0 < x1 ? 1 : -1;
        std::int64_t sy = y0 < y1 ? 1 : -1;
        std::int64_t err = dx + dy;
        std::int64_t run_x = x0;
        std::int64_t run_from = y0;
        std::int64_t run_to = y0;
        while (true) {
            if (x0 != run_x) {
                fill(run_x, run_from, run_to);
                run_x = x0;
                run_from = y0;
            }
            run_to = y0;
            if (x0 == x1 && y0 == y1) break;
            // The steps as selects rather than branches: for most slopes they alternate too
            // irregularly to be predicted.
            const std::int64_t e2 = 2 * err;
            const bool step_x = e2 >= dy;
            const bool step_y = e2 <= dx;
            err += (step_x ? dy : 0) + (step_y ? dx : 0);
            x0 += step_x ? sx : 0;
            y0 += step_y ? sy : 0;
        }
        fill(run_x, run_from, run_to);
    }

    // Every dot of column dx from row a to row b (either order), clipped to the grid; a dot is
    // bit (row * 2 + column) of its cell's pattern, as braille_char() expects.
    void fill(std::int64_t dx, std::int64_t a, std::int64_t b) {
        if (dx < 0 || dx >= dot_width()) return;
        std::int64_t from = std::max<std::int64_t>(std::min(a, b), 0);
        std::int64_t to = std::min<std::int64_t>(std::max(a, b), dot_height() - 1);
        const unsigned column = static_cast<unsigned>(dx % 2);
        for (std::int64_t row = from / 4; row <= to / 4 && from <= to; ++row) {
            const std::int64_t first = std::max(from, row * 4) - row * 4;
            const std::int64_t last = std::min(to, row * 4 + 3) - row * 4;
            // Dot rows first..last of this cell: bits (r * 2 + column).
            unsigned bits = 0;
            for (std::int64_t r = first; r <= last; ++r) bits |= 1u << (r * 2);
            cells_[static_cast<std::size_t>(row) * columns_ + dx / 2] |=
                static_cast<std::uint8_t>(bits << column);
        }
    }

    std::uint8_t pattern(int column, int row) const {
        return cells_[static_cast<std::size_t>(row) * columns_ + column];
    }

  private:
    int columns_;
    int rows_;
    std::vector<std::uint8_t> cells_;
};

// Continuous dot coordinate of a value on an axis of `dots` dots (0 at min, dots - 1 at max).
double to_dot(double value, double min, double max, int dots, bool flip) {
    double span = max - min;
    double t = span > 0.0 ? (value - min) / span : 0.0;
    if (flip) t = 1.0 - t;
    return t * (dots - 1);
}

// Cuts the segment to the box [lo_x, hi_x] x [lo_y, hi_y] (Liang-Barsky); false when it lies
// outside. Clipping before rounding keeps far-away points from distorting the slope.
bool clip_segment(double& x0, double& y0, double& x1, double& y1, double lo_x, double hi_x,
                  double lo_y, double hi_y) {
    double t0 = 0.0;
    double t1 = 1.0;
    double dx = x1 - x0;
    double dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - lo_x, hi_x - x0, y0 - lo_y, hi_y - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        double r = q[i] / p[i];
        if (p[i] < 0.0) {
            if (r > t1) return false;
            t0 = std::max(t0, r);
        } else {
            if (r < t0) return false;
            t1 = std::min(t1, r);
        }
    }
    double nx0 = x0 + t0 * dx;
    double ny0 = y0 + t0 * dy;
    double nx1 = x0 + t1 * dx;
    double ny1 = y0 + t1 * dy;
    x0 = nx0;
    y0 = ny0;
    x1 = nx1;
    y1 = ny1;
    return true;
}

}  // namespace

void Chart::render(const Rect& area, Buffer& buffer) const {
    Rect inner = area;
    if (block) {
        block->render(area, buffer);
        inner = Block::inner(area);
    }
    inner = inner.intersection(buffer.area());
    if (inner.empty()) return;

    int label_width = 0;
    for (const Span& label : y_axis.labels)
        label_width = std::max(label_width, Line(label).width());
    label_width = std::min(label_width, std::max(0, inner.width - 1));

    int axis_x = inner.x + label_width;
    int axis_y = inner.bottom() - 1;
    Rect plot{axis_x + 1, inner.y, inner.right() - axis_x - 1, axis_y - inner.y};

    // The y labels, spread evenly from the bottom row of the plot to its top row.
    std::size_t count = y_axis.labels.size();
    int label_rows = std::max(1, plot.height);
    Rect label_area{inner.x, inner.y, label_width, label_rows};
    for (std::size_t i = 0; i < count; ++i) {
        int offset = count == 1 ? 0 : static_cast<int>((label_rows - 1) * i / (count - 1));
        int row = label_area.y + label_rows - 1 - offset;
        buffer.set_string(label_area.x, row, y_axis.labels[i].content, y_axis.labels[i].style,
                          label_area);
    }

    for (int y = inner.y; y < axis_y; ++y) buffer.set_char(axis_x, y, U'│', y_axis.style, inner);
    for (int x = axis_x + 1; x < inner.right(); ++x) {
        buffer.set_char(x, axis_y, U'─', x_axis.style, inner);
    }
    buffer.set_char(axis_x, axis_y, U'└', x_axis.style, inner);

    bool bounded = std::isfinite(x_axis.min) && std::isfinite(x_axis.max) &&
                   std::isfinite(y_axis.min) && std::isfinite(y_axis.max);
    if (plot.empty() || points.empty() || !bounded) return;
    DotGrid grid(plot.width, plot.height);
    auto finite = [](const std::pair<double, double>& point) {
        return std::isfinite(point.first) && std::isfinite(point.second);
    };
    auto segment = [&](const std::pair<double, double>& a, const std::pair<double, double>& b) {
        double x0 = to_dot(a.first, x_axis.min, x_axis.max, grid.dot_width(), false);
        double y0 = to_dot(a.second, y_axis.min, y_axis.max, grid.dot_height(), true);
        double x1 = to_dot(b.first, x_axis.min, x_axis.max, grid.dot_width(), false);
        double y1 = to_dot(b.second, y_axis.min, y_axis.max, grid.dot_height(), true);
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
            return;
        }
        if (!clip_segment(x0, y0, x1, y1, -0.5, grid.dot_width() - 0.5, -0.5,
                          grid.dot_height() - 0.5)) {
            return;
        }
        grid.line(std::llround(x0), std::llround(y0), std::llround(x1), std::llround(y1));
    };
    if (points.size() == 1 && finite(points[0])) segment(points[0], points[0]);
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (finite(points[i - 1]) && finite(points[i])) segment(points[i - 1], points[i]);
    }
    for (int row = 0; row < plot.height; ++row) {
        for (int column = 0; column < plot.width; ++column) {
            std::uint8_t bits = grid.pattern(column, row);
            if (bits == 0) continue;
            buffer.set_char(plot.x + column, plot.y + row, braille_char(bits), series_style, plot);
        }
    }
}

}  // namespace tessary::widgets
