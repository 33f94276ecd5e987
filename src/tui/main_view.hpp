// The main screen: the book block at the left, the side panel at the right.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/book.hpp"
#include "model/records.hpp"
#include "model/stats.hpp"
#include "widgets/buffer.hpp"
#include "widgets/text.hpp"

namespace tessary {

// Everything one frame of the main screen shows; the references point at locked parts or at
// values copied out of their parts for this frame.
struct MainView {
    const OrderBook& book;
    std::uint64_t display_depth;
    bool connected;
    std::span<const PriceLevel> bids;
    std::span<const PriceLevel> asks;
    const PressureSnapshot& pressure;
    const std::deque<TradePrint>& trades;
    double volume;
    double vwap;
    const std::optional<ContractSummary>& contract;
    double luld_upper;
    double luld_lower;
    bool luld_connected;
    bool luld_enabled;
    bool chart_enabled;
    const std::deque<double>& price_history;
    const std::string& depth_status;
};

// Lays out and draws the whole main screen over the frame's area.
void render_main(widgets::Buffer& frame, const MainView& view);

}  // namespace tessary
