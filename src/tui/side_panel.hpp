// The side panel: the time and sales tape and the price chart.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "widgets/block.hpp"
#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"

namespace tessary {

// A block of the main screen: gray border, white bold title.
widgets::Block main_block(std::string title);

// The tape, newest trade first, coloured by the move from the trade before it.
void render_time_and_sales(widgets::Buffer& frame, const widgets::Rect& area,
                           const std::deque<TradePrint>& trades);

// One point per price, oldest first: (index, price).
std::vector<std::pair<double, double>> chart_points(const std::deque<double>& price_history);

// The axis bounds of the price chart: x from 0 to x_max, y from y_min to y_max (the lowest and
// highest price, NaN passed over, widened by the margin), labelled with the lowest and highest.
struct ChartBounds {
    double x_max = 1.0;
    double y_min = 0.0;
    double y_max = 0.0;
    double low = 0.0;
    double high = 0.0;
};
ChartBounds price_chart_bounds(const std::deque<double>& price_history);

// The line chart of the recent trade prices, or a waiting text while there are none.
void render_price_chart(widgets::Buffer& frame, const widgets::Rect& area,
                        const std::deque<double>& price_history);

}  // namespace tessary
