#include "feed/feed.hpp"

#include <string_view>
#include <variant>

#include "core/log.hpp"

namespace tessary {

namespace {

BookSide side_of(std::string_view side) {
    return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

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

DepthUpdate insert_of(SnapshotEntry& entry) {
    return DepthUpdate{std::move(entry.exchange), entry.price,           entry.size, entry.position,
                       side_of(entry.side),       DepthOperation::Insert};
}

}  // namespace

void check_seq_gap(std::string_view target, std::string_view label, std::uint64_t seq,
                   std::uint64_t& last_seq) {
    if (last_seq != 0 && seq > last_seq + 1) {
        log_target(target)->warn("{} seq gap: {} messages missed (last={}, got={})", label,
                                 seq - last_seq - 1, last_seq, seq);
    }
    last_seq = seq;
}

std::pair<FeedSenders, FeedChannels> make_feed_channels() {
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(kDepthCapacity);
    auto [trade_tx, trade_rx] = make_channel<TradePrint>(kTradeCapacity);
    auto [volume_tx, volume_rx] = make_channel<VolumeVwap>(kVolumeCapacity);
    auto [contract_tx, contract_rx] =
        make_channel<std::optional<ContractSummary>>(kContractCapacity);
    auto [status_tx, status_rx] = make_channel<std::string>(kStatusCapacity);
    return {FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                        std::move(contract_tx), std::move(status_tx)},
            FeedChannels{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                         std::move(contract_rx), std::move(status_rx),
                         std::make_shared<std::atomic<bool>>(false)}};
}

// Every record is built as a named local before it is sent: GCC 12 miscompiles class temporaries
// built inside a co_await full-expression (their members are destroyed twice).
// The senders stay references: no temporary binds to them, they belong to the calling feed task,
// and every caller awaits this at once, in the same full-expression. Copies would lock each
// channel twice more for every message.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<bool> forward_l2_message(L2Message message, Sender<DepthUpdate>& depth,
                                                Sender<TradePrint>& trade,
                                                Sender<VolumeVwap>& volume,
                                                Sender<std::optional<ContractSummary>>& contract,
                                                Sender<std::string>& status) {
    // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    if (auto* m = std::get_if<Depth>(&message)) {
        DepthUpdate update{
            std::move(m->exchange),    m->price, m->size, m->position, side_of(m->side),
            operation_of(m->operation)};
        const bool sent = co_await depth.send(std::move(update));
        co_return !sent;
    }
    if (auto* m = std::get_if<Trade>(&message)) {
        TradePrint print{std::move(m->time), std::move(m->exchange), m->price, m->size};
        const bool sent = co_await trade.send(std::move(print));
        co_return !sent;
    }
    if (auto* m = std::get_if<RtVolume>(&message)) {
        VolumeVwap values{m->total_volume, m->vwap};
        const bool sent = co_await volume.send(values);
        co_return !sent;
    }
    if (auto* m = std::get_if<ContractInfo>(&message)) {
        std::optional<ContractSummary> summary(ContractSummary{
            std::move(m->long_name), std::move(m->industry), std::move(m->category)});
        co_await contract.send(std::move(summary));
        co_return false;
    }
    if (auto* m = std::get_if<Snapshot>(&message)) {
        // A consumer gone mid-snapshot drops the rest silently; the next Depth, Trade or
        // RtVolume message reports it.
        for (auto* entries : {&m->bids, &m->asks}) {
            for (auto& entry : *entries) {
                DepthUpdate update = insert_of(entry);
                // Named: GCC 12 miscompiles a co_await on a temporary inside an if condition.
                const bool sent = co_await depth.send(std::move(update));
                if (!sent) {
                    co_return false;
                }
            }
        }
        co_return false;
    }
    if (auto* m = std::get_if<DepthStatus>(&message)) {
        co_await status.send(std::move(m->message));
    }
    co_return false;
}

}  // namespace tessary
