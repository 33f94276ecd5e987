// The synthetic market of one symbol, as relay envelopes (MessagePack): a random-walk price,
// depth rows of several exchange and market-maker codes inserted, updated and deleted by
// position, trades, running volume and VWAP, and now and then a depth status. Deterministic
// for a given symbol and seed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace relay_sim {

struct MarketOptions {
    std::uint64_t seed = 1;
    // Every Nth envelope skips one sequence number (0: never).
    std::uint64_t skip_seq_every = 0;
    // Every Nth envelope starts the numbering again at 1 (0: never).
    std::uint64_t restart_seq_every = 0;
};

class Market {
  public:
    static constexpr int kRowsPerSide = 10;
    // Every this many envelopes from next() one is a depth_status.
    static constexpr std::uint64_t kStatusEvery = 250;

    Market(std::string symbol, MarketOptions options);

    // contract_info, then a snapshot of the current book.
    std::vector<std::string> opening();
    // The next envelope: a depth insert, update or delete, a trade, an rt_volume, or a
    // depth_status.
    std::string next();

    // The sequence number of the envelope produced last.
    std::uint64_t last_seq() const { return seq_; }

  private:
    struct Row {
        bool present = false;
        double price = 0.0;
        std::int64_t size = 0;
        std::string exchange;
    };
    using Side = std::array<Row, kRowsPerSide>;

    std::uint64_t next_seq();
    double price_at(bool bid, int position) const;
    std::int64_t random_size();
    const std::string& random_code();
    void walk();
    std::string time_text() const;

    std::string depth(bool bid, int position, int operation);
    std::string trade();
    std::string rt_volume();
    std::string depth_status();

    std::string symbol_;
    MarketOptions options_;
    std::mt19937_64 rng_;
    std::uint64_t seq_ = 0;
    std::uint64_t envelopes_ = 0;
    std::uint64_t steps_ = 0;
    std::int64_t bid_cents_ = 0;  // best bid
    std::int64_t spread_cents_ = 2;
    Side bids_;
    Side asks_;
    // Rows to re-price after a price move, sent before anything else.
    std::deque<std::pair<bool, int>> refresh_;
    double volume_ = 0.0;
    double notional_ = 0.0;
};

// The band feed of one symbol: {"type":"Luld","data":{"limit_up":..,"limit_down":..}} texts
// around a slowly wandering reference price.
class BandFeed {
  public:
    BandFeed(const std::string& symbol, std::uint64_t seed);
    std::string next();

  private:
    std::mt19937_64 rng_;
    std::int64_t reference_cents_;
};

}  // namespace relay_sim
