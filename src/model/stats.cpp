/*
 * Turns each sample of the displayed bid and ask levels, plus the best bid, into a
 * PressureSnapshot while keeping rolling history between calls. Each update scores the bid-to-ask
 * size ratio against recent ratios, feeds the normalised imbalance into rolling sums over 5, 20
 * and 100 samples, and counts recent best-bid upticks and downticks. All history lives in fixed
 * rings, so update never allocates and each result depends on the earlier calls.
 */
#include "model/stats.hpp"

#include <cmath>

namespace tessary {

namespace {

// A z-score is reported only once the window holds this many ratios; before that the snapshot
// leaves it empty.
constexpr std::size_t kMinRatiosForZ = 5;
// Below this standard deviation the window is treated as flat and the z-score is 0 rather than a
// huge quotient.
constexpr double kDeviationFloor = 1e-9;
// Best-bid moves no larger than this are not counted as ticks.
constexpr double kTickTolerance = 1e-5;

// Sizes are summed as unsigned so that overflow wraps instead of being undefined.
std::int64_t total_size(std::span<const PriceLevel> levels) {
    std::uint64_t total = 0;
    for (const PriceLevel& level : levels) {
        total += static_cast<std::uint64_t>(level.size);
    }
    return static_cast<std::int64_t>(total);
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

// Keeps sum equal to the total of the ring by adding the new value and subtracting whichever value
// falls out once more than Window are held.
template <std::size_t Window>
void PressureStats::Imbalance<Window>::add(double value) {
    ring.push_back(value);
    sum += value;
    if (ring.size() > Window) {
        sum -= ring.pop_front();
    }
}

PressureStats::PressureStats() = default;

PressureSnapshot PressureStats::update(std::span<const PriceLevel> bids,
                                       std::span<const PriceLevel> asks,
                                       std::optional<double> best_bid) {
    PressureSnapshot snapshot;
    const std::int64_t bid_total = total_size(bids);
    const std::int64_t ask_total = total_size(asks);

    // An empty ask side gives a neutral ratio of 1. Example: bids 300 and asks 100 give 3.0.
    snapshot.ratio =
        ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;

    // The current ratio joins the window before the mean is taken, so it is scored against itself
    // and up to 19 earlier ratios.
    ratio_window_.push_back(snapshot.ratio);
    if (ratio_window_.size() > kRatioWindow) {
        ratio_window_.pop_front();
    }

    const std::size_t n = ratio_window_.size();
    if (n >= kMinRatiosForZ) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += ratio_window_[i];
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double deviation = ratio_window_[i] - mean;
            squares += deviation * deviation;
        }
        // Population standard deviation: the squares are divided by n, not n - 1.
        const double sd = std::sqrt(squares / static_cast<double>(n));
        snapshot.z_score = sd > kDeviationFloor ? (snapshot.ratio - mean) / sd : 0.0;
    }

    const std::int64_t combined = wrapping_add(bid_total, ask_total);
    // Example: bids 300 and asks 100 add (300 - 100) / 400 = 0.5 to each sum; a sample with no
    // size on either side adds nothing.
    if (combined > 0) {
        const double imbalance =
            static_cast<double>(wrapping_sub(bid_total, ask_total)) / static_cast<double>(combined);
        imbalance_5_.add(imbalance);
        imbalance_20_.add(imbalance);
        imbalance_100_.add(imbalance);
    }

    // A sample without a best bid neither ticks nor replaces last_bid_, and moves within tolerance
    // are not stored, so the ring holds only the last 20 real moves.
    if (best_bid) {
        if (last_bid_) {
            std::int8_t tick = 0;
            if (*best_bid > *last_bid_ + kTickTolerance) {
                tick = 1;
            } else if (*best_bid < *last_bid_ - kTickTolerance) {
                tick = -1;
            }
            if (tick != 0) {
                tick_ring_.push_back(tick);
                if (tick_ring_.size() > kTickWindow) {
                    tick_ring_.pop_front();
                }
            }
        }
        last_bid_ = best_bid;
    }

    for (std::size_t i = 0; i < tick_ring_.size(); ++i) {
        if (tick_ring_[i] > 0) {
            ++snapshot.up_ticks;
        } else if (tick_ring_[i] < 0) {
            ++snapshot.down_ticks;
        }
    }

    // These are running sums, not averages, of the last 100, 20 and 5 imbalances.
    snapshot.cum_100 = imbalance_100_.sum;
    snapshot.cum_20 = imbalance_20_.sum;
    snapshot.cum_5 = imbalance_5_.sum;
    return snapshot;
}

}  // namespace tessary
