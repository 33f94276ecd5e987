// The relay message schema: the tag texts and, per record, its field names in declaration order
// and the members they fill. `exchange` is the only field that may be absent. Internal to wire/.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "wire/messages.hpp"

namespace tessary::detail {

// Maps relay tags to record types and field names to members, all by position. A tag's index in
// kTags is the number the decoders' variant switches and the fixint tag form use: 0 is depth and 5
// is depth_status. A field's index in names is both its element in members and its bit in the
// decoders' seen mask.
constexpr std::array<std::string_view, 6> kTags{
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status",
};

// Left undefined, so decoding any record without a specialisation below fails to compile.
template <class Record>
struct Schema;

template <>
struct Schema<SnapshotEntry> {
    // A snapshot row sent as an array is read in this order. A 4-element row omits exchange, so
    // exchange must stay last.
    static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size",
                                                           "exchange"};
    // Must match names in length and order. For example, "price" at index 2 sets bit 1<<2 and
    // fills SnapshotEntry::price.
    static constexpr auto members =
        std::tuple{&SnapshotEntry::position, &SnapshotEntry::side, &SnapshotEntry::price,
                   &SnapshotEntry::size, &SnapshotEntry::exchange};
};

template <>
struct Schema<Depth> {
    static constexpr std::array<std::string_view, 7> names{
        "symbol", "position", "operation", "side", "price", "size", "exchange"};
    static constexpr auto members =
        std::tuple{&Depth::symbol, &Depth::position, &Depth::operation, &Depth::side,
                   &Depth::price,  &Depth::size,     &Depth::exchange};
};

template <>
struct Schema<Trade> {
    static constexpr std::array<std::string_view, 5> names{"symbol", "time", "price", "size",
                                                           "exchange"};
    static constexpr auto members =
        std::tuple{&Trade::symbol, &Trade::time, &Trade::price, &Trade::size, &Trade::exchange};
};

template <>
struct Schema<RtVolume> {
    static constexpr std::array<std::string_view, 3> names{"symbol", "total_volume", "vwap"};
    static constexpr auto members =
        std::tuple{&RtVolume::symbol, &RtVolume::total_volume, &RtVolume::vwap};
};

template <>
struct Schema<ContractInfo> {
    static constexpr std::array<std::string_view, 4> names{"symbol", "long_name", "industry",
                                                           "category"};
    static constexpr auto members = std::tuple{&ContractInfo::symbol, &ContractInfo::long_name,
                                               &ContractInfo::industry, &ContractInfo::category};
};

template <>
struct Schema<Snapshot> {
    // Each of bids and asks is read as an array of SnapshotEntry rows, using that record's schema.
    static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
    static constexpr auto members = std::tuple{&Snapshot::symbol, &Snapshot::bids, &Snapshot::asks};
};

template <>
struct Schema<DepthStatus> {
    static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
    static constexpr auto members = std::tuple{&DepthStatus::symbol, &DepthStatus::message};
};

}  // namespace tessary::detail
