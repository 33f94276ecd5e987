/*
 * Turns a stream's next step into encoded frames. Once a stream's pending queue is empty,
 * next_frames is asked for more: depth streams take the operations of their DepthBook's step,
 * while trades and volume streams first walk the shared Market and then price around its center.
 * Volume streams keep a running total volume and VWAP in the Stream across calls. symbol_hash
 * gives each symbol a fixed seed part, so a run's prices can be repeated.
 */
#include "streams.hpp"

#include <cmath>
#include <cstdio>

#include "clock.hpp"
#include "codec.hpp"

namespace tws_sim {

namespace {

std::string decimal_text(double value) {
    char text[32];
    // Whole values print without decimals, so 300.0 becomes "300" and 12.5 becomes "12.5"; the
    // 1e15 bound keeps "%.0f" output within the buffer.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.10g", value);
    }
    return text;
}

std::string price_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

}  // namespace

std::string depth_frame(long long req_id, bool smart_depth, const DepthOp& op) {
    FrameWriter w;
    if (smart_depth) {
        // Smart depth adds the market maker after the position and a trailing "1" after the size.
        w.add("13").add("1").add(req_id).add(op.position).add(op.market_maker);
    } else {
        w.add("12").add("1").add(req_id).add(op.position);
    }
    w.add(op.operation).add(op.side).add_double(op.price).add(decimal_text(op.size));
    if (smart_depth) {
        w.add("1");
    }
    return w.finish();
}

std::vector<std::string> next_frames(Stream& s) {
    std::vector<std::string> frames;
    Market& m = *s.market;
    if (s.kind == RequestKind::depth) {
        for (const DepthOp& op : s.book->step()) {
            frames.push_back(depth_frame(s.req_id, s.smart_depth, op));
        }
        return frames;
    }
    // Each call walks the market once, so every stream on the same symbol moves the shared price.
    m.walk();
    const double center = static_cast<double>(m.center_ticks()) * Market::kTick;
    if (s.kind == RequestKind::trades) {
        FrameWriter w;
        w.add("99").add(s.req_id);
        if (s.tick_type == "Last" || s.tick_type == "AllLast") {
            // Trade prices fall within one tick either side of the center.
            const double price = center + m.uniform(-1, 1) * Market::kTick;
            const double size = m.size();
            // AllLast includes trades off the consolidated tape: some unreported, odd lots.
            const int attr = s.tick_type == "AllLast" && m.chance(5) ? 2 : 0;
            // Sizes under 100 always carry the "   I" condition; larger ones sometimes carry "T".
            const char* conditions = size < 100 ? "   I" : (m.chance(20) ? "T" : "");
            w.add(s.tick_type == "Last" ? 1 : 2)
                .add(unix_seconds())
                .add_double(price)
                .add(decimal_text(size))
                .add(attr)
                .add(m.exchange())
                .add(conditions);
        } else if (s.tick_type == "BidAsk") {
            w.add(3)
                .add(unix_seconds())
                .add_double(center - Market::kTick)
                .add_double(center + Market::kTick)
                .add(decimal_text(m.size()))
                .add(decimal_text(m.size()))
                .add(0);
        } else {
            w.add(4).add(unix_seconds()).add_double(center);
        }
        frames.push_back(w.finish());
        return frames;
    }
    // Volume: quotes the viewer ignores between trades that move the volume and the VWAP.
    if (m.chance(40)) {
        const bool bid = m.chance(50);
        const double size = m.size();
        frames.push_back(FrameWriter()
                             .add("1")
                             .add("6")
                             .add(s.req_id)
                             .add(bid ? 1 : 2)
                             .add_double(center + (bid ? -1 : 1) * Market::kTick)
                             .add(decimal_text(size))
                             .add(bid ? "1" : "0")
                             .finish());
        frames.push_back(FrameWriter()
                             .add("2")
                             .add("6")
                             .add(s.req_id)
                             .add(bid ? 0 : 3)
                             .add(decimal_text(size))
                             .finish());
        return frames;
    }
    const double price = center + m.uniform(-1, 1) * Market::kTick;
    const double size = m.size();
    // Volume-weighted update: from VWAP 100 over 100000, a trade of 200 at 101 gives (10000000 +
    // 20200) / 100200, about 100.002.
    s.vwap = (s.vwap * s.total_volume + price * size) / (s.total_volume + size);
    s.total_volume += size;
    // An unpriced trade still adds to volume and VWAP but sends no price or size ticks, and its
    // real-time text has an empty price and size "0".
    const bool unpriced = m.chance(10);
    if (!unpriced) {
        frames.push_back(FrameWriter()
                             .add("1")
                             .add("6")
                             .add(s.req_id)
                             .add(4)
                             .add_double(price)
                             .add(decimal_text(size))
                             .add(0)
                             .finish());
        frames.push_back(
            FrameWriter().add("2").add("6").add(s.req_id).add(5).add(decimal_text(size)).finish());
    }
    frames.push_back(FrameWriter()
                         .add("2")
                         .add("6")
                         .add(s.req_id)
                         .add(8)
                         .add(decimal_text(s.total_volume))
                         .finish());
    frames.push_back(
        FrameWriter().add("46").add("6").add(s.req_id).add(45).add(unix_seconds()).finish());
    if (s.rt_volume) {
        char vwap[48];
        std::snprintf(vwap, sizeof vwap, "%.8f", s.vwap);
        // The fields are price;size;time in milliseconds;total volume;VWAP;true, with the VWAP
        // fixed at 8 decimals.
        const std::string text = (unpriced ? std::string() : price_text(price)) + ";" +
                                 (unpriced ? std::string("0") : decimal_text(size)) + ";" +
                                 std::to_string(unix_millis()) + ";" +
                                 decimal_text(s.total_volume) + ";" + vwap + ";true";
        frames.push_back(FrameWriter().add("46").add("6").add(s.req_id).add(48).add(text).finish());
    }
    return frames;
}

std::uint64_t symbol_hash(const std::string& symbol) {
    // Each byte is XORed in and then multiplied by a fixed prime, so a symbol always hashes the
    // same on every run.
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : symbol) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

}  // namespace tws_sim
