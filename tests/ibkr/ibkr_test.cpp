// The direct feed's conversions: depth rows, trades, the RT Volume text and the volume pairs,
// the retry texts and the stock contract.
#include "ibkr/ibkr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tws/codec.hpp"

namespace tessary {
namespace {

// kNan feeds the size and trade cases to show a NaN size becomes 0; kInf is both an input and the
// expected parse of VWAP text too large for a double.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// kMax and kMin are where sizes outside the int64 range are expected to land.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// size_from_ibkr truncates toward zero (150.9 gives 150, -2.7 gives -2, -0.5 gives 0) and clamps
// to the int64 ends. 9223372036854775808.0 is 2^63, one past kMax, so it must clamp.
// 9223372036854774784.0 is 2^63 - 1024, the largest double below 2^63, and must convert exactly.
TEST(IbkrConversion, SizesTruncateAndSaturate) {
    const struct {
        double size;
        std::int64_t whole;
    } cases[] = {
        {200.0, 200},
        {150.9, 150},
        {0.4, 0},
        {-0.5, 0},
        {-2.7, -2},
        {kNan, 0},
        {1e19, kMax},
        {-1e19, kMin},
        {kInf, kMax},
        {-kInf, kMin},
        {9223372036854775808.0, kMax},
        {-9223372036854775808.0, kMin},
        {9223372036854774784.0, 9223372036854774784},
    };
    for (const auto& c : cases) {
        // Streaming the input names the failing row, which the loop would otherwise hide.
        EXPECT_EQ(size_from_ibkr(c.size), c.whole) << c.size;
    }
}

// The L2 row's fields go in as position, exchange, operation, side, price, size and a flag. So
// operation 0 and side 1 here must come out as an Insert on the bid side.
TEST(IbkrConversion, DepthRowsBecomeUpdates) {
    tws::DepthRowL2 row{3, "NSDQ", 0, 1, 12.34, 200.0, true};
    const DepthUpdate update = depth_update_from_ibkr(row);
    EXPECT_EQ(update.exchange, "NSDQ");
    EXPECT_EQ(update.side, BookSide::Bid);
    EXPECT_EQ(update.operation, DepthOperation::Insert);
    EXPECT_EQ(update.position, 3);
    EXPECT_EQ(update.price, 12.34);
    EXPECT_EQ(update.size, 200);

    // The table pins the mapping. Side 1 is Bid and every other side value tried (0, 2, -1) is
    // Ask. Operation 0 is Insert and 2 is Delete, while 1, 3 and -1 all become Update.
    const struct {
        std::int32_t side;
        std::int32_t operation;
        BookSide book_side;
        DepthOperation book_operation;
    } cases[] = {
        {1, 0, BookSide::Bid, DepthOperation::Insert},
        {0, 1, BookSide::Ask, DepthOperation::Update},
        {2, 2, BookSide::Ask, DepthOperation::Delete},
        {-1, 3, BookSide::Ask, DepthOperation::Update},
        {1, -1, BookSide::Bid, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        // The same values go into both row kinds, so the L2 and plain overloads must agree on
        // side, operation, position, price and the truncated size 150. Only the L2 row carries an
        // exchange; the plain one yields an empty exchange.
        const tws::DepthRowL2 l2{5, "ARCA", c.operation, c.side, 4.5, 150.9, true};
        const tws::DepthRow plain{5, c.operation, c.side, 4.5, 150.9};
        for (const DepthUpdate& u : {depth_update_from_ibkr(l2), depth_update_from_ibkr(plain)}) {
            EXPECT_EQ(u.side, c.book_side) << c.side;
            EXPECT_EQ(u.operation, c.book_operation) << c.operation;
            EXPECT_EQ(u.size, 150);
            EXPECT_EQ(u.position, 5);
            EXPECT_EQ(u.price, 4.5);
        }
        EXPECT_EQ(depth_update_from_ibkr(l2).exchange, "ARCA");
        EXPECT_EQ(depth_update_from_ibkr(plain).exchange, "");
    }
}

// utc_time_of_day keeps only the seconds within the UTC day, as HH:MM:SS. 86400 + 61 prints like
// 61, and -1 wraps back to 23:59:59. 1700000000 mod 86400 is 80000 s, which is 22 h 13 min 20 s.
TEST(IbkrConversion, TradeTimesAreTheTimeOfDayAtUtc) {
    const struct {
        std::int64_t seconds;
        std::string text;
    } cases[] = {
        {0, "00:00:00"},
        {61, "00:01:01"},
        {86400 + 61, "00:01:01"},
        {86399, "23:59:59"},
        {1700000000, "22:13:20"},
        {-1, "23:59:59"},
        {1700000000 + 86400 * 365, "22:13:20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_time_of_day(std::chrono::sys_seconds(std::chrono::seconds(c.seconds))),
                  c.text)
            << c.seconds;
    }
}

// A trade print takes its time through the same time-of-day rule (61 s gives 00:01:01). Price and
// exchange pass straight through.
TEST(IbkrConversion, TradesBecomePrints) {
    tws::TradeTick trade;
    trade.time = std::chrono::sys_seconds(std::chrono::seconds(61));
    trade.price = 4.22;
    trade.size = 100.0;
    trade.exchange = "NYSE";
    const TradePrint print = trade_print_from_ibkr(trade);
    EXPECT_EQ(print.time, "00:01:01");
    EXPECT_EQ(print.exchange, "NYSE");
    EXPECT_EQ(print.price, 4.22);
    EXPECT_EQ(print.size, 100);

    // Only size and exchange change between cases. The size follows size_from_ibkr's truncation
    // and saturation, and an empty exchange stays empty.
    const struct {
        double size;
        std::int64_t whole;
        std::string exchange;
    } cases[] = {{0.4, 0, ""}, {kNan, 0, "IEX"}, {1e19, kMax, ""}};
    for (const auto& c : cases) {
        trade.size = c.size;
        trade.exchange = c.exchange;
        const TradePrint p = trade_print_from_ibkr(trade);
        EXPECT_EQ(p.size, c.whole) << c.size;
        EXPECT_EQ(p.exchange, c.exchange);
    }
}

// rt_volume_vwap parses the fifth semicolon-separated field as a double and ignores any fields
// after it. Fewer than five fields, or an empty fifth field, gives nullopt: in ";;;;;12.5" the
// fifth field is the empty one. The field must be a number with nothing around it. A space,
// newline, hex prefix, comma, second sign, dangling exponent or partial word rejects it. Signs, a
// bare leading or trailing dot, exponents and case-insensitive inf or infinity are accepted, and
// 1e400 overflows to infinity.
TEST(RtVolumeVwap, ReadsTheFifthFieldAsAWholeNumber) {
    const struct {
        std::string text;
        std::optional<double> vwap;
    } cases[] = {
        {"701.28;1;1348075471534;67854;701.46918464;true", 701.46918464},
        {";0;1469805548873;240304;216.648653;true", 216.648653},
        {"a;b;c;d;12.5;x", 12.5},
        {";;;;12.5", 12.5},
        {";;;;12.5;more;fields;;", 12.5},
        {";;;;.5", 0.5},
        {";;;;5.", 5.0},
        {";;;;-3", -3.0},
        {";;;;+1e3", 1000.0},
        {";;;;1E-2;", 0.01},
        {";;;;2.5e+1", 25.0},
        {";;;;007", 7.0},
        {";;;;1e400", kInf},
        {";;;;inf", kInf},
        {";;;;-Infinity", -kInf},
        {";;;;+INF", kInf},
        {"a;b;c;d", std::nullopt},
        {"12.5", std::nullopt},
        {"", std::nullopt},
        {";;;;", std::nullopt},
        {";;;;;12.5", std::nullopt},
        {";;;;12.5 ", std::nullopt},
        {";;;; 12.5", std::nullopt},
        {";;;;1e", std::nullopt},
        {";;;;1e+", std::nullopt},
        {";;;;e5", std::nullopt},
        {";;;;.", std::nullopt},
        {";;;;.e1", std::nullopt},
        {";;;;0x10", std::nullopt},
        {";;;;1,5", std::nullopt},
        {";;;;1.2.3", std::nullopt},
        {";;;;--1", std::nullopt},
        {";;;;+-1", std::nullopt},
        {";;;;infin", std::nullopt},
        {";;;;nan(1)", std::nullopt},
        {";;;;12.5\n", std::nullopt},
    };
    // EXPECT_EQ on optional<double> works for finite and infinite values. NaN never equals itself,
    // so the NaN texts are checked apart below.
    for (const auto& c : cases) {
        EXPECT_EQ(rt_volume_vwap(c.text), c.vwap) << c.text;
    }
    // NaN in any letter case and with a sign parses to a NaN value, not nullopt, and the trailing
    // ";true" shows later fields still don't matter.
    for (const std::string& nan : std::vector<std::string>{";;;;nan", ";;;;NaN;true", ";;;;-nAn"}) {
        const auto vwap = rt_volume_vwap(nan);
        ASSERT_TRUE(vwap) << nan;
        EXPECT_TRUE(std::isnan(*vwap)) << nan;
    }
}

// The tracker keeps the latest total volume from kTickVolume size ticks and the latest VWAP from
// kTickRtVolume texts. Each tick it uses returns both values, with one not yet seen reported as
// 0.0. Ticks of other types (5, 45), and RT Volume text whose fifth field is empty, return nullopt
// and leave the stored values as they were. That is why 13.5 survives to the later volume ticks,
// and a volume of 0.0 is still sent.
TEST(VolumeTracker, SendsBothLatestValuesForEachUsedTick) {
    VolumeTracker tracker;
    // Turning each result into an optional pair lets the whole sequence be compared in one
    // EXPECT_EQ.
    const auto pair = [](const std::optional<VolumeVwap>& v) {
        return v ? std::optional(std::pair(v->total_volume, v->vwap)) : std::nullopt;
    };
    std::vector<std::optional<std::pair<double, double>>> got;
    got.push_back(pair(tracker.on_string({kTickRtVolume, ";;;;12.5;true"})));
    got.push_back(pair(tracker.on_size({kTickVolume, 1000.0})));
    got.push_back(pair(tracker.on_string({kTickRtVolume, ";;;;13.5;true"})));
    got.push_back(pair(tracker.on_string({kTickRtVolume, "4.1;100;1;2;;true"})));
    got.push_back(pair(tracker.on_size({5, 300.0})));         // a last-size tick
    got.push_back(pair(tracker.on_string({45, ";;;;99;"})));  // last timestamp
    got.push_back(pair(tracker.on_size({kTickVolume, 1100.0})));
    got.push_back(pair(tracker.on_size({kTickVolume, 0.0})));
    const std::vector<std::optional<std::pair<double, double>>> want = {std::pair(0.0, 12.5),
                                                                        std::pair(1000.0, 12.5),
                                                                        std::pair(1000.0, 13.5),
                                                                        std::nullopt,
                                                                        std::nullopt,
                                                                        std::nullopt,
                                                                        std::pair(1100.0, 13.5),
                                                                        std::pair(0.0, 13.5)};
    EXPECT_EQ(got, want);

    VolumeTracker fresh;
    const auto first = pair(fresh.on_size({kTickVolume, 1000.0}));
    EXPECT_EQ(first, std::pair(1000.0, 0.0));
}

// Only the two tws kinds count as a client id clash. Resolve, Protocol, Refused and Other do not,
// even when their text speaks of a client id in use or an early eof.
TEST(IbkrConnectRule, AClashIsDecidedByTheErrorsKindNotItsText) {
    const struct {
        ErrorKind kind;
        std::string text;
        bool clash;
    } cases[] = {
        {tws::kClientIdInUse,
         "TWS error 326: Unable to connect as the client id is already in use.", true},
        {tws::kClosedBeforeReady,
         "TWS closed the connection before the session was ready (early eof)", true},
        {ErrorKind::Resolve, "Failed to resolve TWS host tws326.invalid: Host not found", false},
        {ErrorKind::Protocol, "TWS error 507: client id already in use; early eof", false},
        {ErrorKind::Refused, "Failed to connect to TWS: Connection refused", false},
        {ErrorKind::Other, "", false},
    };
    for (const auto& c : cases) {
        // The Error is built as text, a default middle member, then kind.
        EXPECT_EQ(is_client_id_clash(Error{c.text, {}, c.kind}), c.clash) << c.text;
    }
}

// stock_contract sets only the symbol, STK, SMART and USD, leaving the primary exchange and
// trading class empty and con_id 0. ibkr_address joins host and port with a colon, and the
// config's last two values (1100, 10) do not appear in the address.
TEST(IbkrContract, StockContractIsSmartInUsDollars) {
    const tws::Contract c = stock_contract("ABAT");
    EXPECT_EQ(c.symbol, "ABAT");
    EXPECT_EQ(c.sec_type, "STK");
    EXPECT_EQ(c.exchange, "SMART");
    EXPECT_EQ(c.currency, "USD");
    EXPECT_EQ(c.primary_exchange, "");
    EXPECT_EQ(c.trading_class, "");
    EXPECT_EQ(c.con_id, 0);
    EXPECT_EQ(ibkr_address({"10.1.2.3", 4002, 1100, 10}), "10.1.2.3:4002");
}

}  // namespace
}  // namespace tessary
