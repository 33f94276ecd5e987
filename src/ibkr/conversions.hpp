// The direct feed's conversions from TWS records to the feed records, without I/O: the fuzz
// build links them alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/book.hpp"
#include "model/records.hpp"
#include "tws/messages.hpp"

namespace tessary {

// A TWS size as a whole number: truncated toward zero, NaN 0, saturated at the 64-bit limits.
std::int64_t size_from_ibkr(double size);

DepthUpdate depth_update_from_ibkr(const tws::DepthRowL2& row);
// A row without market maker: the same rules, `exchange` empty.
DepthUpdate depth_update_from_ibkr(const tws::DepthRow& row);

// "HH:MM:SS" of the time at UTC.
std::string utc_time_of_day(std::chrono::sys_seconds time);

TradePrint trade_print_from_ibkr(tws::TradeTick trade);

// The VWAP of an RT Volume text ("price;size;time;totalVolume;vwap;single"): its fifth field as
// a decimal number, the whole field and nothing else; none when there are fewer than five
// fields or the fifth is not such a number.
std::optional<double> rt_volume_vwap(const std::string& text);

inline constexpr std::int32_t kTickVolume = 8;
inline constexpr std::int32_t kTickRtVolume = 48;

// The latest total volume and VWAP of the RT Volume task; each used tick gives the pair to send.
struct VolumeTracker {
    double total_volume = 0.0;
    double vwap = 0.0;

    // Volume size ticks (type 8).
    std::optional<VolumeVwap> on_size(const tws::TickSize& tick);
    // RT Volume string ticks (type 48) with a usable VWAP.
    std::optional<VolumeVwap> on_string(const tws::TickString& tick);
};

// The book positions that the depth task has delivered and the book still holds, per side, so
// that a depth reset can delete exactly those rows: the book itself has no clear operation.
class DeliveredRows {
  public:
    // Follows the update as the book applies it: a delete or a size of 0 removes the row.
    void note(const DepthUpdate& update);
    // A delete for every row held, bids first; afterwards none is held.
    std::vector<DepthUpdate> take_deletes();
    std::size_t size() const { return rows_[0].size() + rows_[1].size(); }

  private:
    std::unordered_set<std::int32_t> rows_[2];  // indexed by BookSide
};

}  // namespace tessary
