/*
 * Market owns a seeded 64-bit Mersenne Twister, a centre price in whole ticks and a
 * fractional-size flag, and routes every random draw through uniform, so the same seed replays the
 * same run. DepthBook keeps asks ascending and bids descending, each capped at rows_, and records
 * each change as a DepthOp appended to the caller's vector in the order it happens. fill builds
 * both sides outward from the centre. step first walks the centre, then either moves the touch
 * toward it, resizes one row, deletes a row or inserts into a price gap.
 */
#include "market.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tws_sim {

namespace {

const std::array<std::string, 8> kExchanges = {"NSDQ", "ARCA", "BATS",     "IEX",
                                               "EDGX", "NYSE", "DRCTEDGE", "MEMX"};

}  // namespace

// The centre is the start price rounded to whole ticks: 123.456 / 0.01 = 12345.6, which rounds to
// 12346.
Market::Market(std::uint64_t seed, double start_price, bool fractional_sizes)
    : rng_(seed), center_(std::llround(start_price / kTick)), fractional_(fractional_sizes) {}

int Market::uniform(int low, int high) {
    // A fresh distribution over the inclusive range is built on each call; low must not exceed
    // high.
    return std::uniform_int_distribution<int>(low, high)(rng_);
}

bool Market::chance(int percent) {
    // Percent 15 is true for 15 of the 100 values 0..99, so 0 or less is never true and 100 or
    // more is always true.
    return uniform(0, 99) < percent;
}

void Market::walk() {
    // The centre goes up on 15 of 100 draws and down on the next 15, but only while it is above
    // 200 ticks, so it never walks below 200; a centre that starts lower can only rise.
    const int r = uniform(0, 99);
    if (r < 15) {
        ++center_;
    } else if (r < 30 && center_ > 200) {
        --center_;
    }
}

// Each chance call consumes a draw, so turning fractional sizes on shifts every later random
// value. Half shares fall in 1.5..40.5, odd lots in 1..99, and round lots in 100..2000.
double Market::size() {
    if (fractional_ && chance(20)) {
        return uniform(1, 40) + 0.5;
    }
    if (chance(15)) {
        return uniform(1, 99);
    }
    return uniform(1, 20) * 100.0;
}

const std::string& Market::exchange() {
    return kExchanges[static_cast<std::size_t>(uniform(0, kExchanges.size() - 1))];
}

// Each side is allowed at least one row.
DepthBook::DepthBook(Market& market, int rows) : market_(market), rows_(std::max(rows, 1)) {}

// Position must index an existing row of that side at this moment. The price converts back from
// ticks, so 12346 becomes 123.46.
DepthOp DepthBook::op_of(int side, int position, int operation) const {
    const auto& level = side == 0 ? asks_[position] : bids_[position];
    DepthOp op;
    op.position = position;
    op.operation = operation;
    op.side = side;
    op.price = static_cast<double>(level.ticks) * Market::kTick;
    op.size = level.size;
    op.market_maker = level.market_maker;
    return op;
}

// On a full side the worst row is deleted first, and its delete op goes out before the insert, so
// the client's book never holds more than rows_. The position is then clamped: with rows_ 5 and 5
// rows, an insert at 5 removes row 4 and lands at min(5, 4) = 4.
void DepthBook::insert(std::vector<DepthOp>& out, int side, int position, std::int64_t ticks) {
    auto& rows = rows_of(side);
    if (static_cast<int>(rows.size()) >= rows_) {
        remove(out, side, rows_ - 1);
    }
    position = std::min(position, static_cast<int>(rows.size()));
    rows.insert(rows.begin() + position, Level{ticks, market_.size(), market_.exchange()});
    // The insert op is built after the row exists, so it carries the new level's size and
    // exchange.
    out.push_back(op_of(side, position, 0));
}

void DepthBook::remove(std::vector<DepthOp>& out, int side, int position) {
    // The delete op is read before the erase so it reports the removed row's price and size; later
    // rows shift up by one.
    out.push_back(op_of(side, position, 2));
    auto& rows = rows_of(side);
    rows.erase(rows.begin() + position);
}

// Fills a side up to `rows_` with levels beyond its worst price.
void DepthBook::refill(std::vector<DepthOp>& out, int side) {
    auto& rows = rows_of(side);
    while (static_cast<int>(rows.size()) < rows_) {
        // Each new level lies one or two ticks beyond the current worst. The draw is made even
        // when the side is empty.
        const int gap = market_.uniform(1, 2);
        std::int64_t ticks;
        if (rows.empty()) {
            // An empty side starts one tick off the centre: a centre of 12346 gives an ask of
            // 12347 and a bid of 12345.
            ticks = side == 0 ? market_.center_ticks() + 1 : market_.center_ticks() - 1;
        } else {
            ticks = side == 0 ? rows.back().ticks + gap : rows.back().ticks - gap;
        }
        // Bids stop before reaching a zero price, leaving that side short of rows_.
        if (ticks <= 0) {
            return;
        }
        insert(out, side, static_cast<int>(rows.size()), ticks);
    }
}

// The best price of one side steps through the spread: moving up removes the best ask and puts a
// better bid in front; moving down the mirror.
void DepthBook::move(std::vector<DepthOp>& out, bool up) {
    const int away = up ? 0 : 1;
    const int toward = up ? 1 : 0;
    auto& gone = rows_of(away);
    auto& grows = rows_of(toward);
    if (gone.size() >= 2) {
        remove(out, away, 0);
    }
    // After removal this is the away side's new best. The toward side's new level must stay
    // strictly inside it so the book stays uncrossed.
    const std::int64_t limit = gone.front().ticks;
    std::int64_t next;
    if (grows.empty()) {
        next = up ? limit - 1 : limit + 1;
    } else {
        // Bids at 12345 with asks at 12347 and 12348, moving up: 12347 is removed, limit is 12348
        // and next is 12346, which becomes the best bid.
        next = up ? grows.front().ticks + 1 : grows.front().ticks - 1;
    }
    // With no room inside the limit nothing is inserted. Inserting at position 0 on a full side
    // still deletes that side's worst row first.
    if (next > 0 && (up ? next < limit : next > limit)) {
        insert(out, toward, 0, next);
    }
    refill(out, away);
}

// Bids are built before asks, so all bid inserts come first in the returned ops.
std::vector<DepthOp> DepthBook::fill() {
    std::vector<DepthOp> out;
    refill(out, 1);
    refill(out, 0);
    return out;
}

std::vector<DepthOp> DepthBook::step() {
    std::vector<DepthOp> out;
    market_.walk();
    // The move and gap logic below read both fronts, so an empty side is only refilled on this
    // turn.
    if (bids_.empty() || asks_.empty()) {
        refill(out, 1);
        refill(out, 0);
        return out;
    }
    // Follow the centre: the mid in ticks, doubled to stay whole.
    const std::int64_t mid2 = bids_.front().ticks + asks_.front().ticks;
    // Bid 12345 and ask 12347 give mid2 24692. A centre of 12347 gives 24694, which is more than
    // 24693, so the book moves up; a centre of 12346 gives 24692 and leaves it in place.
    const std::int64_t center2 = 2 * market_.center_ticks();
    if (center2 > mid2 + 1) {
        move(out, true);
        return out;
    }
    if (center2 < mid2 - 1) {
        move(out, false);
        return out;
    }
    const int side = market_.uniform(0, 1);
    auto& rows = rows_of(side);
    const int n = static_cast<int>(rows.size());
    const int r = market_.uniform(0, 99);
    // Sizes are updated on 65 of 100 draws, and always when a side has fewer than 3 rows, so
    // delete and gap insert never thin a short side.
    if (r < 65 || n < 3) {
        const int position = market_.uniform(0, n - 1);
        rows[position].size = market_.size();
        out.push_back(op_of(side, position, 1));
        return out;
    }
    if (r < 82) {
        // The deleted position starts at 1, so the best row is never removed here; refill then
        // appends a new worst level.
        remove(out, side, market_.uniform(1, n - 1));
        refill(out, side);
        return out;
    }
    // Insert into a gap of two ticks or more; a full side loses its last row first, so the gap
    // must lie above it.
    const int last_gap = n >= rows_ ? n - 2 : n - 1;
    std::vector<int> gaps;
    for (int i = 1; i <= last_gap; ++i) {
        // The absolute difference is used because asks ascend and bids descend.
        if (std::llabs(rows[i].ticks - rows[i - 1].ticks) >= 2) {
            gaps.push_back(i);
        }
    }
    // With no gap to fill, the step falls back to a size update.
    if (gaps.empty()) {
        const int position = market_.uniform(0, n - 1);
        rows[position].size = market_.size();
        out.push_back(op_of(side, position, 1));
        return out;
    }
    const int position = gaps[static_cast<std::size_t>(market_.uniform(0, gaps.size() - 1))];
    // A gap of at least two ticks always has an integer strictly between its ends: 12347 and 12350
    // give 12348.
    const std::int64_t ticks = (rows[position].ticks + rows[position - 1].ticks) / 2;
    insert(out, side, position, ticks);
    return out;
}

}  // namespace tws_sim
