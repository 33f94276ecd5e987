// The simulated market of one symbol on one connection: a random-walk centre price that the
// depth book follows and the trades and quotes are drawn around.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tws_sim {

class Market {
  public:
    Market(std::uint64_t seed, double start_price, bool fractional_sizes);

    // The centre moves by at most one tick per call.
    void walk();
    std::int64_t center_ticks() const { return center_; }
    static constexpr double kTick = 0.01;

    std::mt19937_64& rng() { return rng_; }
    int uniform(int low, int high);  // inclusive
    bool chance(int percent);
    // A size as the simulator sends it: hundreds mostly, odd lots sometimes, and with
    // fractional sizes on, now and then a half share.
    double size();
    const std::string& exchange();

  private:
    std::mt19937_64 rng_;
    std::int64_t center_;
    bool fractional_;
};

// One row change of the depth book, as TWS sends it.
struct DepthOp {
    int position = 0;
    int operation = 0;  // 0 insert, 1 update, 2 delete
    int side = 0;       // 0 ask, 1 bid
    double price = 0;
    double size = 0;
    std::string market_maker;
};

// A book of at most `rows` rows per side, kept sorted and uncrossed, that changes by
// position-addressed inserts, updates and deletes. Insert and delete shift the rows below.
class DepthBook {
  public:
    DepthBook(Market& market, int rows);
    // The initial rows (both sides, best first).
    std::vector<DepthOp> fill();
    // One change of the market: one or a few row operations.
    std::vector<DepthOp> step();

    struct Level {
        std::int64_t ticks;
        double size;
        std::string market_maker;
    };
    const std::vector<Level>& side(int side) const { return side == 0 ? asks_ : bids_; }

  private:
    std::vector<Level>& rows_of(int side) { return side == 0 ? asks_ : bids_; }
    void insert(std::vector<DepthOp>& out, int side, int position, std::int64_t ticks);
    void remove(std::vector<DepthOp>& out, int side, int position);
    void refill(std::vector<DepthOp>& out, int side);
    void move(std::vector<DepthOp>& out, bool up);
    DepthOp op_of(int side, int position, int operation) const;

    Market& market_;
    int rows_;
    std::vector<Level> asks_;  // ascending prices
    std::vector<Level> bids_;  // descending prices
};

}  // namespace tws_sim
