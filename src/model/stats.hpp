// Order-flow pressure statistics over the displayed levels and the best bid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/book.hpp"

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

// A ring of at most Capacity values held in place: pushing never allocates.
template <class T, std::size_t Capacity>
class FixedRing {
  public:
    std::size_t size() const { return size_; }
    bool full() const { return size_ == Capacity; }

    // Precondition: not full.
    void push_back(T value) {
        values_[(head_ + size_) % Capacity] = value;
        ++size_;
    }

    // Precondition: not empty.
    T pop_front() {
        T value = values_[head_];
        head_ = (head_ + 1) % Capacity;
        --size_;
        return value;
    }

    // The i-th value, oldest first.
    T operator[](std::size_t i) const { return values_[(head_ + i) % Capacity]; }

  private:
    std::array<T, Capacity> values_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class PressureStats {
  public:
    PressureStats();

    PressureSnapshot update(std::span<const PriceLevel> bids, std::span<const PriceLevel> asks,
                            std::optional<double> best_bid);

    // Best bid of the last sample that had one.
    std::optional<double> last_bid() const { return last_bid_; }

  private:
    // Each ring holds one value more than its window, for the append-then-drop step.
    static constexpr std::size_t kRatioWindow = 20;
    static constexpr std::size_t kTickWindow = 20;

    template <std::size_t Window>
    struct Imbalance {
        FixedRing<double, Window + 1> ring;
        double sum = 0.0;
        void add(double value);
    };

    std::optional<double> last_bid_;
    FixedRing<double, kRatioWindow + 1> ratio_window_;
    Imbalance<5> imbalance_5_;
    Imbalance<20> imbalance_20_;
    Imbalance<100> imbalance_100_;
    FixedRing<std::int8_t, kTickWindow + 1> tick_ring_;
};

}  // namespace tessary
