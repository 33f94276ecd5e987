#include "model/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

void PriceLevels::take(PriceLevels& other) noexcept {
    block_ = std::exchange(other.block_, nullptr);
    levels_ = std::exchange(other.levels_, nullptr);
    level_count_ = std::exchange(other.level_count_, 0);
    sources_ = std::exchange(other.sources_, nullptr);
    source_count_ = std::exchange(other.source_count_, 0);
}

void PriceLevels::release() noexcept {
    std::destroy_n(sources_, source_count_);
    ::operator delete(block_);
    block_ = nullptr;
    levels_ = nullptr;
    level_count_ = 0;
    sources_ = nullptr;
    source_count_ = 0;
}

namespace {

// One visited row and the value it is being ordered by.
struct Item {
    std::uint64_t order;
    const BookEntry* entry;
};

// One level's rows: a stretch of the items.
struct Run {
    std::uint32_t begin;
    std::uint32_t count;
};

// Maps a signed value onto an unsigned one whose ascending order is the signed value's ascending
// order (flip the sign bit) or, with `descending`, its descending order (flip the other bits).
std::uint64_t order_mask(bool descending) {
    return descending ? ~(1ull << 63) : (1ull << 63);
}

// Stable, ascending order. For the short stretches it gets, nothing beats it.
void insertion_sort(Item* items, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        if (items[i - 1].order <= items[i].order) {
            continue;
        }
        const Item moving = items[i];
        std::size_t j = i;
        do {
            items[j] = items[j - 1];
            --j;
        } while (j > 0 && items[j - 1].order > moving.order);
        items[j] = moving;
    }
}

// Stable, ascending order by a least-significant-digit radix sort over the bits in which the
// orders differ, with `buffer` (as long as the items) as the other half of each pass. It takes a
// few linear passes whatever the order the items come in, where a comparison sort costs a
// mispredicted branch per comparison on a book visited in no particular order.
void radix_sort(Item* items, Item* buffer, std::size_t count) {
    constexpr std::size_t kShortSort = 48;
    if (count <= kShortSort) {
        insertion_sort(items, count);
        return;
    }
    std::uint64_t lowest = items[0].order;
    std::uint64_t highest = items[0].order;
    bool sorted = true;
    for (std::size_t i = 1; i < count; ++i) {
        sorted &= items[i - 1].order <= items[i].order;
        lowest = std::min(lowest, items[i].order);
        highest = std::max(highest, items[i].order);
    }
    if (sorted) {
        return;
    }
    // Digits of at most 11 bits, fewer when that saves no pass: 17 bits (a book 10 units of
    // price deep in key steps of 1/10000) take two passes of 9 bits.
    constexpr int kMaxDigitBits = 11;
    const int bits = std::bit_width(highest - lowest);
    const int passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
    const int digit_bits = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    const std::uint64_t digit_mask = buckets - 1;
    std::uint32_t next[std::size_t{1} << kMaxDigitBits];

    Item* from = items;
    Item* to = buffer;
    for (int pass = 0; pass < passes; ++pass) {
        const int shift = pass * digit_bits;
        std::fill_n(next, buckets, 0u);
        for (std::size_t i = 0; i < count; ++i) {
            ++next[((from[i].order - lowest) >> shift) & digit_mask];
        }
        if (next[((from[0].order - lowest) >> shift) & digit_mask] == count) {
            continue;  // one digit value throughout: this pass would move nothing
        }
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t here = next[b];
            next[b] = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < count; ++i) {
            to[next[((from[i].order - lowest) >> shift) & digit_mask]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != items) {
        std::copy_n(from, count, items);
    }
}

// A copy of an exchange text. Nearly every one fits the string's own buffer; a copy of constant
// length there is a few moves, where the general copy calls the library's memcpy.
template <std::size_t N>
std::string copy_of_length(const char* text) {
    return std::string(text, text + N);
}

std::string copy_text(const std::string& text) {
    const char* data = text.data();
    switch (text.size()) {
        case 0:
            return std::string();
        case 1:
            return copy_of_length<1>(data);
        case 2:
            return copy_of_length<2>(data);
        case 3:
            return copy_of_length<3>(data);
        case 4:
            return copy_of_length<4>(data);
        case 5:
            return copy_of_length<5>(data);
        case 6:
            return copy_of_length<6>(data);
        case 7:
            return copy_of_length<7>(data);
        case 8:
            return copy_of_length<8>(data);
        case 9:
            return copy_of_length<9>(data);
        case 10:
            return copy_of_length<10>(data);
        case 11:
            return copy_of_length<11>(data);
        case 12:
            return copy_of_length<12>(data);
        case 13:
            return copy_of_length<13>(data);
        case 14:
            return copy_of_length<14>(data);
        case 15:
            return copy_of_length<15>(data);
        default:
            return text;
    }
}

}  // namespace

// Builds a list from items in which each level's rows form one run in visit order, the runs
// given in list order. Each level's sources are ordered by size, larger first, equal sizes in
// visit order; they are built once, in their final places.
struct PriceLevelsBuilder {
    static PriceLevels build(Item* items, Item* buffer, std::span<const Run> runs,
                             std::size_t source_count) {
        PriceLevels out;
        if (runs.empty()) {
            return out;
        }
        const std::size_t level_bytes = runs.size() * sizeof(PriceLevel);
        static_assert(sizeof(PriceLevel) % alignof(LevelSource) == 0);
        out.block_ = ::operator new(level_bytes + source_count * sizeof(LevelSource));
        out.levels_ = static_cast<PriceLevel*>(out.block_);
        out.sources_ =
            reinterpret_cast<LevelSource*>(static_cast<std::byte*>(out.block_) + level_bytes);
        const std::uint64_t larger_first = order_mask(true);
        for (const Run& run : runs) {
            Item* const rows = items + run.begin;
            // The level's price is its first visited row's, taken before the rows are reordered.
            const double price = rows[0].entry->price;
            std::uint64_t size = static_cast<std::uint64_t>(rows[0].entry->size);
            if (run.count > 1) {  // most levels hold a single row
                rows[0].order = size ^ larger_first;
                for (std::uint32_t i = 1; i < run.count; ++i) {
                    const auto row_size = static_cast<std::uint64_t>(rows[i].entry->size);
                    size += row_size;
                    rows[i].order = row_size ^ larger_first;
                }
                radix_sort(rows, buffer, run.count);
            }
            LevelSource* const sources = out.sources_ + out.source_count_;
            for (std::uint32_t i = 0; i < run.count; ++i) {
                const BookEntry& entry = *rows[i].entry;
                ::new (static_cast<void*>(sources + i))
                    LevelSource{copy_text(entry.exchange), entry.size};
                ++out.source_count_;
            }
            ::new (static_cast<void*>(out.levels_ + out.level_count_))
                PriceLevel{price, static_cast<std::int64_t>(size), {sources, run.count}};
            ++out.level_count_;
        }
        return out;
    }
};

PriceLevels collect_price_levels(LevelMap&& map) {
    // Each level's rows in visit order, the levels in the map's order: a counting sort by level.
    const std::size_t count = map.rows.size();
    std::vector<Run> runs(map.levels.size());
    std::uint32_t begin = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i] = Run{begin, map.levels[i].row_count};
        begin += map.levels[i].row_count;
    }
    std::vector<std::uint32_t> next(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        next[i] = runs[i].begin;
    }
    std::vector<Item> items(count);
    for (const LevelMap::Row& row : map.rows) {
        items[next[row.level]++] = Item{0, row.entry};
    }
    std::vector<Item> buffer(count);
    PriceLevels levels = PriceLevelsBuilder::build(items.data(), buffer.data(), runs, count);
    map = LevelMap{};
    return levels;
}

PriceLevels aggregate_levels(const BookRows& rows, std::size_t depth, bool descending) {
    if (depth == 0 || rows.empty()) {
        return {};
    }
    // The scratch lives on the stack as far as it fits (a book of about 1600 rows): only the
    // returned list comes from the heap, so a frame does not grow and shrink the heap (and
    // fault in fresh pages) on every call.
    const std::size_t count = rows.size();
    alignas(std::max_align_t) std::byte stack[64 * 1024];
    std::pmr::monotonic_buffer_resource scratch(stack, sizeof stack);
    auto* items = static_cast<Item*>(scratch.allocate(count * sizeof(Item), alignof(Item)));
    auto* buffer = static_cast<Item*>(scratch.allocate(count * sizeof(Item), alignof(Item)));

    // Ordered by key (a monotone function of the price), equal keys in visit order: each level's
    // rows form one run, the runs in display order. Two levels never share a key, so this is the
    // stable price order the levels need.
    const std::uint64_t mask = order_mask(descending);
    std::size_t at = 0;
    for (const auto& [position, entry] : rows) {
        items[at].order = static_cast<std::uint64_t>(price_level_key(entry.price)) ^ mask;
        items[at].entry = &entry;
        ++at;
    }
    radix_sort(items, buffer, count);

    // The best `depth` runs. Only the key-0 level can carry a price that is not a number (its
    // first visited row's); such a level goes after every other level on both sides.
    const std::size_t most = std::min(depth, count);
    auto* runs = static_cast<Run*>(scratch.allocate(most * sizeof(Run), alignof(Run)));
    std::size_t kept = 0;
    std::size_t source_count = 0;
    std::optional<Run> not_a_number;
    const std::uint64_t zero_order = mask;  // the order of key 0
    for (std::size_t begin = 0; begin < count && kept < most;) {
        const std::uint64_t order = items[begin].order;
        std::size_t end = begin + 1;
        while (end < count && items[end].order == order) {
            ++end;
        }
        const Run run{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
        if (order == zero_order && std::isnan(items[begin].entry->price)) {
            not_a_number = run;
        } else {
            runs[kept++] = run;
            source_count += run.count;
        }
        begin = end;
    }
    if (not_a_number && kept < most) {
        runs[kept++] = *not_a_number;
        source_count += not_a_number->count;
    }
    return PriceLevelsBuilder::build(items, buffer, {runs, kept}, source_count);
}

}  // namespace tessary
