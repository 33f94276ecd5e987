// Feeds arbitrary bytes to the TWS frame and field decoder as the client's reader sees them:
// cut into frames at read sizes chosen by the input, each frame split into fields and decoded
// at a server version chosen by the input, also as a handshake reply. Every input must give
// frames, messages or errors: never a crash, an out-of-bounds read or an allocation beyond the
// largest frame. A message that decodes must decode the same way a second time. The decoded
// depth rows, trades and ticks then go through the direct feed's conversions, which must keep
// their rules: sizes truncated toward zero and saturated, sides and operations mapped, "HH:MM:SS"
// times, volume pairs only from their tick types, and the delivered rows that a depth reset
// deletes exactly those that the book still holds.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ibkr/conversions.hpp"
#include "tws/codec.hpp"
#include "tws/messages.hpp"

namespace {

namespace tws = tessary::tws;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "conversion rule broken: %s\n", what);
    std::abort();
}

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The size rule stated on its own: NaN 0, the limits beyond the 64-bit range, else the value
// truncated toward zero.
void check_size(double size, std::int64_t whole) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(size)) {
        if (whole != 0) broken("NaN size is not 0");
    } else if (size >= kTwoTo63) {
        if (whole != std::numeric_limits<std::int64_t>::max()) broken("size not saturated high");
    } else if (size < -kTwoTo63) {
        if (whole != std::numeric_limits<std::int64_t>::min()) broken("size not saturated low");
    } else if (static_cast<double>(whole) != std::trunc(size)) {
        broken("size not truncated toward zero");
    }
}

// The rows the book still holds after the updates seen, kept apart from DeliveredRows.
struct HeldRows {
    tessary::DeliveredRows delivered;
    std::set<std::pair<int, std::int32_t>> model;  // (side, position)

    void note(const tessary::DepthUpdate& update) {
        delivered.note(update);
        const std::pair<int, std::int32_t> key{static_cast<int>(update.side), update.position};
        if (update.operation == tessary::DepthOperation::Delete || update.size == 0) {
            model.erase(key);
        } else {
            model.insert(key);
        }
        if (delivered.size() != model.size()) broken("delivered rows differ from the book's");
    }

    void reset() {
        const auto deletes = delivered.take_deletes();
        if (deletes.size() != model.size()) broken("a reset deletes another number of rows");
        std::set<std::pair<int, std::int32_t>> seen;
        bool asks = false;
        for (const auto& d : deletes) {
            if (d.operation != tessary::DepthOperation::Delete) broken("a reset row is no delete");
            asks = asks || d.side == tessary::BookSide::Ask;
            if (asks && d.side == tessary::BookSide::Bid) broken("a reset bid after an ask");
            const std::pair<int, std::int32_t> key{static_cast<int>(d.side), d.position};
            if (!model.count(key) || !seen.insert(key).second) broken("a reset row not held");
        }
        if (delivered.size() != 0) broken("rows held after a reset");
        model.clear();
    }
};

template <class Row>
void check_depth(const Row& row, const tessary::DepthUpdate& update) {
    check_size(row.size, update.size);
    if (!same_double(update.price, row.price)) broken("depth price changed");
    if (update.position != row.position) broken("depth position changed");
    if (update.side != (row.side == 1 ? tessary::BookSide::Bid : tessary::BookSide::Ask)) {
        broken("depth side mapped wrongly");
    }
    const auto operation = row.operation == 0   ? tessary::DepthOperation::Insert
                           : row.operation == 2 ? tessary::DepthOperation::Delete
                                                : tessary::DepthOperation::Update;
    if (update.operation != operation) broken("depth operation mapped wrongly");
}

void check_time_of_day(const std::string& time) {
    const auto two = [&](std::size_t at, int limit) {
        if (time[at] < '0' || time[at] > '9' || time[at + 1] < '0' || time[at + 1] > '9' ||
            (time[at] - '0') * 10 + (time[at + 1] - '0') >= limit) {
            broken("trade time is not HH:MM:SS");
        }
    };
    if (time.size() != 8 || time[2] != ':' || time[5] != ':') broken("trade time is not HH:MM:SS");
    two(0, 24);
    two(3, 60);
    two(6, 60);
}

// Runs one decoded message through the conversion that the direct feed applies to it.
void convert(tws::Incoming message, HeldRows& held, tessary::VolumeTracker& tracker) {
    if (const auto* depth = std::get_if<tws::MarketDepth>(&message)) {
        const auto update = tessary::depth_update_from_ibkr(depth->row);
        check_depth(depth->row, update);
        if (!update.exchange.empty()) broken("a row without market maker has an exchange");
        held.note(update);
    } else if (const auto* l2 = std::get_if<tws::MarketDepthL2>(&message)) {
        const auto update = tessary::depth_update_from_ibkr(l2->row);
        check_depth(l2->row, update);
        if (update.exchange != l2->row.market_maker) broken("exchange is not the market maker");
        held.note(update);
    } else if (const auto* error = std::get_if<tws::ErrorMessage>(&message)) {
        if (error->code == tws::kDepthReset) {
            held.reset();
        }
    } else if (auto* tick = std::get_if<tws::TickByTick>(&message)) {
        const tws::TradeTick trade = tick->trade;
        const auto print = tessary::trade_print_from_ibkr(std::move(tick->trade));
        check_size(trade.size, print.size);
        check_time_of_day(print.time);
        if (print.time != tessary::utc_time_of_day(trade.time)) broken("trade time differs");
        if (print.exchange != trade.exchange) broken("trade exchange changed");
        if (!same_double(print.price, trade.price)) broken("trade price changed");
    } else if (const auto* size = std::get_if<tws::TickSizeMessage>(&message)) {
        const double vwap = tracker.vwap;
        const auto pair = tracker.on_size(size->tick);
        if (pair.has_value() != (size->tick.tick_type == tessary::kTickVolume)) {
            broken("a volume pair from another tick type");
        }
        if (pair &&
            (!same_double(pair->total_volume, size->tick.size) || !same_double(pair->vwap, vwap))) {
            broken("the volume pair is not the latest values");
        }
    } else if (const auto* text = std::get_if<tws::TickStringMessage>(&message)) {
        const double volume = tracker.total_volume;
        const auto parsed = tessary::rt_volume_vwap(text->tick.value);
        const auto pair = tracker.on_string(text->tick);
        const bool used = text->tick.tick_type == tessary::kTickRtVolume && parsed.has_value();
        if (pair.has_value() != used) broken("an RT Volume pair without its tick type or VWAP");
        if (pair &&
            (!same_double(pair->vwap, *parsed) || !same_double(pair->total_volume, volume))) {
            broken("the RT Volume pair is not the latest values");
        }
    }
}

// A VWAP needs four semicolons before its field, and reads the same text the same way.
void check_vwap_text(std::string_view field) {
    const std::string text(field);
    const auto vwap = tessary::rt_volume_vwap(text);
    if (vwap && std::count(text.begin(), text.end(), ';') < 4) broken("a VWAP from < 5 fields");
    const auto again = tessary::rt_volume_vwap(text);
    if (vwap.has_value() != again.has_value() || (vwap && !same_double(*vwap, *again))) {
        broken("the same RT Volume text read two ways");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Read sizes from 1 to 256 bytes; versions 176 to 200 (the layouts change at 182 and 194).
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const int version = tessary::tws::kMinServerVersion + data[1] % 25;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    HeldRows held;
    tessary::VolumeTracker tracker;
    tessary::tws::FrameBuffer buffer(chunk);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    for (;;) {
        auto next = buffer.next();
        if (next.kind == tessary::tws::FrameBuffer::Next::Kind::Bad) {
            break;
        }
        if (next.kind == tessary::tws::FrameBuffer::Next::Kind::Frame) {
            if (next.payload.size() > tessary::tws::kMaxFrameLength) {
                std::abort();
            }
            const auto id = tessary::tws::peek_message_id(next.payload);
            const auto split = tessary::tws::split_fields(next.payload, fields);
            if (!split && split.error().kind != tessary::tws::kBadMessage) {
                break;  // a framing fault ends the stream, as in the client
            }
            if (fields.size() > tessary::tws::kMaxMessageFields) {
                std::abort();
            }
            (void)tessary::tws::message_request_id(fields, version);
            if (!split || (id && !tessary::tws::is_used_message(*id))) {
                continue;
            }
            (void)tessary::tws::decode_server_hello(fields);
            auto first = tessary::tws::decode_message(fields, version);
            auto second = tessary::tws::decode_message(fields, version);
            if (first.has_value() != second.has_value() ||
                (first && first->index() != second->index())) {
                std::fprintf(stderr, "decoding the same message twice differs\n");
                std::abort();
            }
            for (const auto field : fields) {
                (void)tessary::tws::decode_unicode_escapes(field);
                (void)tessary::tws::printable_text(field);
                check_vwap_text(field);
            }
            if (first) {
                convert(std::move(*first), held, tracker);
            }
            continue;
        }
        if (pos == bytes.size()) {
            break;
        }
        auto space = buffer.prepare();
        const std::size_t n = std::min({chunk, space.size(), bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, space.data());
        buffer.commit(n);
        pos += n;
    }
    return 0;
}
