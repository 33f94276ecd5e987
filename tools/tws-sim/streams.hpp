// The data streams of a connection (depth, trades, volume) and the messages each one sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "faults.hpp"
#include "market.hpp"

namespace tws_sim {

struct Stream {
    RequestKind kind = RequestKind::depth;  // depth, trades or volume
    long long req_id = 0;
    std::shared_ptr<Market> market;
    std::unique_ptr<DepthBook> book;
    bool smart_depth = true;
    std::string tick_type;
    bool rt_volume = false;
    double total_volume = 0;
    double vwap = 0;
    long long sent = 0;
    const FaultRule* end_rule = nullptr;
    std::chrono::steady_clock::time_point next_due;
    std::deque<std::string> pending;
    bool ended = false;
};

// One depth row as TWS sends it: MARKET_DEPTH_L2 with its market maker for smart depth,
// MARKET_DEPTH otherwise.
std::string depth_frame(long long req_id, bool smart_depth, const DepthOp& op);

// The stream's next data messages: a step of its book, a trade, or volume and quote ticks.
std::vector<std::string> next_frames(Stream& s);

// Seeds each symbol's market differently, the same on every run.
std::uint64_t symbol_hash(const std::string& symbol);

}  // namespace tws_sim
