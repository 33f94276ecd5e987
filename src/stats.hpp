// Order-flow pressure statistics over the displayed levels and the best bid.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "book.hpp"

namespace tessary {

struct PressureSnapshot {
    std::optional<double> z_score;
    double ratio = 1.0;
    double cum_100 = 0.0;
    double cum_20 = 0.0;
    double cum_5 = 0.0;
    std::uint32_t up_ticks = 0;
    std::uint32_t down_ticks = 0;
};

class PressureStats {
  public:
    PressureStats();

    PressureSnapshot update(const std::vector<PriceLevel>& bids,
                            const std::vector<PriceLevel>& asks, std::optional<double> best_bid);

    // Internals (rings, sums) are the implementation's; see stats.cpp.
};

}  // namespace tessary
