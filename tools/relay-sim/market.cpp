/*
 * Generates one symbol's synthetic market as MessagePack envelopes, each a map that starts with
 * seq and type. Market seeds its random engine from the option seed and the symbol's hash and
 * builds ten rows per side. It then emits opening() once, followed by repeated next() calls.
 * next() first drains rows queued by a price move in walk(), then picks a depth insert, update or
 * delete, a trade, an rt_volume or a periodic depth_status. Every envelope takes its number from
 * next_seq(), so skips and restarts apply across all kinds, while BandFeed separately wanders a
 * reference price and emits JSON band texts.
 */
#include "market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "msgpack_writer.hpp"

namespace relay_sim {

using tessary::MsgpackWriter;

namespace {

// Exchanges first, then market makers; trades print on exchanges only.
const std::vector<std::string> kCodes = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX",  "MEMX", "BYX",
                                         "EDGA", "CDRG", "VIRT", "GSCO", "JPMS", "UBSS", "CITD"};
// Trades draw only from the first this-many codes, NSDQ through EDGA; the remaining six codes
// appear only on depth rows.
constexpr std::size_t kExchangeCount = 8;

// depth_status cycles through these in order, one per kStatusEvery steps, so the first status, at
// step 250, uses the second entry.
const std::vector<std::string> kStatusTexts = {"Depth feed nominal", "Market maker quotes delayed",
                                               "Depth feed recovered",
                                               "Exchange NSDQ depth resumed"};

// Mixed into both the seed and the start price, so the same symbol and seed always give the same
// book while different symbols diverge.
std::uint64_t symbol_hash(const std::string& symbol) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : symbol) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

// Book arithmetic stays in whole cents and converts only on output, so prices never accumulate
// rounding; 1234 becomes 12.34.
double cents(std::int64_t value) {
    return static_cast<double>(value) / 100.0;
}

// An envelope's head: the map header, then "seq" and "type".
void head(MsgpackWriter& w, std::size_t fields, std::uint64_t seq, std::string_view type) {
    // The count includes the two head entries, so callers pass only their own field count and must
    // then write exactly that many key/value pairs, or the map is malformed.
    w.map(fields + 2);
    w.str("seq");
    w.uint(seq);
    w.str("type");
    w.str(type);
}

}  // namespace

// The start price lies between 500 and 4499 cents and comes from the symbol hash alone, so it does
// not depend on the seed.
Market::Market(std::string symbol, MarketOptions options)
    : symbol_(std::move(symbol)),
      options_(options),
      rng_(options.seed ^ symbol_hash(symbol_)),
      bid_cents_(500 + static_cast<std::int64_t>(symbol_hash(symbol_) % 4000)) {
    // Rows are filled position by position, bid before ask, each drawing from rng_ in a fixed
    // order; reordering these draws changes every later envelope for a given seed.
    for (int p = 0; p < kRowsPerSide; ++p) {
        for (bool bid : {true, false}) {
            Row& row = (bid ? bids_ : asks_)[p];
            // A few gaps so that inserts have somewhere to go from the start.
            row.present = std::uniform_int_distribution<int>(0, 9)(rng_) < 8;
            // Absent rows still get a price, size and code; opening() leaves them out and an
            // insert overwrites them.
            row.price = price_at(bid, p);
            row.size = random_size();
            row.exchange = random_code();
        }
    }
}

// Counts every envelope, then applies the options: a restart sets seq_ to 0 so this envelope is
// numbered 1, and a skip bumps seq_ once more so one number is missing. With skip_seq_every 3 the
// numbers run 1, 2, 4, 5, 6, 8. When both trigger on one envelope the restart runs first and the
// envelope is numbered 2.
std::uint64_t Market::next_seq() {
    ++envelopes_;
    if (options_.restart_seq_every != 0 && envelopes_ % options_.restart_seq_every == 0) {
        seq_ = 0;
    }
    if (options_.skip_seq_every != 0 && envelopes_ % options_.skip_seq_every == 0) {
        ++seq_;
    }
    return ++seq_;
}

// Two rows share each price level, so that levels aggregate several codes.
double Market::price_at(bool bid, int position) const {
    // Positions 0 and 1 sit at the best level, 2 and 3 one cent out, and so on; with bid_cents_
    // 1234 and the spread of 2, position 3 is 12.33 as a bid and 12.37 as an ask.
    const std::int64_t level = position / 2;
    return bid ? cents(bid_cents_ - level) : cents(bid_cents_ + spread_cents_ + level);
}

std::int64_t Market::random_size() {
    // Sizes are whole lots of 100, from 100 to 5000.
    return 100 * std::uniform_int_distribution<std::int64_t>(1, 50)(rng_);
}

const std::string& Market::random_code() {
    return kCodes[std::uniform_int_distribution<std::size_t>(0, kCodes.size() - 1)(rng_)];
}

// Now and then the price moves a cent; every present row is then re-priced, so that the book
// shifts as a whole instead of crossing.
void Market::walk() {
    // Two draws in a hundred move the price, and a second draw from the same distribution picks
    // the direction evenly.
    std::uniform_int_distribution<int> percent(0, 99);
    if (percent(rng_) < 2) {
        const std::int64_t before = bid_cents_;
        // The best bid never falls below 100 cents; a downward step at that floor leaves it
        // unchanged, and then nothing is queued.
        bid_cents_ = std::max<std::int64_t>(100, bid_cents_ + (percent(rng_) < 50 ? -1 : 1));
        if (bid_cents_ != before) {
            for (int p = 0; p < kRowsPerSide; ++p) {
                for (bool bid : {true, false}) {
                    if ((bid ? bids_ : asks_)[p].present) {
                        // Rows are queued by position, bid before ask; next() sends one per call
                        // and drops any deleted in the meantime.
                        refresh_.emplace_back(bid, p);
                    }
                }
            }
        }
    }
}

// The simulated clock starts at 09:30:00 and advances 50 ms per envelope.
std::string Market::time_text() const {
    // Twenty steps make one second and the modulo wraps past midnight; at steps_ 1200 the text is
    // 09:31:00.
    const std::uint64_t seconds = (9 * 3600 + 30 * 60 + steps_ / 20) % 86400;
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Both envelopes consume sequence numbers from next_seq(), so later next() output is numbered
// after them.
std::vector<std::string> Market::opening() {
    std::vector<std::string> out;
    {
        MsgpackWriter w;
        head(w, 4, next_seq(), "contract_info");
        w.str("symbol");
        w.str(symbol_);
        w.str("long_name");
        w.str(symbol_ + " Holdings Inc.");
        w.str("industry");
        w.str("Technology");
        w.str("category");
        w.str("Software");
        out.push_back(w.take());
    }
    MsgpackWriter w;
    head(w, 3, next_seq(), "snapshot");
    w.str("symbol");
    w.str(symbol_);
    for (bool bid : {true, false}) {
        const Side& side = bid ? bids_ : asks_;
        // MessagePack needs the element count before the elements, so present rows are counted
        // ahead of the array header.
        std::size_t present = 0;
        for (const Row& row : side) {
            present += row.present ? 1 : 0;
        }
        w.str(bid ? "bids" : "asks");
        w.array(present);
        for (int p = 0; p < kRowsPerSide; ++p) {
            const Row& row = side[p];
            if (!row.present) {
                continue;
            }
            // Each row carries its own position, so gaps in the book stay visible to the reader.
            w.map(5);
            w.str("position");
            w.integer(p);
            w.str("side");
            w.str(bid ? "bid" : "ask");
            w.str("price");
            w.float64(row.price);
            w.str("size");
            w.integer(row.size);
            w.str("exchange");
            w.str(row.exchange);
        }
    }
    out.push_back(w.take());
    return out;
}

std::string Market::next() {
    // steps_ grows on every call, refreshes included, and drives both the status interval and the
    // simulated clock.
    ++steps_;
    if (!refresh_.empty()) {
        auto [bid, position] = refresh_.front();
        refresh_.pop_front();
        // A queued row deleted since the move is dropped, and this call goes on to produce an
        // ordinary envelope.
        if ((bid ? bids_ : asks_)[position].present) {
            return depth(bid, position, 1);
        }
    }
    walk();
    // A pending refresh takes the step first, so a status appears on a multiple of kStatusEvery
    // only when the queue is empty then; otherwise that status is skipped.
    if (steps_ % kStatusEvery == 0) {
        return depth_status();
    }
    // One roll picks the side by parity and the action by range: below 10 insert, below 20 delete,
    // below 70 update, below 90 trade, else rt_volume. A range whose condition fails falls through
    // to the next, so a roll of 4 with no absent rows becomes a delete when more than three rows
    // are present, else an update.
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    const bool bid = roll % 2 == 0;
    Side& side = bid ? bids_ : asks_;
    std::vector<int> present;
    std::vector<int> absent;
    for (int p = 0; p < kRowsPerSide; ++p) {
        (side[p].present ? present : absent).push_back(p);
    }
    // Only ever called on a non-empty list; each call site checks this first.
    auto pick = [this](const std::vector<int>& positions) {
        return positions[std::uniform_int_distribution<std::size_t>(0, positions.size() - 1)(rng_)];
    };
    if (roll < 10 && !absent.empty()) {
        return depth(bid, pick(absent), 0);
    }
    // Deletes never take a side below three present rows.
    if (roll < 20 && present.size() > 3) {
        return depth(bid, pick(present), 2);
    }
    if (roll < 70 && !present.empty()) {
        return depth(bid, pick(present), 1);
    }
    if (roll < 90) {
        return trade();
    }
    return rt_volume();
}

// operation is 0 insert, 1 update or 2 delete; insert and update re-price the row at the current
// level, while a delete keeps the old price and exchange, which the envelope still carries with
// size 0.
std::string Market::depth(bool bid, int position, int operation) {
    Row& row = (bid ? bids_ : asks_)[position];
    if (operation == 2) {
        row.present = false;
        row.size = 0;
    } else {
        row.present = true;
        row.price = price_at(bid, position);
        row.size = random_size();
        // An insert always draws a new code and skips the one-in-ten draw, which short-circuits;
        // an update draws a new code one time in ten.
        if (operation == 0 || std::uniform_int_distribution<int>(0, 9)(rng_) == 0) {
            row.exchange = random_code();
        }
    }
    MsgpackWriter w;
    head(w, 7, next_seq(), "depth");
    w.str("symbol");
    w.str(symbol_);
    w.str("position");
    w.integer(position);
    w.str("operation");
    w.integer(operation);
    w.str("side");
    w.str(bid ? "bid" : "ask");
    w.str("price");
    w.float64(row.price);
    w.str("size");
    w.integer(row.size);
    w.str("exchange");
    w.str(row.exchange);
    return w.take();
}

std::string Market::trade() {
    // Prints at the best bid or best ask with equal odds, in sizes from 50 to 1000 by 50, and
    // feeds the running volume and notional read by rt_volume.
    const bool at_ask = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    const double price = at_ask ? cents(bid_cents_ + spread_cents_) : cents(bid_cents_);
    const std::int64_t size = std::uniform_int_distribution<std::int64_t>(1, 20)(rng_) * 50;
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    MsgpackWriter w;
    head(w, 5, next_seq(), "trade");
    w.str("symbol");
    w.str(symbol_);
    w.str("time");
    if (options_.stamp_trade_times) {
        // The stamp is nanoseconds of steady_clock since its own epoch, not a time of day.
        w.str(std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()));
    } else {
        w.str(time_text());
    }
    w.str("price");
    w.float64(price);
    w.str("size");
    w.integer(size);
    w.str("exchange");
    // Only the first kExchangeCount codes are drawn here.
    w.str(kCodes[std::uniform_int_distribution<std::size_t>(0, kExchangeCount - 1)(rng_)]);
    return w.take();
}

std::string Market::rt_volume() {
    MsgpackWriter w;
    head(w, 3, next_seq(), "rt_volume");
    w.str("symbol");
    w.str(symbol_);
    w.str("total_volume");
    w.float64(volume_);
    w.str("vwap");
    // Rounds to four decimals; trades of 100 at 10.00 and 300 at 10.02 give 4006 / 400 = 10.015.
    // Before any trade it reports the best bid.
    w.float64(volume_ > 0 ? std::round(notional_ / volume_ * 10000.0) / 10000.0
                          : cents(bid_cents_));
    return w.take();
}

std::string Market::depth_status() {
    MsgpackWriter w;
    head(w, 2, next_seq(), "depth_status");
    w.str("symbol");
    w.str(symbol_);
    w.str("message");
    // At step 250 the index is 1; at step 1000 it wraps to 0.
    w.str(kStatusTexts[(steps_ / kStatusEvery) % kStatusTexts.size()]);
    return w.take();
}

// ---------------------------------------------------------------------------------------------

BandFeed::BandFeed(const std::string& symbol, std::uint64_t seed)
    : rng_(seed ^ symbol_hash(symbol) ^ 0x5bd1e995ULL),
      reference_cents_(500 + static_cast<std::int64_t>(symbol_hash(symbol) % 4000)) {}

std::string BandFeed::next() {
    // The reference moves up to three cents either way per call and is floored at 100 cents.
    reference_cents_ += std::uniform_int_distribution<std::int64_t>(-3, 3)(rng_);
    if (reference_cents_ < 100) {
        reference_cents_ = 100;
    }
    // Bands 5% either side of the reference, on whole cents.
    const double up = std::round(static_cast<double>(reference_cents_) * 1.05) / 100.0;
    // With a reference of 1003 cents, 1053.15 rounds to 1053 and 952.85 to 953, giving 10.53 and
    // 9.53.
    const double down = std::round(static_cast<double>(reference_cents_) * 0.95) / 100.0;
    // ordered_json keeps type ahead of data in the dumped text.
    nlohmann::ordered_json text = {{"type", "Luld"},
                                   {"data", {{"limit_up", up}, {"limit_down", down}}}};
    return text.dump();
}

}  // namespace relay_sim
