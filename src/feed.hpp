// Records that the feeds deliver to the application.
#pragma once

#include <cstdint>
#include <string>

namespace tessary {

struct TradePrint {
    std::string time;
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

struct VolumeVwap {
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractSummary {
    std::string long_name;
    std::string industry;
    std::string category;
};

struct LuldBands {
    double upper = 0.0;
    double lower = 0.0;
};

// FeedChannels, forward_l2_message and check_seq_gap join this header with the channel module.

}  // namespace tessary
