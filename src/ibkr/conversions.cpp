/*
 * Converts TWS records into the feed's records without any I/O. Sizes become saturated 64-bit
 * integers, depth rows have their side and operation codes mapped to enums, and trade times become
 * UTC clock text. An RT Volume text gives its VWAP only after a strict grammar check of its fifth
 * field. VolumeTracker keeps the last total volume and VWAP, so each accepted tick of either kind
 * is sent paired with the other's latest value. DeliveredRows is fed every depth update that goes
 * out, so that on a reset it can produce a delete for each row the book still holds.
 */
#include "ibkr/conversions.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "tws/codec.hpp"

namespace tessary {

namespace {

// Compares against the ASCII digit range directly, so no locale is consulted and a negative char
// value is simply false.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only `text` is folded to lower case, so `word` must be passed in lower case: "InFiNiTy" matches
// "infinity". Bytes outside A–Z are compared as they are, and a length mismatch fails before any
// comparison.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// The number grammar of the VWAP field: [sign] (digits [. [digits]] | . digits) [(e|E) [sign]
// digits], or [sign] inf, infinity or nan in any letter case.
std::optional<double> parse_vwap_field(std::string_view field) {
    // At most one sign is stripped: for "--1" the body is "-1", which then has no leading digit
    // and is rejected.
    std::string_view body = field;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The word forms are checked before the digit grammar, so "-INF" gives negative infinity while
    // "infx" falls through and fails.
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    }
    // `digits` counts integer and fraction digits together, so "5." and ".5" both pass while "."
    // and "" do not.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++digits;
        }
    }
    // An empty field, a lone sign or leading whitespace such as " 1" ends here with none.
    if (digits == 0) {
        return std::nullopt;
    }
    // An exponent marker needs at least one digit after its optional sign: "1e" and "1e+" are
    // rejected, "1e-3" passes.
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return std::nullopt;
        }
    }
    // Anything left over, such as "1.5x" or a trailing space, rejects the whole field.
    if (i != body.size()) {
        return std::nullopt;
    }
    // The original field, sign included, goes to tws::to_double; the grammar checks above are what
    // keep partial or padded numbers out.
    return tws::to_double(field);
}

}  // namespace

// 2^63 is exactly representable as a double while INT64_MAX is not, so `>= 2^63` catches every
// value that would overflow the cast; -2^63 itself is in range, hence the strict `<`. E.g. 1e19
// gives INT64_MAX, -3.7 gives -3, and both infinities saturate.
std::int64_t size_from_ibkr(double size) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(size)) {
        return 0;
    }
    if (size >= kTwoTo63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (size < -kTwoTo63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(size);
}

namespace {

// Side code 1 is Bid and any other value Ask; operation 0 is Insert, 2 is Delete, and every other
// value, unknown ones included, is Update.
DepthUpdate depth_update(std::string exchange, std::int32_t position, std::int32_t operation,
                         std::int32_t side, double price, double size) {
    DepthUpdate update;
    update.exchange = std::move(exchange);
    update.price = price;
    update.size = size_from_ibkr(size);
    update.position = position;
    update.side = side == 1 ? BookSide::Bid : BookSide::Ask;
    update.operation = operation == 0   ? DepthOperation::Insert
                       : operation == 2 ? DepthOperation::Delete
                                        : DepthOperation::Update;
    return update;
}

}  // namespace

DepthUpdate depth_update_from_ibkr(const tws::DepthRowL2& row) {
    return depth_update(row.market_maker, row.position, row.operation, row.side, row.price,
                        row.size);
}

DepthUpdate depth_update_from_ibkr(const tws::DepthRow& row) {
    return depth_update(std::string(), row.position, row.operation, row.side, row.price, row.size);
}

// C++ `%` keeps the dividend's sign, so a time before the epoch is shifted into range: -1 s gives
// -1, then 86399, i.e. "23:59:59". 3725 s gives "01:02:05".
std::string utc_time_of_day(std::chrono::sys_seconds time) {
    const std::int64_t seconds = time.time_since_epoch().count();
    std::int64_t of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
    }
    // Each value passed is an hour (0–23) or a minute or second (0–59), so two characters always
    // suffice.
    const auto two = [](std::int64_t value) {
        return std::string{static_cast<char>('0' + value / 10),
                           static_cast<char>('0' + value % 10)};
    };
    return two(of_day / 3600) + ":" + two(of_day / 60 % 60) + ":" + two(of_day % 60);
}

// The tick is taken by value so its exchange string can be moved rather than copied.
TradePrint trade_print_from_ibkr(tws::TradeTick trade) {
    TradePrint print;
    print.time = utc_time_of_day(trade.time);
    print.exchange = std::move(trade.exchange);
    print.price = trade.price;
    print.size = size_from_ibkr(trade.size);
    return print;
}

// Skips four semicolons to reach the fifth field, which runs to the next semicolon or the end.
// "1;2;3;4;10.42;x" gives 10.42, "1;2;3;4;7" gives 7, "1;2;3;4" (three semicolons) and "1;2;3;4;"
// (empty fifth field) give none.
std::optional<double> rt_volume_vwap(const std::string& text) {
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        const auto semicolon = text.find(';', start);
        if (semicolon == std::string::npos) {
            return std::nullopt;
        }
        start = semicolon + 1;
    }
    const auto end = text.find(';', start);
    const std::string_view fifth = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    return parse_vwap_field(fifth);
}

// The volume is stored as sent, without rounding; until an RT Volume tick has been parsed the VWAP
// in the pair is 0.0.
std::optional<VolumeVwap> VolumeTracker::on_size(const tws::TickSize& tick) {
    if (tick.tick_type != kTickVolume) {
        return std::nullopt;
    }
    total_volume = tick.size;
    return VolumeVwap{total_volume, vwap};
}

// A tick whose VWAP does not parse leaves the previous VWAP in place and sends nothing.
std::optional<VolumeVwap> VolumeTracker::on_string(const tws::TickString& tick) {
    if (tick.tick_type != kTickRtVolume) {
        return std::nullopt;
    }
    const auto parsed = rt_volume_vwap(tick.value);
    if (!parsed) {
        return std::nullopt;
    }
    vwap = *parsed;
    return VolumeVwap{total_volume, vwap};
}

// An update with size 0 counts as removal just like a Delete, e.g. an Insert at position 3 with
// size 0 erases 3; erasing an absent position does nothing.
void DeliveredRows::note(const DepthUpdate& update) {
    auto& rows = rows_[static_cast<std::size_t>(update.side)];
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        rows.insert(update.position);
    } else {
        rows.erase(update.position);
    }
}

// Within a side the order follows the unordered_set's iteration and is unspecified. Each delete
// carries only position, side and operation; price, size and exchange keep DepthUpdate's defaults.
std::vector<DepthUpdate> DeliveredRows::take_deletes() {
    std::vector<DepthUpdate> deletes;
    deletes.reserve(size());
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        auto& rows = rows_[static_cast<std::size_t>(side)];
        for (const std::int32_t position : rows) {
            DepthUpdate deletion;
            deletion.position = position;
            deletion.side = side;
            deletion.operation = DepthOperation::Delete;
            deletes.push_back(std::move(deletion));
        }
        rows.clear();
    }
    return deletes;
}

}  // namespace tessary
