// The order book of one symbol, kept by side and position, and its display price levels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary {

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One depth change as every feed delivers it.
struct DepthUpdate {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    BookSide side = BookSide::Bid;
    DepthOperation operation = DepthOperation::Insert;

    bool operator==(const DepthUpdate&) const = default;
};

// One stored row.
struct BookEntry {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;

    bool operator==(const BookEntry&) const = default;
};

using BookRows = std::unordered_map<std::int32_t, BookEntry>;

// Prices that are not numbers: such rows are stored and removed like any other (so a later
// Delete or Update of their position still works), but they are never the best price of a side:
// best_bid and best_ask look only at rows whose price is a number, and answer none when a side
// holds no such row. The level ordering puts a level whose price is not a number after every
// other level on both sides.
class OrderBook {
  public:
    explicit OrderBook(std::string symbol);

    void apply_update(DepthUpdate update);
    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;
    std::optional<double> spread() const;

    std::string symbol;
    BookRows bids;
    BookRows asks;
    std::uint64_t update_count = 0;
};

// One row's contribution to a display level.
struct LevelSource {
    std::string exchange;
    std::int64_t size = 0;

    bool operator==(const LevelSource&) const = default;
};

// One display level of one side. Its sources live in the PriceLevels list that holds the level
// (one block for the levels and all their sources, so building a list allocates nothing per
// level).
struct PriceLevel {
    double price = 0.0;
    std::int64_t size = 0;
    std::span<const LevelSource> sources;

    // The same price, size and sources (a span has no == of its own).
    bool operator==(const PriceLevel& other) const {
        return price == other.price && size == other.size &&
               std::equal(sources.begin(), sources.end(), other.sources.begin(),
                          other.sources.end());
    }
};

struct PriceLevelsBuilder;

// The display levels of one side, best first, owning the sources their levels point at. The
// levels and their sources share one allocation. It can be moved (the levels keep pointing at the
// same block) but not copied.
class PriceLevels {
  public:
    PriceLevels() = default;
    PriceLevels(PriceLevels&& other) noexcept { take(other); }
    PriceLevels& operator=(PriceLevels&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    PriceLevels(const PriceLevels&) = delete;
    PriceLevels& operator=(const PriceLevels&) = delete;
    ~PriceLevels() { release(); }

    std::size_t size() const { return level_count_; }
    bool empty() const { return level_count_ == 0; }
    const PriceLevel& operator[](std::size_t i) const { return levels_[i]; }
    const PriceLevel& front() const { return levels_[0]; }
    const PriceLevel& back() const { return levels_[level_count_ - 1]; }
    const PriceLevel* begin() const { return levels_; }
    const PriceLevel* end() const { return levels_ + level_count_; }
    operator std::span<const PriceLevel>() const { return {levels_, level_count_}; }

  private:
    friend struct PriceLevelsBuilder;

    void take(PriceLevels& other) noexcept;
    void release() noexcept;

    // One block: the levels, then the sources; only the first source_count_ sources are built.
    void* block_ = nullptr;
    PriceLevel* levels_ = nullptr;
    std::size_t level_count_ = 0;
    LevelSource* sources_ = nullptr;
    std::size_t source_count_ = 0;
};

// The grouping key of a price: price times 10000, rounded half away from zero, saturated to the
// signed 64-bit range; a price that is not a number gives 0.
std::int64_t price_level_key(double price);

// The levels under construction of one side, as the grouping step leaves them: one entry per
// distinct key in order of first visit, each naming its rows in visit order. It points into the
// rows it was built from and must not outlive them.
struct LevelMap {
    struct Level {
        std::int64_t key = 0;
        double price = 0.0;
        std::uint64_t size = 0;  // summed as unsigned so that overflow wraps
        std::uint32_t row_count = 0;
    };
    struct Row {
        const BookEntry* entry = nullptr;
        std::uint32_t level = 0;  // index into levels
    };
    explicit LevelMap(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
        : levels(memory), rows(memory) {}

    std::pmr::vector<Level> levels;
    std::pmr::vector<Row> rows;  // every visited row, in visit order
};

// The grouping step: one pass over the rows. Its scratch comes from `memory`.
LevelMap group_price_levels(const BookRows& rows,
                            std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// Takes the levels out of the map in the map's order; each level's sources are ordered by size,
// larger first, rows of equal size in visit order.
PriceLevels collect_price_levels(LevelMap&& map);

// The display levels of one side: rows grouped by price key, best price first (highest first when
// descending), cut to the first `depth` levels. One allocation for the returned list whatever the
// number of levels; the scratch lives on the stack for books of up to about 1600 rows.
PriceLevels aggregate_levels(const BookRows& rows, std::size_t depth, bool descending);

}  // namespace tessary
