// The records the feeds deliver besides depth updates: what the forwarders store and the screen
// shows. Plain values, so the interface can use them without the channels that carry them.
#pragma once

#include <cstdint>
#include <string>

namespace tessary {

struct TradePrint {
    std::string time;
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;

    bool operator==(const TradePrint&) const = default;
};

struct VolumeVwap {
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const VolumeVwap&) const = default;
};

struct ContractSummary {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const ContractSummary&) const = default;
};

struct LuldBands {
    double upper = 0.0;
    double lower = 0.0;

    bool operator==(const LuldBands&) const = default;
};

}  // namespace tessary
