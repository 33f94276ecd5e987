/*
 * Decodes a MessagePack payload into an L2Envelope: a map holding "seq", "type" and the fields of
 * one of six record kinds. decode_envelope first walks the map to check every entry, take "seq"
 * and find the "type" value. It then resolves the tag and runs read_map_fields for the chosen
 * record. That reader looks up each key in the record's Schema table and hands the value to the
 * read_into overload for the member's type. Keys may be names or small integer indices, and every
 * failure comes back as an error whose text names the field and what was expected.
 */
#include "messages.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "msgpack.hpp"

namespace tessary {

namespace {

// A tag's position here is its variant index: resolve_tag returns it, and the switch at the end of
// decode_envelope maps 0 to Depth through 5 to DepthStatus in this same order.
constexpr std::array<std::string_view, 6> kTags{
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status",
};

// Per record: the field names in declaration order and the members they fill, by index.
// `exchange` is the only field that may be absent.
template <class Record>
struct Schema;

// names and members must stay the same length and in the same order, since index i pairs the i-th
// name with the i-th member pointer. Snapshot rows sent as arrays are also read in this order,
// with the trailing exchange optional.
template <>
struct Schema<SnapshotEntry> {
    static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size",
                                                           "exchange"};
    static constexpr auto members =
        std::tuple{&SnapshotEntry::position, &SnapshotEntry::side, &SnapshotEntry::price,
                   &SnapshotEntry::size, &SnapshotEntry::exchange};
};

template <>
struct Schema<Depth> {
    // Each field takes one bit of a 32-bit mask in read_map_fields and required_fields, so a
    // record can hold at most 32 fields.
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
    // bids and asks go through the read_into overload for vectors of SnapshotEntry, which takes
    // each row as either a map or an array.
    static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
    static constexpr auto members = std::tuple{&Snapshot::symbol, &Snapshot::bids, &Snapshot::asks};
};

template <>
struct Schema<DepthStatus> {
    static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
    static constexpr auto members = std::tuple{&DepthStatus::symbol, &DepthStatus::message};
};

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence(const std::uint8_t* p, std::size_t left) {
    const std::uint8_t b0 = p[0];
    // Bytes below 0x80 are ASCII and stand alone. The caller guarantees left is at least 1, so
    // reading p[0] is in bounds.
    if (b0 < 0x80) {
        return 1;
    }
    // Checks the bound before it reads, so a sequence cut short by the end of the span yields 0
    // and never reads past it.
    auto continuation = [&](std::size_t i) { return i < left && (p[i] & 0xc0) == 0x80; };
    // 0xc0 and 0xc1 are excluded because they could only encode ASCII in an overlong form.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        return continuation(1) ? 2 : 0;
    }
    if (b0 >= 0xe0 && b0 <= 0xef) {
        // p[1] is read directly below, so the span must hold a second byte first.
        if (left < 2) {
            return 0;
        }
        const std::uint8_t b1 = p[1];
        // After 0xe0 the second byte must be 0xa0..0xbf, which rules out overlong forms. After
        // 0xed it must be 0x80..0x9f, which rules out surrogates: ED A0 80 (U+D800) returns 0.
        const bool second_ok = (b0 == 0xe0)   ? (b1 >= 0xa0 && b1 <= 0xbf)
                               : (b0 == 0xed) ? (b1 >= 0x80 && b1 <= 0x9f)
                                              : (b1 & 0xc0) == 0x80;
        return second_ok && continuation(2) ? 3 : 0;
    }
    if (b0 >= 0xf0 && b0 <= 0xf4) {
        if (left < 2) {
            return 0;
        }
        const std::uint8_t b1 = p[1];
        // After 0xf0 the second byte must be 0x90..0xbf (no overlong forms). After 0xf4 it must be
        // 0x80..0x8f, which keeps the value at or below U+10FFFF. Lead bytes 0xf5 to 0xff and
        // stray continuation bytes fall through to 0.
        const bool second_ok = (b0 == 0xf0)   ? (b1 >= 0x90 && b1 <= 0xbf)
                               : (b0 == 0xf4) ? (b1 >= 0x80 && b1 <= 0x8f)
                                              : (b1 & 0xc0) == 0x80;
        return second_ok && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // Most texts are ASCII: take eight such bytes at a time.
        if (left >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            // The mask keeps the high bit of each of the eight bytes, so a zero result means all
            // eight are ASCII. memcpy does the unaligned load without breaking aliasing rules.
            // Otherwise one sequence is decoded and the fast path is tried again.
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                left -= 8;
                continue;
            }
        }
        // An empty span never enters the loop, so it counts as valid.
        const std::size_t length = utf8_sequence(p, left);
        if (length == 0) {
            return false;
        }
        p += length;
        left -= length;
    }
    return true;
}

// The bytes as text, each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A failing byte is replaced and only that byte is skipped. A cut-short E2 82 thus gives
        // two U+FFFD: E2 fails for want of a third byte, then 82 fails as a lead byte.
        const std::size_t length = utf8_sequence(bytes.data() + i, bytes.size() - i);
        if (length == 0) {
            text += "\xef\xbf\xbd";
            ++i;
        } else {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Errors

tl::unexpected<Error> invalid_type(const MsgpackValue& value, std::string_view expected,
                                   std::string_view field) {
    // An empty field leaves out the suffix; that form is used for keys, headers and tags, which
    // belong to no field.
    std::string text = "invalid type: " + msgpack_describe(value) + ", expected ";
    text += expected;
    if (!field.empty()) {
        text += " for field `";
        text += field;
        text += '`';
    }
    return make_error(std::move(text));
}

tl::unexpected<Error> out_of_range(const MsgpackValue& value, std::string_view expected,
                                   std::string_view field) {
    // Unsigned encodings print uint_value and signed ones print int_value, so the text shows the
    // integer as it was sent.
    std::string text =
        "invalid value: integer `" +
        (value.is_unsigned() ? std::to_string(value.uint_value) : std::to_string(value.int_value)) +
        "`, expected ";
    text += expected;
    text += " for field `";
    text += field;
    text += '`';
    return make_error(std::move(text));
}

tl::unexpected<Error> duplicate_field(std::string_view field) {
    return make_error("duplicate field `" + std::string(field) + "`");
}

tl::unexpected<Error> missing_field(std::string_view field) {
    return make_error("missing field `" + std::string(field) + "`");
}

// Moves the error out of a failed result of any value type into one for another, which leaves the
// source error moved-from.
tl::unexpected<Error> forward(Error& error) {
    return tl::unexpected(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// Values by field type

constexpr std::string_view kExpectI32 = "a signed 32-bit integer";
constexpr std::string_view kExpectI64 = "a signed 64-bit integer";
constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
constexpr std::string_view kExpectF64 = "a 64-bit float";
constexpr std::string_view kExpectText = "a string";

// The unnamed nesting-depth parameter gives every read_into the same signature, so read_field can
// call any of them.
Result<void> read_into(std::string& out, MsgpackReader& reader, std::size_t,
                       std::string_view field) {
    auto value = reader.read();
    if (!value) {
        return forward(value.error());
    }
    // Binary values count as text too, but must still pass the same UTF-8 check as strings.
    if (!value->is_str_or_bin()) {
        return invalid_type(*value, kExpectText, field);
    }
    if (!valid_utf8(value->bytes)) {
        return make_error(
            "invalid value: bytes that are not valid UTF-8, expected a string for "
            "field `" +
            std::string(field) + "`");
    }
    out.assign(value->text());
    return {};
}

// Any integer encoding, range-checked against [min, max].
Result<void> read_integer(std::int64_t& out, MsgpackReader& reader, std::int64_t min,
                          std::int64_t max, std::string_view expected, std::string_view field) {
    auto value = reader.read();
    if (!value) {
        return forward(value.error());
    }
    if (value->family != MsgpackFamily::Integer) {
        return invalid_type(*value, expected, field);
    }
    // An unsigned value cannot be below min, which is negative in both callers, so only max is
    // checked. For 32 bits, uint 3000000000 exceeds 2147483647 and fails.
    if (value->is_unsigned()) {
        if (value->uint_value > static_cast<std::uint64_t>(max)) {
            return out_of_range(*value, expected, field);
        }
        out = static_cast<std::int64_t>(value->uint_value);
    } else {
        if (value->int_value < min || value->int_value > max) {
            return out_of_range(*value, expected, field);
        }
        out = value->int_value;
    }
    return {};
}

Result<void> read_into(std::int32_t& out, MsgpackReader& reader, std::size_t,
                       std::string_view field) {
    std::int64_t wide = 0;
    auto result = read_integer(wide, reader, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), kExpectI32, field);
    // The narrowing runs only after the range check, so no value is cut, and out is left unchanged
    // on failure.
    if (result) {
        out = static_cast<std::int32_t>(wide);
    }
    return result;
}

Result<void> read_into(std::int64_t& out, MsgpackReader& reader, std::size_t,
                       std::string_view field) {
    return read_integer(out, reader, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), kExpectI64, field);
}

Result<void> read_into(double& out, MsgpackReader& reader, std::size_t, std::string_view field) {
    auto value = reader.read();
    if (!value) {
        return forward(value.error());
    }
    switch (value->family) {
        case MsgpackFamily::Float:
            out = value->float_value;
            return {};
        case MsgpackFamily::Integer:
            // Integers become doubles. Magnitudes above 2^53 round to the nearest double, so
            // 2^53+1 reads as 2^53.
            out = value->is_unsigned() ? static_cast<double>(value->uint_value)
                                       : static_cast<double>(value->int_value);
            return {};
        default:
            return invalid_type(*value, kExpectF64, field);
    }
}

// Declared here so the unqualified read_into call in read_field can find it. Its definition needs
// read_entry, which in turn uses read_field.
Result<void> read_into(std::vector<SnapshotEntry>& out, MsgpackReader& reader,
                       std::size_t open_levels, std::string_view field);

// Sets field `index` of `record` from the next value.
template <class Record>
Result<void> read_field(Record& record, std::size_t index, MsgpackReader& reader,
                        std::size_t open_levels) {
    using S = Schema<Record>;
    Result<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (result = read_into(record.*std::get<I>(S::members), reader,
                                                 open_levels, S::names[I]),
                              true)
                           : false) ||
               ...);
    }
    (std::make_index_sequence<S::names.size()>{});
    return result;
}

// A field key: its index, -1 for an unknown name or index, or an error for a refused key type.
template <std::size_t N>
Result<int> resolve_key(const MsgpackValue& key, const std::array<std::string_view, N>& names) {
    if (key.is_str_or_bin()) {
        const std::string_view text = key.text();
        for (std::size_t i = 0; i < N; ++i) {
            if (text == names[i]) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // Only these three unsigned encodings are taken as indices, and any index at or past N is
    // treated as unknown. Every other key form (other integer widths, nil, floats, containers) is
    // refused with an error.
    if (key.encoding == MsgpackEncoding::PositiveFixint || key.encoding == MsgpackEncoding::Uint8 ||
        key.encoding == MsgpackEncoding::Uint64) {
        return key.uint_value < N ? static_cast<int>(key.uint_value) : -1;
    }
    return invalid_type(key, "a field name", {});
}

// One bit per field, by index: the fields that must be present.
template <class Record>
constexpr std::uint32_t required_fields() {
    // Computed at compile time: every field but "exchange" sets its bit. Trade gives 0b01111 = 15
    // and Depth gives 0b0111111 = 63.
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < Schema<Record>::names.size(); ++i) {
        if (Schema<Record>::names[i] != "exchange") {
            mask |= 1u << i;
        }
    }
    return mask;
}

// The first required field not in `seen`, in declaration order, fails.
template <class Record>
Result<void> check_required(std::uint32_t seen) {
    constexpr std::uint32_t kRequired = required_fields<Record>();
    if ((seen & kRequired) == kRequired) {
        return {};
    }
    // Scans from bit 0, so the earliest declared missing field is the one named. For a Trade with
    // seen = 0b00101, "time" is reported.
    for (std::size_t i = 0; i < Schema<Record>::names.size(); ++i) {
        if ((kRequired & ~seen & (1u << i)) != 0) {
            return missing_field(Schema<Record>::names[i]);
        }
    }
    return {};
}

bool is_envelope_key(const MsgpackValue& key) {
    return key.is_str_or_bin() && (key.text() == "seq" || key.text() == "type");
}

// Reads `entries` map entries into `record`, then checks its required fields. In the envelope
// the "seq" and "type" entries were handled already and are passed over.
template <class Record, bool kEnvelope>
Result<void> read_map_fields(Record& record, MsgpackReader& reader, std::uint32_t entries,
                             std::size_t open_levels) {
    std::uint32_t seen = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        auto key = reader.read();
        if (!key) {
            return forward(key.error());
        }
        // The first walk of decode_envelope already validated these values, so they are skipped
        // here without being checked again.
        if (kEnvelope && is_envelope_key(*key)) {
            if (auto skipped = reader.skip(open_levels); !skipped) {
                return skipped;
            }
            continue;
        }
        auto index = resolve_key(*key, Schema<Record>::names);
        if (!index) {
            return forward(index.error());
        }
        // Unknown names and indices are passed over; the current nesting depth goes to the
        // reader's skip.
        if (*index < 0) {
            if (auto skipped = reader.skip(open_levels); !skipped) {
                return skipped;
            }
            continue;
        }
        // Names and indices share the same bits, so "price" followed by key 2 in a Trade is a
        // duplicate. It is caught before the second value is read.
        const std::uint32_t bit = 1u << *index;
        if ((seen & bit) != 0) {
            return duplicate_field(Schema<Record>::names[static_cast<std::size_t>(*index)]);
        }
        seen |= bit;
        if (auto result = read_field(record, static_cast<std::size_t>(*index), reader, open_levels);
            !result) {
            return result;
        }
    }
    // Missing fields are checked only after every entry is read, so a bad value anywhere in the
    // map is reported before a missing field.
    return check_required<Record>(seen);
}

// One snapshot row: a map by the key rules, or an array of 4 or 5 fields in declaration order.
Result<void> read_entry(SnapshotEntry& entry, MsgpackReader& reader, std::size_t open_levels) {
    auto header = reader.read();
    if (!header) {
        return forward(header.error());
    }
    if (header->family == MsgpackFamily::Map) {
        // The row's own map is one level deeper than the array that holds it.
        return read_map_fields<SnapshotEntry, false>(entry, reader, header->length,
                                                     open_levels + 1);
    }
    if (header->family != MsgpackFamily::Array) {
        return invalid_type(*header, "struct SnapshotEntry", {});
    }
    constexpr std::size_t kFields = Schema<SnapshotEntry>::names.size();
    // At most five elements are read before the length is judged. A type error inside the row is
    // therefore reported ahead of a length error, and a sixth element is never read.
    const std::size_t count = std::min<std::size_t>(header->length, kFields);
    for (std::size_t i = 0; i < count; ++i) {
        if (auto result = read_field(entry, i, reader, open_levels + 1); !result) {
            return result;
        }
    }
    // Four elements are accepted and leave exchange at its default value. Three elements read all
    // three, then fail with "invalid length 3".
    if (header->length < kFields - 1) {
        return make_error("invalid length " + std::to_string(header->length) +
                          ", expected struct SnapshotEntry with 5 elements");
    }
    if (header->length > kFields) {
        return make_error("invalid length " + std::to_string(header->length) +
                          ", expected struct SnapshotEntry: only " + std::to_string(kFields) +
                          " elements were read");
    }
    return {};
}

Result<void> read_into(std::vector<SnapshotEntry>& out, MsgpackReader& reader,
                       std::size_t open_levels, std::string_view field) {
    auto header = reader.read();
    if (!header) {
        return forward(header.error());
    }
    if (header->family != MsgpackFamily::Array) {
        return invalid_type(*header, "an array", field);
    }
    // Every element takes at least one byte, so the length cannot make this reserve more than
    // the payload could fill.
    out.reserve(std::min<std::size_t>(header->length, reader.remaining()));
    // The array adds one level of nesting, and read_entry adds one more for each row's map or
    // array.
    for (std::uint32_t i = 0; i < header->length; ++i) {
        SnapshotEntry& entry = out.emplace_back();
        if (auto result = read_entry(entry, reader, open_levels + 1); !result) {
            return result;
        }
    }
    return {};
}

// The value of "type": a tag text or a variant index.
Result<std::size_t> resolve_tag(const MsgpackValue& value) {
    if (value.is_str_or_bin()) {
        const std::string_view text = value.text();
        for (std::size_t i = 0; i < kTags.size(); ++i) {
            if (text == kTags[i]) {
                return i;
            }
        }
        // The tag's bytes have not been checked as UTF-8, so lossy_utf8 makes them printable for
        // the message.
        std::string message = "unknown variant `" + lossy_utf8(value.bytes) + "`, expected one of";
        for (std::size_t i = 0; i < kTags.size(); ++i) {
            message += i == 0 ? " `" : ", `";
            message += kTags[i];
            message += '`';
        }
        return make_error(std::move(message));
    }
    // Tag indices accept the same three unsigned encodings as field keys, and the message's "0 to
    // 5" follows the six entries of kTags.
    if (value.encoding == MsgpackEncoding::PositiveFixint ||
        value.encoding == MsgpackEncoding::Uint8 || value.encoding == MsgpackEncoding::Uint64) {
        if (value.uint_value < kTags.size()) {
            return static_cast<std::size_t>(value.uint_value);
        }
        return make_error("invalid value: integer `" + std::to_string(value.uint_value) +
                          "`, expected variant index 0 to 5");
    }
    return invalid_type(value, "a variant name or index", {});
}

Result<std::uint64_t> read_seq(MsgpackReader& reader) {
    auto value = reader.read();
    if (!value) {
        return forward(value.error());
    }
    if (value->family != MsgpackFamily::Integer) {
        return invalid_type(*value, kExpectU64, "seq");
    }
    // Signed encodings are accepted when not negative: int8 5 gives 5, while int8 -1 is refused.
    if (value->is_unsigned()) {
        return value->uint_value;
    }
    if (value->int_value < 0) {
        return make_error("invalid value: integer `" + std::to_string(value->int_value) +
                          "`, expected " + std::string(kExpectU64) + " for field `seq`");
    }
    return static_cast<std::uint64_t>(value->int_value);
}

template <class Record>
Result<L2Envelope> decode_variant(std::span<const std::uint8_t> body, std::uint32_t entries,
                                  std::uint64_t seq) {
    // Constructs the variant's alternative in place so read_map_fields can fill it through
    // std::get.
    L2Envelope envelope{seq, L2Message(std::in_place_type<Record>)};
    MsgpackReader reader(body);
    // The body holds only the map's entries, after the header, so the reader starts at depth 1 and
    // walks all `entries` again.
    if (auto result =
            read_map_fields<Record, true>(std::get<Record>(envelope.message), reader, entries, 1);
        !result) {
        return forward(result.error());
    }
    return envelope;
}

}  // namespace

// Three walks over the map, all on the payload itself: the first checks that every entry is
// well-formed and takes "seq" and the position of "type"; then the tag is resolved; the last
// fills the variant. This keeps the error order of the message rules without buffering entries.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload) {
    // The payload must start with a map header; anything else is a type error for the whole
    // envelope.
    MsgpackReader reader(payload);
    auto head = reader.read();
    if (!head) {
        return forward(head.error());
    }
    if (head->family != MsgpackFamily::Map) {
        return invalid_type(*head, "struct L2Envelope", {});
    }
    // The entries start here. The third walk rereads them from this point without the map header.
    const std::size_t body_start = reader.position();

    bool seq_seen = false;
    std::uint64_t seq = 0;
    std::size_t type_value = 0;  // position of the first "type" value; 0 when there is none
    bool type_twice = false;
    for (std::uint32_t i = 0; i < head->length; ++i) {
        auto key = reader.read();
        if (!key) {
            return forward(key.error());
        }
        // Container and ext keys are refused during the first walk. Other non-text keys are left
        // for resolve_key to judge in the third walk.
        if (key->family == MsgpackFamily::Array || key->family == MsgpackFamily::Map ||
            key->family == MsgpackFamily::Ext) {
            return invalid_type(*key, "a field name", {});
        }
        if (key->is_str_or_bin()) {
            if (key->text() == "seq") {
                if (seq_seen) {
                    return duplicate_field("seq");
                }
                auto value = read_seq(reader);
                if (!value) {
                    return forward(value.error());
                }
                seq = *value;
                seq_seen = true;
                continue;
            }
            if (key->text() == "type") {
                // A value's position always comes after the map header, so 0 can never be a real
                // position and serves as "none seen".
                if (type_value == 0) {
                    type_value = reader.position();
                } else {
                    type_twice = true;
                }
            }
        }
        // Skipping each value also checks that it is well-formed, so later walks meet only entries
        // that this walk has passed.
        if (auto skipped = reader.skip(1); !skipped) {
            return forward(skipped.error());
        }
    }
    if (!seq_seen) {
        return missing_field("seq");
    }
    if (type_value == 0) {
        return missing_field("type");
    }
    // Rereads the first "type" value from its saved offset in the payload.
    MsgpackReader tag_reader(payload.subspan(type_value));
    auto tag_value = tag_reader.read();
    if (!tag_value) {
        return forward(tag_value.error());
    }
    auto tag = resolve_tag(*tag_value);
    if (!tag) {
        return forward(tag.error());
    }
    // A second "type" is reported only after the first tag resolves, so an unknown tag wins over
    // the duplicate.
    if (type_twice) {
        return duplicate_field("type");
    }

    // The body ends where the first walk stopped, which is just after the map's last entry.
    const auto body = payload.subspan(body_start, reader.position() - body_start);
    const std::uint32_t entries = head->length;
    // resolve_tag yields only 0 to 5, so the default branch is index 5, DepthStatus.
    switch (*tag) {
        case 0:
            return decode_variant<Depth>(body, entries, seq);
        case 1:
            return decode_variant<Trade>(body, entries, seq);
        case 2:
            return decode_variant<RtVolume>(body, entries, seq);
        case 3:
            return decode_variant<ContractInfo>(body, entries, seq);
        case 4:
            return decode_variant<Snapshot>(body, entries, seq);
        default:
            return decode_variant<DepthStatus>(body, entries, seq);
    }
}

}  // namespace tessary
