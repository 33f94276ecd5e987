// The order book of one symbol, kept by side and position, and its display price levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
};

// One stored row.
struct BookEntry {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

using BookRows = std::unordered_map<std::int32_t, BookEntry>;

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
};

// One display level of one side.
struct PriceLevel {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<LevelSource> sources;
};

std::vector<PriceLevel> aggregate_levels(const BookRows& rows, std::size_t depth, bool descending);

}  // namespace tessary
