/*
 * Turns decoded L2 messages into the feed's own types and pushes each into its bounded channel.
 * make_feed_channels builds the five sender and receiver pairs together. forward_l2_message,
 * called per message by a reading task, returns true only when a Depth, Trade or RtVolume send
 * fails, that is, when the consumer is gone. Snapshots become a run of Insert depth updates, bids
 * before asks. The sequence checks warn when numbers skip ahead.
 */
#include "feed.hpp"

#include <string_view>
#include <variant>

#include "log.hpp"

namespace tessary {

namespace {

// Only the exact text "bid" is a bid; any other string, including empty or "Bid", counts as ask.
BookSide side_of(std::string_view side) {
    return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

// Code 0 inserts and 2 deletes; 1 and any unknown code become an update.
DepthOperation operation_of(std::int32_t code) {
    switch (code) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

// The exchange name is moved out of the snapshot entry, so the entry's exchange is empty or
// unspecified afterwards.
DepthUpdate insert_of(SnapshotEntry& entry) {
    return DepthUpdate{std::move(entry.exchange), entry.price,           entry.size, entry.position,
                       side_of(entry.side),       DepthOperation::Insert};
}

// A last_seq of 0 means nothing has been seen yet, so the first seq never warns. Example: last 5,
// got 9 warns 3 missed. A repeated or lower seq is not reported but still becomes last_seq.
void check_seq_gap(std::string_view target, std::string_view label, std::uint64_t seq,
                   std::uint64_t& last_seq) {
    if (last_seq != 0 && seq > last_seq + 1) {
        log_target(target)->warn("{} seq gap: {} messages missed (last={}, got={})", label,
                                 seq - last_seq - 1, last_seq, seq);
    }
    last_seq = seq;
}

}  // namespace

std::pair<FeedSenders, FeedChannels> make_feed_channels() {
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(kDepthCapacity);
    auto [trade_tx, trade_rx] = make_channel<TradePrint>(kTradeCapacity);
    auto [volume_tx, volume_rx] = make_channel<VolumeVwap>(kVolumeCapacity);
    auto [contract_tx, contract_rx] =
        make_channel<std::optional<ContractSummary>>(kContractCapacity);
    auto [status_tx, status_rx] = make_channel<std::string>(kStatusCapacity);
    // The shared atomic flag starts false and is the only member not taken from a channel pair.
    return {FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                        std::move(contract_tx), std::move(status_tx)},
            FeedChannels{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                         std::move(contract_rx), std::move(status_rx),
                         std::make_shared<std::atomic<bool>>(false)}};
}

boost::asio::awaitable<bool> forward_l2_message(L2Message message, Sender<DepthUpdate>& depth,
                                                Sender<TradePrint>& trade,
                                                Sender<VolumeVwap>& volume,
                                                Sender<std::optional<ContractSummary>>& contract,
                                                Sender<std::string>& status) {
    if (auto* m = std::get_if<Depth>(&message)) {
        co_return !co_await depth.send(DepthUpdate{std::move(m->exchange), m->price, m->size,
                                                   m->position, side_of(m->side),
                                                   operation_of(m->operation)});
    }
    if (auto* m = std::get_if<Trade>(&message)) {
        co_return !co_await trade.send(
            TradePrint{std::move(m->time), std::move(m->exchange), m->price, m->size});
    }
    if (auto* m = std::get_if<RtVolume>(&message)) {
        co_return !co_await volume.send(VolumeVwap{m->total_volume, m->vwap});
    }
    if (auto* m = std::get_if<ContractInfo>(&message)) {
        // The send result is ignored, so ContractInfo never reports a gone consumer.
        co_await contract.send(ContractSummary{std::move(m->long_name), std::move(m->industry),
                                               std::move(m->category)});
        co_return false;
    }
    if (auto* m = std::get_if<Snapshot>(&message)) {
        // A consumer gone mid-snapshot drops the rest silently; the next Depth, Trade or
        // RtVolume message reports it.
        for (auto& entry : m->bids) {
            if (!co_await depth.send(insert_of(entry))) {
                co_return false;
            }
        }
        for (auto& entry : m->asks) {
            if (!co_await depth.send(insert_of(entry))) {
                co_return false;
            }
        }
        co_return false;
    }
    if (auto* m = std::get_if<DepthStatus>(&message)) {
        // The status send result is ignored as well; any other variant falls through to false.
        co_await status.send(std::move(m->message));
    }
    co_return false;
}

// WebSocket and QUIC gaps log under their own client targets with distinct labels.
void check_seq_gap_ws(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(kTargetWsClient, "L2", seq, last_seq);
}

void check_seq_gap_quic(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(kTargetQuicClient, "L2 QUIC", seq, last_seq);
}

}  // namespace tessary
