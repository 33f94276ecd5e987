// The relay message model and its MessagePack decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tessary {

// One row of a Snapshot's bids or asks. On the wire it is either a map keyed by field name or
// field index, or an array of 4 or 5 values in this member order. `exchange` is the only member
// that may be absent, and it then stays empty.
struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const SnapshotEntry&) const = default;
};

// Only `exchange` may be absent, and it then stays empty; every other member must appear exactly
// once in the envelope map.
struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Depth&) const = default;
};

// As with Depth, only `exchange` may be absent.
struct Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Trade&) const = default;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const RtVolume&) const = default;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const ContractInfo&) const = default;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;

    bool operator==(const Snapshot&) const = default;
};

struct DepthStatus {
    std::string symbol;
    std::string message;

    bool operator==(const DepthStatus&) const = default;
};

// Variant index = the wire index of the tag (0 "depth" ... 5 "depth_status").
using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus>;

// `seq` comes from the envelope's "seq" entry, which must be a non-negative integer; `message`
// holds the record chosen by the "type" entry.
struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;

    bool operator==(const L2Envelope&) const = default;
};

// Decodes one payload (a frame, a datagram or a stream message). Pure; never throws.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload);

}  // namespace tessary
