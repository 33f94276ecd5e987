#include "model/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory_resource>
#include <span>
#include <utility>

namespace tessary {

OrderBook::OrderBook(std::string symbol) : symbol(std::move(symbol)) {}

void OrderBook::apply_update(DepthUpdate update) {
    BookRows& rows = update.side == BookSide::Bid ? bids : asks;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        BookEntry& entry = rows[update.position];
        entry.exchange = std::move(update.exchange);
        entry.price = update.price;
        entry.size = update.size;
    } else {
        rows.erase(update.position);
    }
    ++update_count;
}

namespace {

// Best price of a side over the rows whose price is a number; `better(candidate, running)` says
// when a later row replaces the running value.
template <class Better>
std::optional<double> best_price(const BookRows& rows, Better better) {
    std::optional<double> best;
    for (const auto& [position, entry] : rows) {
        if (std::isnan(entry.price)) {
            continue;
        }
        if (!best || better(entry.price, *best)) {
            best = entry.price;
        }
    }
    return best;
}

}  // namespace

std::optional<double> OrderBook::best_bid() const {
    return best_price(bids, [](double candidate, double running) { return candidate >= running; });
}

std::optional<double> OrderBook::best_ask() const {
    return best_price(asks, [](double candidate, double running) { return candidate < running; });
}

std::optional<double> OrderBook::spread() const {
    const auto bid = best_bid();
    const auto ask = best_ask();
    if (!bid || !ask) {
        return std::nullopt;
    }
    return *ask - *bid;
}

std::int64_t price_level_key(double price) {
    const double product = price * 10000.0;
    // Below 2^52 in magnitude (every real price) the rounding is done on the integer part,
    // without the library call: the fraction is exact, so halves go away from zero as with
    // std::round. Larger values are integral already.
    constexpr double kIntegral = 4503599627370496.0;  // 2^52
    if (std::fabs(product) < kIntegral) {
        const auto whole = static_cast<std::int64_t>(product);
        const double fraction = product - static_cast<double>(whole);
        return whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
    }
    const double scaled = product;
    if (std::isnan(scaled)) {
        return 0;
    }
    // 2^63 is exact as a double; every double below it and at or above -2^63 converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    if (scaled >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

LevelMap group_price_levels(const BookRows& rows, std::pmr::memory_resource* memory) {
    LevelMap map(memory);
    map.rows.reserve(rows.size());
    map.levels.reserve(rows.size());

    // Open-addressing index from key to level, sized for a load of at most one half.
    constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, rows.size() * 2));
    const int shift = 64 - std::countr_zero(capacity);
    const std::size_t mask = capacity - 1;
    std::pmr::vector<std::uint32_t> slots(capacity, kEmpty, memory);

    for (const auto& [position, entry] : rows) {
        const std::int64_t key = price_level_key(entry.price);
        std::size_t slot = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
        while (slots[slot] != kEmpty && map.levels[slots[slot]].key != key) {
            slot = (slot + 1) & mask;
        }
        // Fields are stored one by one: a record built first and copied in makes some
        // compilers store it twice through the stack, which stalls on every row.
        if (slots[slot] == kEmpty) {
            slots[slot] = static_cast<std::uint32_t>(map.levels.size());
            LevelMap::Level& added = map.levels.emplace_back();
            added.key = key;
            added.price = entry.price;
        }
        LevelMap::Level& level = map.levels[slots[slot]];
        level.size += static_cast<std::uint64_t>(entry.size);
        ++level.row_count;
        LevelMap::Row& row = map.rows.emplace_back();
        row.entry = &entry;
        row.level = slots[slot];
    }
    return map;
}

namespace {

// Stable, larger size first. Levels rarely hold more than a handful of rows, so an insertion
// sort avoids the scratch buffer that std::stable_sort allocates on every call.
void order_sources(std::span<LevelSource> sources) {
    constexpr std::size_t kInsertionLimit = 32;
    if (sources.size() > kInsertionLimit) {
        std::stable_sort(
            sources.begin(), sources.end(),
            [](const LevelSource& a, const LevelSource& b) { return a.size > b.size; });
        return;
    }
    for (std::size_t i = 1; i < sources.size(); ++i) {
        if (sources[i - 1].size >= sources[i].size) {
            continue;
        }
        LevelSource moving = std::move(sources[i]);
        std::size_t j = i;
        while (j > 0 && sources[j - 1].size < moving.size) {
            sources[j] = std::move(sources[j - 1]);
            --j;
        }
        sources[j] = std::move(moving);
    }
}

// A level's place in display order. Key order is price order between levels (the key is a
// monotone function of the price and levels have distinct keys), so ranks compare as integers;
// a level whose price is not a number goes after every other level on both sides.
struct Rank {
    std::uint64_t order;
    bool not_a_number;
    std::uint32_t level;
    bool operator<(const Rank& other) const {
        return order != other.order ? order < other.order : not_a_number < other.not_a_number;
    }
};

Rank rank_of(const LevelMap::Level& level, std::uint32_t index, bool descending) {
    if (std::isnan(level.price)) {
        return Rank{std::numeric_limits<std::uint64_t>::max(), true, index};
    }
    // Flipping the sign bit maps signed order onto unsigned order.
    const std::uint64_t ascending = static_cast<std::uint64_t>(level.key) ^ (1ull << 63);
    return Rank{descending ? ~ascending : ascending, false, index};
}

}  // namespace

namespace {

constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

// The list of the levels that `place` keeps (place[level]: its index in the list, or kDropped),
// `kept` of them. Each level's sources take one stretch of a single block, in list order; rows
// are placed in visit order, so equal sizes keep it through the stable ordering below.
PriceLevels collect(const LevelMap& map, std::span<const std::uint32_t> place, std::size_t kept,
                    std::pmr::memory_resource* memory) {
    std::pmr::vector<std::uint32_t> row_counts(kept, 0, memory);
    for (std::size_t i = 0; i < map.levels.size(); ++i) {
        if (place[i] != kDropped) {
            row_counts[place[i]] = map.levels[i].row_count;
        }
    }
    std::pmr::vector<std::size_t> next(kept, 0, memory);
    std::size_t total = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        next[i] = total;
        total += row_counts[i];
    }
    // Where each kept row goes, then the rows copied straight into their places in order.
    std::pmr::vector<const BookEntry*> by_place(total, nullptr, memory);
    for (const LevelMap::Row& row : map.rows) {
        const std::uint32_t at = place[row.level];
        if (at != kDropped) {
            by_place[next[at]++] = row.entry;
        }
    }
    std::vector<LevelSource> sources;
    sources.reserve(total);
    for (const BookEntry* entry : by_place) {
        sources.push_back(LevelSource{entry->exchange, entry->size});
    }
    std::vector<PriceLevel> levels(kept);
    for (std::size_t i = 0; i < map.levels.size(); ++i) {
        if (place[i] != kDropped) {
            levels[place[i]].price = map.levels[i].price;
            levels[place[i]].size = static_cast<std::int64_t>(map.levels[i].size);
        }
    }
    std::size_t offset = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        const std::span<LevelSource> own(sources.data() + offset, row_counts[i]);
        order_sources(own);
        levels[i].sources = own;
        offset += row_counts[i];
    }
    return PriceLevels(std::move(levels), std::move(sources));
}

}  // namespace

PriceLevels collect_price_levels(LevelMap&& map) {
    std::vector<std::uint32_t> place(map.levels.size());
    for (std::size_t i = 0; i < place.size(); ++i) {
        place[i] = static_cast<std::uint32_t>(i);
    }
    PriceLevels levels = collect(map, place, place.size(), std::pmr::get_default_resource());
    map = LevelMap{};
    return levels;
}

PriceLevels aggregate_levels(const BookRows& rows, std::size_t depth, bool descending) {
    if (depth == 0 || rows.empty()) {
        return {};
    }
    // The scratch of the grouping lives on the stack as far as it fits (a book of about a
    // thousand rows): only the returned list comes from the heap, so a frame does not grow and
    // shrink the heap (and fault in fresh pages) on every call.
    alignas(std::max_align_t) std::byte stack[96 * 1024];
    std::pmr::monotonic_buffer_resource scratch(stack, sizeof stack);
    LevelMap map = group_price_levels(rows, &scratch);

    // Two levels never share a price (equal prices give equal keys, and only the key-0 level can
    // carry a price that is not a number), so this order is total: any sort yields what a stable
    // sort would, and choosing the best `depth` first gives the same list as sorting everything
    // and cutting afterwards. The sources of levels that fall off the cut are never copied.
    const std::size_t count = map.levels.size();
    std::pmr::vector<Rank> ranks(&scratch);
    ranks.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ranks.push_back(rank_of(map.levels[i], i, descending));
    }
    const std::size_t kept = std::min(depth, count);
    if (kept < count) {
        std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(kept),
                         ranks.end());
        ranks.resize(kept);
    }
    std::sort(ranks.begin(), ranks.end());
    std::pmr::vector<std::uint32_t> place(count, kDropped, &scratch);
    for (std::size_t i = 0; i < kept; ++i) {
        place[ranks[i].level] = static_cast<std::uint32_t>(i);
    }
    return collect(map, place, kept, &scratch);
}

}  // namespace tessary
