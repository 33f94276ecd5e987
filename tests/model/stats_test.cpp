#include "model/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tessary {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::vector<PriceLevel> levels(std::initializer_list<std::int64_t> sizes) {
    std::vector<PriceLevel> out;
    double price = 10.0;
    for (std::int64_t size : sizes) {
        out.push_back(PriceLevel{price, size, {}});
        price += 0.01;
    }
    return out;
}

// A sample whose imbalance is exactly `u` (for u a multiple of 0.1 in [-1, 1]).
PressureSnapshot sample_imbalance(PressureStats& stats, double u) {
    const auto bid = static_cast<std::int64_t>(std::lround((1.0 + u) * 500));
    const auto ask = static_cast<std::int64_t>(std::lround((1.0 - u) * 500));
    return stats.update(levels({bid}), levels({ask}), std::nullopt);
}

TEST(PressureStats, TotalsRatioAndImbalance) {
    struct Case {
        const char* name;
        std::vector<PriceLevel> bids;
        std::vector<PriceLevel> asks;
        double ratio;
        std::optional<double> imbalance;  // none: no value added
    };
    const Case cases[] = {
        {"SummedLevels", levels({100, 200}), levels({40, 60}), 3.0, 0.5},
        {"NoAsks", levels({100}), {}, 1.0, 1.0},
        {"NoBids", {}, levels({100}), 0.0, -1.0},
        {"NeitherSide", {}, {}, 1.0, std::nullopt},
        {"NegativeAskTotal", levels({100}), levels({-30}), 1.0, 130.0 / 70.0},
        {"CombinedNotPositive", levels({-100}), levels({50}), -2.0, std::nullopt},
        // Totals wrap: kMax + 1 is the smallest value, so the bid total is negative.
        {"BidTotalWraps", levels({kMax, 1}), levels({10}), static_cast<double>(kMin) / 10.0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PressureStats stats;
        const PressureSnapshot snapshot = stats.update(c.bids, c.asks, std::nullopt);
        EXPECT_DOUBLE_EQ(snapshot.ratio, c.ratio);
        const double expected = c.imbalance.value_or(0.0);
        EXPECT_DOUBLE_EQ(snapshot.cum_5, expected);
        EXPECT_DOUBLE_EQ(snapshot.cum_20, expected);
        EXPECT_DOUBLE_EQ(snapshot.cum_100, expected);
        EXPECT_EQ(snapshot.z_score, std::nullopt);
    }
}

TEST(PressureStats, ZScoreNeedsFiveRatiosAndUsesPopulationDeviation) {
    PressureStats stats;
    // Ratios 1, 2, 3, 4, then 5: mean 3, population sd sqrt(2).
    for (std::int64_t bid = 1; bid <= 4; ++bid) {
        EXPECT_EQ(stats.update(levels({bid * 100}), levels({100}), std::nullopt).z_score,
                  std::nullopt);
    }
    const PressureSnapshot fifth = stats.update(levels({500}), levels({100}), std::nullopt);
    ASSERT_TRUE(fifth.z_score.has_value());
    EXPECT_DOUBLE_EQ(*fifth.z_score, 2.0 / std::sqrt(2.0));
}

TEST(PressureStats, EqualRatiosGiveZeroZScore) {
    PressureStats stats;
    PressureSnapshot snapshot;
    for (int i = 0; i < 5; ++i) {
        snapshot = stats.update(levels({300}), levels({100}), std::nullopt);
    }
    EXPECT_EQ(snapshot.z_score, 0.0);
}

TEST(PressureStats, RatioWindowKeepsTwenty) {
    PressureStats stats;
    // One outlier, then 20 equal ratios: the outlier has left the window, so the deviation is 0.
    stats.update(levels({10000}), levels({1}), std::nullopt);
    PressureSnapshot snapshot;
    for (int i = 0; i < 19; ++i) {
        snapshot = stats.update(levels({100}), levels({100}), std::nullopt);
    }
    ASSERT_TRUE(snapshot.z_score.has_value());
    EXPECT_NE(*snapshot.z_score, 0.0);  // 20 values, outlier still in
    snapshot = stats.update(levels({100}), levels({100}), std::nullopt);
    EXPECT_EQ(snapshot.z_score, 0.0);
}

TEST(PressureStats, ImbalanceWindowsDropTheirOldest) {
    PressureStats stats;
    PressureSnapshot snapshot;
    for (double u : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) {
        snapshot = sample_imbalance(stats, u);
    }
    EXPECT_NEAR(snapshot.cum_5, 2.0, 1e-12);
    EXPECT_NEAR(snapshot.cum_20, 2.1, 1e-12);
    EXPECT_NEAR(snapshot.cum_100, 2.1, 1e-12);

    // A sample with no size on either side changes no window.
    const PressureSnapshot empty = stats.update({}, {}, std::nullopt);
    EXPECT_EQ(empty.cum_5, snapshot.cum_5);
    EXPECT_EQ(empty.cum_20, snapshot.cum_20);
    EXPECT_EQ(empty.cum_100, snapshot.cum_100);

    // 120 samples in all, alternating +1 and -1 after the first six: the 20 and 100 windows hold
    // only alternating values by then, so their sums are 0; the 5 window holds three of the last.
    for (int i = 0; i < 114; ++i) {
        snapshot = sample_imbalance(stats, i % 2 == 0 ? 1.0 : -1.0);
    }
    EXPECT_NEAR(snapshot.cum_5, -1.0, 1e-9);
    EXPECT_NEAR(snapshot.cum_20, 0.0, 1e-9);
    EXPECT_NEAR(snapshot.cum_100, 0.0, 1e-9);
}

TEST(PressureStats, TicksFollowTheBestBidWithTolerance) {
    struct Step {
        std::optional<double> best_bid;
        std::uint32_t up;
        std::uint32_t down;
    };
    const std::vector<Step> steps = {
        {10.00, 0, 0},                             // sets the last bid only
        {10.000005, 0, 0},                         // within tolerance, but becomes the last bid
        {10.01, 1, 0},      {std::nullopt, 1, 0},  // no bid: nothing changes
        {10.00, 1, 1},                             // compared with 10.01, the last known
        {10.0000099, 1, 1},                        // within 1e-5 of 10.00
        {10.00002, 2, 1},   {10.000015, 2, 1},
    };
    PressureStats stats;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const PressureSnapshot snapshot = stats.update({}, {}, steps[i].best_bid);
        EXPECT_EQ(snapshot.up_ticks, steps[i].up);
        EXPECT_EQ(snapshot.down_ticks, steps[i].down);
    }
    EXPECT_EQ(stats.last_bid(), 10.000015);
}

TEST(PressureStats, TickRingKeepsTwenty) {
    PressureStats stats;
    PressureSnapshot snapshot;
    for (int i = 0; i <= 25; ++i) {  // 25 up moves
        snapshot = stats.update({}, {}, 10.0 + 0.01 * i);
    }
    EXPECT_EQ(snapshot.up_ticks, 20u);
    EXPECT_EQ(snapshot.down_ticks, 0u);
    for (int i = 0; i < 5; ++i) {
        snapshot = stats.update({}, {}, 9.0 - 0.01 * i);
    }
    EXPECT_EQ(snapshot.up_ticks, 15u);
    EXPECT_EQ(snapshot.down_ticks, 5u);
}

}  // namespace
}  // namespace tessary
