/*
 * Draws the side panel's two blocks into the frame buffer. The time and sales tape writes rows
 * directly with TextRows under a two-line header, reading the trade deque from its back so the
 * newest trade is on top. The price chart turns the history into (index, price) points and takes
 * padded y bounds from price_chart_bounds, then hands both to a Chart widget. When the history is
 * empty, it shows a waiting text instead.
 */
#include "tui/side_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tui/rows.hpp"
#include "tui/text.hpp"
#include "widgets/chart.hpp"
#include "widgets/paragraph.hpp"

namespace tessary {

using widgets::Color;
using widgets::Line;
using widgets::Span;
using widgets::Style;

widgets::Block main_block(std::string title) {
    return widgets::Block{Line(Span(std::move(title))), Style::of(Color::Gray),
                          Style::of(Color::White).with_bold()};
}

void render_time_and_sales(widgets::Buffer& frame, const widgets::Rect& area,
                           const std::deque<TradePrint>& trades) {
    const Style gray = Style::of(Color::Gray);
    main_block(" T&S ").render(area, frame);
    TextRows out(frame, widgets::Block::inner(area));
    out.line();
    out.part(" Time     Price     Size    Exch", gray);
    out.line();
    out.part(" ─────────────────────────────────", gray);

    // Newest first; each print is coloured by its move from the print before it.
    std::size_t rows = area.height < 5 ? 0 : static_cast<std::size_t>(area.height - 5);
    std::size_t shown = std::min(rows, trades.size());
    for (std::size_t k = 0; k < shown && !out.full(); ++k) {
        // k counts back from the newest trade: with 200 trades, k = 0 reads index 199.
        std::size_t i = trades.size() - 1 - k;
        const TradePrint& trade = trades[i];
        Style colour = Style::of(Color::White);
        // The oldest trade (index 0) has nothing to compare with and stays white. A move within
        // 1e-5 either way also counts as unchanged.
        if (i > 0) {
            double price = trade.price;
            double previous = trades[i - 1].price;
            if (price > previous + 1e-5) {
                colour = Style::of(Color::Green);
            } else if (price < previous - 1e-5) {
                colour = Style::of(Color::Red);
            }
        }
        // The price is formatted into a stack buffer first, so it can be right-aligned to 8
        // columns as one string.
        Text price;
        append_price(price, trade.price);
        out.line();
        out.part(colour, " {}", trade.time);
        out.part(colour, " {:>8}", view_of(price));
        out.part(colour, " {:>7}", trade.size);
        out.part(gray, "  {}", trade.exchange);
    }
}

std::vector<std::pair<double, double>> chart_points(const std::deque<double>& price_history) {
    std::vector<std::pair<double, double>> points;
    points.reserve(price_history.size());
    for (std::size_t i = 0; i < price_history.size(); ++i) {
        points.emplace_back(static_cast<double>(i), price_history[i]);
    }
    return points;
}

ChartBounds price_chart_bounds(const std::deque<double>& price_history) {
    bool seen = false;
    double min = 0.0;
    double max = 0.0;
    for (double price : price_history) {
        // NaN prices are skipped for the y bounds but still count toward x_max through the history
        // size. If every price is NaN, min and max stay 0.
        if (std::isnan(price)) continue;
        min = seen ? std::min(min, price) : price;
        max = seen ? std::max(max, price) : price;
        seen = true;
    }
    // A flat series gets a fixed 0.01 pad so the y range is never zero-wide; otherwise each side
    // gets 5%. Example: prices from 100 to 110 give y from 99.5 to 110.5.
    double margin = max - min < 1e-9 ? 0.01 : 0.05 * (max - min);
    double n = static_cast<double>(price_history.size());
    // x_max is at least 1, so a single price still gives a non-empty x range.
    return ChartBounds{std::max(n - 1.0, 1.0), min - margin, max + margin, min, max};
}

void render_price_chart(widgets::Buffer& frame, const widgets::Rect& area,
                        const std::deque<double>& price_history) {
    const Style gray = Style::of(Color::Gray);
    if (price_history.empty()) {
        widgets::Paragraph waiting;
        waiting.lines.emplace_back(Span(" Waiting for trades...", gray));
        waiting.block = main_block(" Price ");
        waiting.render(area, frame);
        return;
    }
    ChartBounds bounds = price_chart_bounds(price_history);
    widgets::Chart chart;
    chart.points = chart_points(price_history);
    chart.series_style = Style::of(Color::Cyan);
    chart.x_axis = widgets::Axis{0.0, bounds.x_max, gray, {}};
    // The labels show the unpadded lowest and highest prices, while the axis spans the padded
    // range.
    chart.y_axis =
        widgets::Axis{bounds.y_min,
                      bounds.y_max,
                      gray,
                      {Span(price_text(bounds.low), gray), Span(price_text(bounds.high), gray)}};
    chart.block = main_block(" Price ");
    chart.render(area, frame);
}

}  // namespace tessary
