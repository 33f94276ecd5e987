// How gtest shows the feed records when a whole-record comparison fails: field by field, in
// declaration order, instead of their bytes.
#pragma once

#include <ostream>

#include "model/book.hpp"
#include "model/records.hpp"
#include "tws/messages.hpp"

namespace tessary {

// Streams the side and operation through int, so the failure message shows their numeric values.
inline void PrintTo(const DepthUpdate& u, std::ostream* os) {
    *os << "DepthUpdate{exchange=" << u.exchange << " price=" << u.price << " size=" << u.size
        << " position=" << u.position << " side=" << static_cast<int>(u.side)
        << " operation=" << static_cast<int>(u.operation) << "}";
}
inline void PrintTo(const BookEntry& e, std::ostream* os) {
    *os << "BookEntry{exchange=" << e.exchange << " price=" << e.price << " size=" << e.size << "}";
}
inline void PrintTo(const LevelSource& s, std::ostream* os) {
    *os << "LevelSource{exchange=" << s.exchange << " size=" << s.size << "}";
}
// Prints the level's own price and size, then each source through the LevelSource overload, each
// preceded by a space. Two sources give "sources=[ LevelSource{...} LevelSource{...} ]", and an
// empty list gives "sources=[ ]".
inline void PrintTo(const PriceLevel& l, std::ostream* os) {
    *os << "PriceLevel{price=" << l.price << " size=" << l.size << " sources=[";
    for (const auto& source : l.sources) {
        *os << " ";
        // Calling PrintTo directly keeps nested sources in the same field-by-field form, rather
        // than leaving gtest to fall back to their bytes.
        PrintTo(source, os);
    }
    *os << " ]}";
}
inline void PrintTo(const TradePrint& t, std::ostream* os) {
    *os << "TradePrint{time=" << t.time << " exchange=" << t.exchange << " price=" << t.price
        << " size=" << t.size << "}";
}
inline void PrintTo(const VolumeVwap& v, std::ostream* os) {
    *os << "VolumeVwap{total_volume=" << v.total_volume << " vwap=" << v.vwap << "}";
}
// Strings are streamed unquoted, so an empty field shows as nothing after its '=', as in
// "industry= category=".
inline void PrintTo(const ContractSummary& c, std::ostream* os) {
    *os << "ContractSummary{long_name=" << c.long_name << " industry=" << c.industry
        << " category=" << c.category << "}";
}
inline void PrintTo(const LuldBands& b, std::ostream* os) {
    *os << "LuldBands{upper=" << b.upper << " lower=" << b.lower << "}";
}

namespace tws {

// These overloads sit in tws next to the message types, so gtest finds them by argument-dependent
// lookup, just as it finds the ones above in tessary.
inline void PrintTo(const DepthRow& r, std::ostream* os) {
    *os << "DepthRow{position=" << r.position << " operation=" << r.operation << " side=" << r.side
        << " price=" << r.price << " size=" << r.size << "}";
}
inline void PrintTo(const DepthRowL2& r, std::ostream* os) {
    *os << "DepthRowL2{position=" << r.position << " market_maker=" << r.market_maker
        << " operation=" << r.operation << " side=" << r.side << " price=" << r.price
        << " size=" << r.size << " smart_depth=" << r.smart_depth << "}";
}
// The time is printed as the raw tick count of its clock since the epoch, so its unit depends on
// that clock's duration.
inline void PrintTo(const TradeTick& t, std::ostream* os) {
    *os << "TradeTick{tick_type=" << t.tick_type << " time=" << t.time.time_since_epoch().count()
        << " price=" << t.price << " size=" << t.size << " past_limit=" << t.past_limit
        << " unreported=" << t.unreported << " exchange=" << t.exchange
        << " special_conditions=" << t.special_conditions << "}";
}
// Attributes are streamed as they are, so their type's own stream operator decides how they look.
inline void PrintTo(const TickPrice& t, std::ostream* os) {
    *os << "TickPrice{tick_type=" << t.tick_type << " price=" << t.price << " size=" << t.size
        << " attributes=" << t.attributes << "}";
}
inline void PrintTo(const TickSize& t, std::ostream* os) {
    *os << "TickSize{tick_type=" << t.tick_type << " size=" << t.size << "}";
}
inline void PrintTo(const TickString& t, std::ostream* os) {
    *os << "TickString{tick_type=" << t.tick_type << " value=" << t.value << "}";
}

}  // namespace tws
}  // namespace tessary
