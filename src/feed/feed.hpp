// Records that the feeds deliver to the application.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.hpp"
#include "model/book.hpp"
#include "model/records.hpp"
#include "wire/messages.hpp"

namespace tessary {

// The application's ends of one feed: five bounded channels and the feed's connection flag.
struct FeedChannels {
    Receiver<DepthUpdate> depth_rx;
    Receiver<TradePrint> trade_rx;
    Receiver<VolumeVwap> volume_rx;
    Receiver<std::optional<ContractSummary>> contract_rx;
    Receiver<std::string> status_rx;
    std::shared_ptr<std::atomic<bool>> connected;
};

// The feed task's ends of the same channels.
struct FeedSenders {
    Sender<DepthUpdate> depth;
    Sender<TradePrint> trade;
    Sender<VolumeVwap> volume;
    Sender<std::optional<ContractSummary>> contract;
    Sender<std::string> status;
};

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kContractCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;

// A fresh set of channels with their capacities; `connected` starts false.
std::pair<FeedSenders, FeedChannels> make_feed_channels();

// Converts one relay message into the feed records and sends them, waiting for room. True when
// the depth, trade or volume consumer is gone (the application has stopped reading).
// Await it at once: it keeps references to the senders.
boost::asio::awaitable<bool> forward_l2_message(L2Message message, Sender<DepthUpdate>& depth,
                                                Sender<TradePrint>& trade,
                                                Sender<VolumeVwap>& volume,
                                                Sender<std::optional<ContractSummary>>& contract,
                                                Sender<std::string>& status);

// The sequence-gap check each relay client builds its own on: a WARN line of `target`, "<label>
// seq gap: ...", when envelopes were skipped, then `last_seq` becomes `seq`.
void check_seq_gap(std::string_view target, std::string_view label, std::uint64_t seq,
                   std::uint64_t& last_seq);

}  // namespace tessary
