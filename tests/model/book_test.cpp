/*
 * Order book tests: how depth updates change each side's rows keyed by position, and how best
 * prices and spread skip NaN rows. They also cover how display levels group rows by a rounded
 * integer price key. apply_update writes into the bids or asks map, and the best prices and
 * aggregate_levels read those maps back. aggregate_levels groups rows by price_level_key and sums
 * sizes with wraparound. It lists each level's sources largest first in stable order, orders
 * levels by side with NaN last, and then cuts to the depth. reference_levels does the same steps
 * literally and is compared with aggregate_levels on random and large books. group_price_levels
 * and collect_price_levels are also checked on their own.
 */
#include "model/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tessary {
namespace {

// Special values used as prices and sizes, and kMax/kMin as the expected saturation and wrap
// results.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The arguments are reordered into DepthUpdate's aggregate order: exchange, price, size, position,
// side, operation.
DepthUpdate make_update(BookSide side, DepthOperation operation, std::int32_t position,
                        double price, std::int64_t size, std::string exchange = "") {
    return DepthUpdate{std::move(exchange), price, size, position, side, operation};
}

// bid and ask default to Insert with no exchange, so most cases name only position, price and
// size.
DepthUpdate bid(std::int32_t position, double price, std::int64_t size,
                DepthOperation operation = DepthOperation::Insert, std::string exchange = "") {
    return make_update(BookSide::Bid, operation, position, price, size, std::move(exchange));
}

DepthUpdate ask(std::int32_t position, double price, std::int64_t size,
                DepthOperation operation = DepthOperation::Insert, std::string exchange = "") {
    return make_update(BookSide::Ask, operation, position, price, size, std::move(exchange));
}

// Rows of a side as position -> (exchange, price, size), for whole-side comparisons.
struct Row {
    std::string exchange;
    double price;
    std::int64_t size;
    bool operator==(const Row&) const = default;
};
// Keeps only exchange, price and size of each entry, in a std::map keyed by position, so a whole
// side compares with one ==.
std::map<std::int32_t, Row> rows_of(const BookRows& rows) {
    std::map<std::int32_t, Row> out;
    for (const auto& [position, entry] : rows) {
        out[position] = Row{entry.exchange, entry.price, entry.size};
    }
    return out;
}

// A new book holds only its symbol; with no rows on either side, the best prices and spread are
// nullopt.
TEST(OrderBook, NewBookIsEmpty) {
    const OrderBook book("AAPL");
    EXPECT_EQ(book.symbol, "AAPL");
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 0u);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    EXPECT_EQ(book.spread(), std::nullopt);
}

// One apply scenario: updates applied in order, then the exact rows expected on each side; the
// name labels the test instance.
struct ApplyCase {
    const char* name;
    std::vector<DepthUpdate> updates;
    std::map<std::int32_t, Row> bids;
    std::map<std::int32_t, Row> asks;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ApplyUpdate : public ::testing::TestWithParam<ApplyCase> {};

// Each case starts from an empty book, so the expected maps hold every row that should exist, and
// extra rows fail too.
TEST_P(ApplyUpdate, LeavesExactlyTheExpectedRows) {
    const ApplyCase& c = GetParam();
    OrderBook book("SYM");
    for (const DepthUpdate& update : c.updates) {
        book.apply_update(update);
    }
    EXPECT_EQ(rows_of(book.bids), c.bids);
    EXPECT_EQ(rows_of(book.asks), c.asks);
    // Every update counts, also deletes that find nothing.
    EXPECT_EQ(book.update_count, c.updates.size());
}

using Op = DepthOperation;
// The cases pin the rules. Insert at an occupied position replaces only that row, and Update at an
// empty position creates one. Size 0 on Insert or Update removes the row, and Delete removes
// whatever price and size it names. Deleting an absent position changes nothing, and bids and asks
// at the same position are separate rows. Inserting never shifts other positions, since a position
// is a key and not an index. Negative positions and sizes are stored as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyUpdate,
    ::testing::Values(
        ApplyCase{"InsertOverExistingReplacesOnlyThatRow",
                  {bid(0, 10.0, 100, Op::Insert, "A"), bid(1, 9.9, 200, Op::Insert, "B"),
                   bid(0, 10.1, 50, Op::Insert, "C")},
                  {{0, {"C", 10.1, 50}}, {1, {"B", 9.9, 200}}},
                  {}},
        ApplyCase{"UpdateAtEmptyPositionCreatesRow",
                  {ask(7, 10.2, 300, Op::Update, "Q")},
                  {},
                  {{7, {"Q", 10.2, 300}}}},
        ApplyCase{"SizeZeroRemovesRowForInsertAndUpdate",
                  {bid(0, 10.0, 100), bid(1, 9.9, 100), bid(0, 10.0, 0, Op::Insert),
                   bid(1, 9.9, 0, Op::Update), bid(2, 9.8, 5)},
                  {{2, {"", 9.8, 5}}},
                  {}},
        ApplyCase{
            "DeleteRemovesWhateverPriceAndSize",
            {ask(3, 10.5, 100, Op::Insert, "X"), ask(3, 99.0, 7, Op::Delete, "Y"), ask(4, 10.6, 1)},
            {},
            {{4, {"", 10.6, 1}}}},
        ApplyCase{"DeleteOfAbsentPositionChangesNothing",
                  {bid(0, 10.0, 100), bid(5, 10.0, 100, Op::Delete), ask(0, 10.0, 1, Op::Delete)},
                  {{0, {"", 10.0, 100}}},
                  {}},
        ApplyCase{"SamePositionOnBothSidesIsTwoRows",
                  {bid(0, 10.0, 100, Op::Insert, "B"), ask(0, 10.1, 200, Op::Insert, "A"),
                   bid(0, 0, 0, Op::Delete)},
                  {},
                  {{0, {"A", 10.1, 200}}}},
        ApplyCase{"InsertDoesNotShiftOtherPositions",
                  {bid(0, 10.0, 1), bid(1, 9.9, 2), bid(2, 9.8, 3), bid(1, 9.95, 4, Op::Insert),
                   bid(0, 0, 0, Op::Delete)},
                  {{1, {"", 9.95, 4}}, {2, {"", 9.8, 3}}},
                  {}},
        ApplyCase{"NegativeSizeIsStored", {ask(-1, 10.0, -25)}, {}, {{-1, {"", 10.0, -25}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bid and ask prices to load, with the expected best prices and spread; nullopt means none.
struct BestCase {
    const char* name;
    std::vector<double> bids;
    std::vector<double> asks;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::optional<double> spread;
};

void PrintTo(const BestCase& c, std::ostream* os) {
    *os << c.name;
}

class BestPrices : public ::testing::TestWithParam<BestCase> {};

// Positions keep counting from the bids into the asks, so each row gets its own position and none
// replaces another.
TEST_P(BestPrices, BestBidAskAndSpread) {
    const BestCase& c = GetParam();
    OrderBook book("SYM");
    std::int32_t position = 0;
    for (double price : c.bids) {
        book.apply_update(bid(position++, price, 100));
    }
    for (double price : c.asks) {
        book.apply_update(ask(position++, price, 100));
    }
    EXPECT_EQ(book.best_bid(), c.best_bid);
    EXPECT_EQ(book.best_ask(), c.best_ask);
    // Presence is checked first; the value is then compared within a few ulps rather than exactly.
    ASSERT_EQ(book.spread().has_value(), c.spread.has_value());
    if (c.spread) {
        EXPECT_DOUBLE_EQ(*book.spread(), *c.spread);
    }
}

// Best bid is the highest price and best ask the lowest. Spread is best ask minus best bid,
// negative when crossed and zero when locked. It is nullopt when either side has no best.
// Infinities count as prices: -inf loses to -5.0 as best bid and +inf loses to -1.0 as best ask,
// leaving a spread of 4.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BestPrices,
    ::testing::Values(
        BestCase{"TwoSided", {10.00, 10.05}, {10.10, 10.20}, 10.05, 10.10, 10.10 - 10.05},
        BestCase{"BidsOnly", {10.00, 9.00}, {}, 10.00, std::nullopt, std::nullopt},
        BestCase{"AsksOnly", {}, {10.3, 10.1}, std::nullopt, 10.1, std::nullopt},
        BestCase{"CrossedIsNegative", {10.30, 10.0}, {10.20, 10.40}, 10.30, 10.20, 10.20 - 10.30},
        BestCase{"LockedIsZero", {10.20}, {10.20}, 10.20, 10.20, 0.0},
        BestCase{"NegativeAndInfinitePrices", {-5.0, -kInf}, {kInf, -1.0}, -5.0, -1.0, 4.0},
        // A price that is not a number never becomes best, wherever the map puts it.
        BestCase{"NaNIgnoredOnBothSides",
                 {kNaN, 10.00, kNaN, 10.05, kNaN},
                 {kNaN, 10.20, kNaN, 10.10, kNaN},
                 10.05,
                 10.10,
                 10.10 - 10.05},
        BestCase{
            "OnlyNaNRowsGiveNone", {kNaN, kNaN}, {kNaN}, std::nullopt, std::nullopt, std::nullopt},
        BestCase{"NaNSideMakesSpreadNone", {10.0}, {kNaN}, 10.0, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN-priced rows still hold positions. Both count in the map, an Update replaces one, a Delete
// removes the other, and the remaining 10.0 becomes best.
TEST(OrderBook, NaNRowsCanBeReplacedAndDeleted) {
    OrderBook book("SYM");
    book.apply_update(bid(0, kNaN, 100));
    book.apply_update(bid(1, kNaN, 100));
    EXPECT_EQ(book.bids.size(), 2u);
    book.apply_update(bid(0, 10.0, 100, DepthOperation::Update));
    book.apply_update(bid(1, 0, 0, DepthOperation::Delete));
    EXPECT_EQ(rows_of(book.bids), (std::map<std::int32_t, Row>{{0, {"", 10.0, 100}}}));
    EXPECT_EQ(book.best_bid(), 10.0);
}

// ---------------------------------------------------------------------------------------------
// Display levels.

TEST(PriceLevelKey, RoundingSaturationAndNaN) {
    // The key is the price in ten-thousandths, rounded half away from zero and clamped to the
    // int64 ends. NaN of either sign gives 0, and -0.0 gives 0. 10.00001 gives 100000.1 and
    // 9.99996 gives 99999.6, so both round to 100000 and land on one level.
    struct Case {
        double price;
        std::int64_t key;
    };
    const Case cases[] = {
        {10.01, 100100},
        {10.00001, 100000},
        {9.99996, 100000},
        {10.00005, 100001},  // the product is exactly 100000.5: away from zero, not to even
        {0.00025, 3},        // 2.5 exactly: away from zero, not to even
        {-0.00025, -3},      // -2.5 exactly: away from zero, not towards +inf
        {-10.00005, -100001},
        {0.0, 0},
        {-0.0, 0},
        {1e300, kMax},
        {kInf, kMax},
        {922337203685477.5807, kMax},  // just past the largest
        {-1e300, kMin},
        {-kInf, kMin},
        {-922337203685477.5808, kMin},  // just past the smallest
        {kNaN, 0},
        {-kNaN, 0},
        {0.00004999999999999999, 0},  // just below a half stays down
        {-0.00004999999999999999, 0},
        {450359962737.0496, 4503599627370496},  // 2^52: already a whole number
        {-450359962737.0497, -4503599627370497},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(price_level_key(c.price), c.key) << "price " << c.price;
    }
}

// Positions run 0, 1, 2… in list order, so the first row given is visited first.
BookRows make_rows(const std::vector<Row>& rows) {
    BookRows out;
    std::int32_t position = 0;
    for (const Row& row : rows) {
        out[position++] = BookEntry{row.exchange, row.price, row.size};
    }
    return out;
}

std::vector<double> prices_of(std::span<const PriceLevel> levels) {
    std::vector<double> out;
    for (const PriceLevel& level : levels) {
        out.push_back(level.price);
    }
    return out;
}

// A depth of 0 yields nothing on either side, as does a side with no rows.
TEST(AggregateLevels, EmptySideOrZeroDepthGivesNothing) {
    const BookRows rows = make_rows({{"X", 10.0, 100}, {"Y", 10.1, 100}});
    EXPECT_TRUE(aggregate_levels(BookRows{}, 10, true).empty());
    EXPECT_TRUE(aggregate_levels(rows, 0, true).empty());
    EXPECT_TRUE(aggregate_levels(rows, 0, false).empty());
}

// Bids (descending) come highest first and asks lowest first. The two 10.01 rows merge into one
// level of 100 + 300 = 400, with sources listed largest first: Y 300 before X 100.
TEST(AggregateLevels, GroupsEqualPricesAndOrdersBySide) {
    const BookRows rows = make_rows({{"X", 10.01, 100}, {"Y", 10.01, 300}, {"Z", 10.02, 50}});

    const auto bids = aggregate_levels(rows, 5, true);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].price, 10.02);
    EXPECT_EQ(bids[0].size, 50);
    ASSERT_EQ(bids[0].sources.size(), 1u);
    EXPECT_EQ(bids[0].sources[0].exchange, "Z");
    EXPECT_EQ(bids[1].price, 10.01);
    EXPECT_EQ(bids[1].size, 400);
    ASSERT_EQ(bids[1].sources.size(), 2u);
    EXPECT_EQ(bids[1].sources[0].exchange, "Y");
    EXPECT_EQ(bids[1].sources[0].size, 300);
    EXPECT_EQ(bids[1].sources[1].exchange, "X");
    EXPECT_EQ(bids[1].sources[1].size, 100);

    const auto asks = aggregate_levels(rows, 5, false);
    EXPECT_EQ(prices_of(asks), (std::vector<double>{10.01, 10.02}));
    EXPECT_EQ(asks[0].size, 400);
}

TEST(AggregateLevels, CutKeepsTheBestPricesWhateverThePositions) {
    // Positions run against the price order, so a cut before the ordering would keep the worst.
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i) {
        rows.push_back({"", 10.11 - 0.01 * i, 1});
    }
    const BookRows book = make_rows(rows);

    const auto asks = aggregate_levels(book, 10, false);
    ASSERT_EQ(asks.size(), 10u);
    for (std::size_t i = 0; i < asks.size(); ++i) {
        EXPECT_NEAR(asks[i].price, 10.00 + 0.01 * static_cast<double>(i), 1e-9);
    }
    const auto bids = aggregate_levels(book, 10, true);
    ASSERT_EQ(bids.size(), 10u);
    EXPECT_NEAR(bids.front().price, 10.11, 1e-9);
    EXPECT_NEAR(bids.back().price, 10.02, 1e-9);
    EXPECT_EQ(aggregate_levels(book, 100, false).size(), 12u);
}

// Level sizes add with two's-complement wraparound: kMax + 2 gives kMin + 1, and kMin + (-1) gives
// kMax. Sources are ordered by size descending, so negatives come last.
TEST(AggregateLevels, SizesByKeyNegativeAndWrapping) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::int64_t size;
        std::vector<std::int64_t> source_sizes;
    };
    const Case cases[] = {
        {"NearPricesShareKey", {{"", 10.00001, 7}, {"", 9.99996, 5}}, 12, {7, 5}},
        {"NegativeSize", {{"", 10.0, -50}, {"", 10.0, 200}}, 150, {200, -50}},
        {"CancelsToZero", {{"", 10.0, -50}, {"", 10.0, 50}}, 0, {50, -50}},
        {"WrapsOnOverflow", {{"", 10.0, kMax}, {"", 10.0, 2}}, kMin + 1, {kMax, 2}},
        {"WrapsOnUnderflow", {{"", 10.0, kMin}, {"", 10.0, -1}}, kMax, {-1, kMin}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto levels = aggregate_levels(make_rows(c.rows), 5, true);
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_EQ(levels[0].size, c.size);
        std::vector<std::int64_t> sizes;
        for (const LevelSource& source : levels[0].sources) {
            sizes.push_back(source.size);
        }
        EXPECT_EQ(sizes, c.source_sizes);
    }
}

// The 40 rows alternate between two prices that share key 100000, so they form one level. Its
// price is the first visited row's (10.00001 at position 0) and its size is 40 × 100 = 4000. With
// every size equal, the sources must keep map visit order, which shows the source ordering is
// stable.
TEST(AggregateLevels, LevelKeepsFirstVisitedPriceAndEqualSizesKeepVisitOrder) {
    BookRows rows;
    for (std::int32_t position = 0; position < 40; ++position) {
        rows[position] =
            BookEntry{"E" + std::to_string(position), position % 2 == 0 ? 10.00001 : 9.99996, 100};
    }
    std::vector<std::string> visited;
    for (const auto& [position, entry] : rows) {
        visited.push_back(entry.exchange);
    }
    const auto levels = aggregate_levels(rows, 5, false);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].price, rows.begin()->second.price);
    EXPECT_EQ(levels[0].size, 4000);
    std::vector<std::string> sources;
    for (const LevelSource& source : levels[0].sources) {
        sources.push_back(source.exchange);
    }
    EXPECT_EQ(sources, visited);
}

TEST(AggregateLevels, NaNLevelSortsLastOnBothSides) {
    // NaN keys to 0 and so groups with prices near zero; whichever row is visited first gives the
    // level its price. Put NaN alone first to get a NaN-priced level.
    const BookRows rows =
        make_rows({{"N", kNaN, 1}, {"A", 10.0, 2}, {"B", 9.0, 3}, {"C", 11.0, 4}, {"D", -1.0, 5}});
    // The NaN level is last whether levels run descending or ascending, and a cut to the four
    // numbered levels drops the NaN level.
    for (bool descending : {true, false}) {
        SCOPED_TRACE(descending ? "bids" : "asks");
        const auto levels = aggregate_levels(rows, 10, descending);
        ASSERT_EQ(levels.size(), 5u);
        EXPECT_TRUE(std::isnan(levels.back().price));
        EXPECT_EQ(levels.back().size, 1);
        const std::vector<double> numbers = prices_of({levels.begin(), levels.end() - 1});
        EXPECT_EQ(numbers, descending ? std::vector<double>({11.0, 10.0, 9.0, -1.0})
                                      : std::vector<double>({-1.0, 9.0, 10.0, 11.0}));
        // A cut never lets the NaN level displace a price.
        const auto cut = aggregate_levels(rows, 4, descending);
        EXPECT_EQ(prices_of(cut), numbers);
    }
}

// 0.00001 keys to round(0.1) = 0, the same as 0.0 and NaN, so all three rows make one level of 10
// + 20 + 30 = 60.
TEST(AggregateLevels, NaNAndZeroShareTheZeroLevel) {
    const BookRows rows = make_rows({{"Z", 0.0, 10}, {"N", kNaN, 20}, {"S", 0.00001, 30}});
    const auto levels = aggregate_levels(rows, 5, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].size, 60);
    EXPECT_EQ(levels[0].sources.size(), 3u);
}

// 1e300 and +inf both clamp to kMax and form one level of size 1 + 2 = 3, priced by the first
// visited row. -1e300 clamps to kMin on its own and sorts first among asks.
TEST(AggregateLevels, SaturatedPricesFormOneLevel) {
    const BookRows rows = make_rows({{"", 1e300, 1}, {"", kInf, 2}, {"", -1e300, 3}, {"", 5.0, 4}});
    const auto levels = aggregate_levels(rows, 5, false);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_LT(levels[0].price, -1e299);
    EXPECT_EQ(levels[1].price, 5.0);
    EXPECT_GT(levels[2].price, 1e299);
    EXPECT_EQ(levels[2].size, 3);
}

// A level as the steps build it literally, with a list of its own.
struct ReferenceLevel {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<LevelSource> sources;
};

// The steps done literally: group into a map in visit order, collect, stable sort, cut.
std::vector<ReferenceLevel> reference_levels(const BookRows& rows, std::size_t depth,
                                             bool descending) {
    // keys runs in step with levels; a linear find keeps the levels in first-visited order,
    // standing in for the map.
    std::vector<std::int64_t> keys;
    std::vector<ReferenceLevel> levels;
    for (const auto& [position, entry] : rows) {
        const std::int64_t key = price_level_key(entry.price);
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) {
            keys.push_back(key);
            levels.push_back(ReferenceLevel{entry.price, 0, {}});
            it = keys.end() - 1;
        }
        ReferenceLevel& level = levels[static_cast<std::size_t>(it - keys.begin())];
        // Adding as uint64 and casting back gives the wraparound sum without signed overflow.
        level.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(level.size) +
                                               static_cast<std::uint64_t>(entry.size));
        level.sources.push_back(LevelSource{entry.exchange, entry.size});
    }
    // Stable, so sources of equal size stay in visit order.
    for (ReferenceLevel& level : levels) {
        std::stable_sort(level.sources.begin(), level.sources.end(),
                         [](const auto& a, const auto& b) { return a.size > b.size; });
    }
    // NaN is never before anything and every number is before NaN, so NaN levels go last and keep
    // their relative order.
    std::stable_sort(levels.begin(), levels.end(), [&](const auto& a, const auto& b) {
        if (std::isnan(a.price)) return false;
        if (std::isnan(b.price)) return true;
        return descending ? a.price > b.price : a.price < b.price;
    });
    // The cut comes after the ordering, so it always drops the worst levels.
    if (levels.size() > depth) {
        levels.resize(depth);
    }
    return levels;
}

// NaN prices match by isnan, since NaN never equals itself. Sizes and every source are compared in
// order.
void expect_same_levels(const PriceLevels& got, const std::vector<ReferenceLevel>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        if (std::isnan(want[i].price)) {
            EXPECT_TRUE(std::isnan(got[i].price));
        } else {
            EXPECT_EQ(got[i].price, want[i].price);
        }
        EXPECT_EQ(got[i].size, want[i].size);
        ASSERT_EQ(got[i].sources.size(), want[i].sources.size());
        for (std::size_t j = 0; j < got[i].sources.size(); ++j) {
            EXPECT_EQ(got[i].sources[j].exchange, want[i].sources[j].exchange);
            EXPECT_EQ(got[i].sources[j].size, want[i].sources[j].size);
        }
    }
}

// The fixed seed makes the 300 rounds repeatable. Each book has up to 199 rows at positions -50 to
// 349, so later rows often overwrite earlier ones. The draws add NaN, infinite and near-zero
// prices.
TEST(AggregateLevels, MatchesTheLiteralStepsOnRandomBooks) {
    std::mt19937_64 random(12345);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int row_count = static_cast<int>(random() % 200);
        const int tick_range = 1 + static_cast<int>(random() % 60);  // small ranges force sharing
        BookRows rows;
        for (int i = 0; i < row_count; ++i) {
            const std::int32_t position = static_cast<std::int32_t>(random() % 400) - 50;
            double price = 10.0 + 0.01 * static_cast<double>(random() % tick_range);
            switch (random() % 16) {
                case 0:
                    price = kNaN;
                    break;
                case 1:
                    price += 0.00004;
                    break;  // same key as its neighbour
                case 2:
                    price = 0.00001;
                    break;  // shares the NaN level
                case 3:
                    price = kInf;
                    break;
                default:
                    break;
            }
            // Sizes are drawn from -100, 0, 100, 200 or 300, with about one in twenty near kMax so
            // level sums wrap.
            std::int64_t size = static_cast<std::int64_t>(random() % 5) * 100 - 100;
            if (random() % 20 == 0) {
                size = kMax - static_cast<std::int64_t>(random() % 3);
            }
            rows[position] = BookEntry{"X" + std::to_string(i % 7), price, size};
        }
        // Depth 0 to 69 falls both below and above the number of levels, exercising the cut and
        // no-cut paths.
        const std::size_t depth = random() % 70;
        for (bool descending : {true, false}) {
            expect_same_levels(aggregate_levels(rows, depth, descending),
                               reference_levels(rows, depth, descending));
        }
    }
}

// Books past the short-list sorts: the rows' keys and the sources' sizes are ordered by radix
// passes over the bits in which they differ, so ranges spanning the sign, the saturated ends and
// long runs of equal values are where an ordering slip would show. The largest book needs more
// scratch than the stack gives.
TEST(AggregateLevels, MatchesTheLiteralStepsOnLargeBooks) {
    enum class Prices { OneLevel, FollowPositions, WideRange, Ticks };
    enum class Sizes { Equal, TwoValues, FullRange };
    struct Case {
        const char* name;
        int rows;
        Prices prices;
        Sizes sizes;
    };
    const Case cases[] = {
        {"OneLevelEqualSizes", 120, Prices::OneLevel, Sizes::Equal},
        {"OneLevelTwoSizes", 300, Prices::OneLevel, Sizes::TwoValues},
        {"OneLevelFullSizeRange", 300, Prices::OneLevel, Sizes::FullRange},
        {"PricesFollowPositions", 200, Prices::FollowPositions, Sizes::TwoValues},
        {"WideRangeAcrossTheSign", 600, Prices::WideRange, Sizes::FullRange},
        {"MoreRowsThanTheStackHolds", 3000, Prices::Ticks, Sizes::TwoValues},
    };
    // Prices spanning both infinities, the clamped ends, the sign, zero and NaN.
    const double wide[] = {-kInf, -1e300, -5.0, -0.00001, 0.0, kNaN, 0.00001, 1e300, kInf};
    std::mt19937_64 random(777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BookRows rows;
        for (int i = 0; i < c.rows; ++i) {
            double price = 10.0;
            switch (c.prices) {
                case Prices::OneLevel:
                    price = i % 2 == 0 ? 10.00001 : 9.99996;
                    break;
                case Prices::FollowPositions:
                    price = 10.0 + 0.01 * static_cast<double>(i - i % 3);
                    break;
                case Prices::WideRange:
                    price = random() % 2 == 0 ? wide[random() % std::size(wide)]
                                              : 0.01 * static_cast<double>(random() % 400) - 2.0;
                    break;
                case Prices::Ticks:
                    price = 50.0 + 0.01 * static_cast<double>(random() % 2000);
                    break;
            }
            std::int64_t size = 100;
            switch (c.sizes) {
                case Sizes::Equal:
                    break;
                case Sizes::TwoValues:
                    size = random() % 2 == 0 ? 100 : 200;
                    break;
                case Sizes::FullRange:
                    // The raw 64-bit draw becomes a signed size across the full range; a drawn 0
                    // becomes kMin.
                    size = static_cast<std::int64_t>(random());
                    size = size == 0 ? kMin : size;
                    break;
            }
            // Texts of every length up to 20, each naming its row, so an order slip shows.
            rows[i] =
                BookEntry{std::string(static_cast<std::size_t>(i % 17), '-') + std::to_string(i),
                          price, size};
        }
        // Depths of 1, 15 and the full row count.
        for (const std::size_t depth : {std::size_t{1}, std::size_t{15}, rows.size()}) {
            for (bool descending : {true, false}) {
                SCOPED_TRACE(std::to_string(depth) + (descending ? " bids" : " asks"));
                expect_same_levels(aggregate_levels(rows, depth, descending),
                                   reference_levels(rows, depth, descending));
            }
        }
    }
}

// The list holds copies: it stays right after it was moved and after the book's rows changed
// or went, as the frame drawing's lists must once the book lock is released.
TEST(AggregateLevels, ListOwnsItsSourcesAcrossMovesAndBookChanges) {
    // The rows live on the heap so reset can destroy them while the levels are still in use.
    auto rows = std::make_unique<BookRows>(make_rows({{"LONG-EXCHANGE-NAME-1", 10.0, 100},
                                                      {"LONG-EXCHANGE-NAME-2", 10.0, 300},
                                                      {"C", 10.5, 50}}));
    PriceLevels levels = aggregate_levels(*rows, 5, true);
    // After the move, a rename of a row and the destruction of the whole map, the moved list must
    // still show the original names, ordered 300 before 100.
    PriceLevels moved = std::move(levels);
    (*rows)[0].exchange = "changed";
    rows.reset();
    ASSERT_EQ(moved.size(), 2u);
    ASSERT_EQ(moved[1].sources.size(), 2u);
    EXPECT_EQ(moved[1].sources[0].exchange, "LONG-EXCHANGE-NAME-2");
    EXPECT_EQ(moved[1].sources[1].exchange, "LONG-EXCHANGE-NAME-1");
    EXPECT_EQ(moved[0].sources[0].exchange, "C");
}

// The two 10.0 rows of size 3 and the two 11.0 rows of size 5 test source order among equal sizes.
TEST(CollectPriceLevels, KeepsMapOrderAndOrdersSources) {
    const BookRows rows =
        make_rows({{"A", 10.0, 1}, {"B", 11.0, 5}, {"C", 10.0, 3}, {"D", 11.0, 5}, {"E", 10.0, 3}});
    LevelMap map = group_price_levels(rows);
    std::vector<double> map_prices;
    for (const LevelMap::Level& level : map.levels) {
        map_prices.push_back(level.price);
    }
    // collect_price_levels must keep the LevelMap's level order exactly as grouped, without a side
    // ordering, while ordering each level's sources by size, largest first.
    const auto levels = collect_price_levels(std::move(map));
    EXPECT_EQ(prices_of(levels), map_prices);
    for (const PriceLevel& level : levels) {
        EXPECT_TRUE(std::is_sorted(level.sources.begin(), level.sources.end(),
                                   [](const auto& a, const auto& b) { return a.size > b.size; }));
    }
}

}  // namespace
}  // namespace tessary
