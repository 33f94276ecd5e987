#include "wire/messages.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "text/utf8.hpp"
#include "wire/msgpack.hpp"

namespace tessary {

namespace {

constexpr std::array<std::string_view, 6> kTags{
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status",
};

// Per record: the field names in declaration order and the members they fill, by index.
// `exchange` is the only field that may be absent.
template <class Record>
struct Schema;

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
    static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
    static constexpr auto members = std::tuple{&Snapshot::symbol, &Snapshot::bids, &Snapshot::asks};
};

template <>
struct Schema<DepthStatus> {
    static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
    static constexpr auto members = std::tuple{&DepthStatus::symbol, &DepthStatus::message};
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------------------------------------
// Errors. The steps below return true to go on; a failing one leaves its error here. Keeping
// the error out of the return values keeps the successful path free of result objects.

class Failure {
  public:
    bool set(Error error) {
        error_ = std::move(error);
        return false;
    }
    bool set(MsgpackStatus status) { return set(msgpack_error(status)); }
    Error take() { return std::move(error_); }

  private:
    Error error_;
};

Error text_error(std::string text) {
    return Error{std::move(text), {}};
}

Error invalid_type(const MsgpackValue& value, std::string_view expected, std::string_view field) {
    std::string text = "invalid type: " + msgpack_describe(value) + ", expected ";
    text += expected;
    if (!field.empty()) {
        text += " for field `";
        text += field;
        text += '`';
    }
    return text_error(std::move(text));
}

Error out_of_range(const MsgpackValue& value, std::string_view expected, std::string_view field) {
    std::string text =
        "invalid value: integer `" +
        (value.is_unsigned() ? std::to_string(value.uint_value) : std::to_string(value.int_value)) +
        "`, expected ";
    text += expected;
    text += " for field `";
    text += field;
    text += '`';
    return text_error(std::move(text));
}

Error duplicate_field(std::string_view field) {
    return text_error("duplicate field `" + std::string(field) + "`");
}

Error missing_field(std::string_view field) {
    return text_error("missing field `" + std::string(field) + "`");
}

// ---------------------------------------------------------------------------------------------
// Values by field type

constexpr std::string_view kExpectI32 = "a signed 32-bit integer";
constexpr std::string_view kExpectI64 = "a signed 64-bit integer";
constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
constexpr std::string_view kExpectF64 = "a 64-bit float";
constexpr std::string_view kExpectText = "a string";

bool read_into(std::string& out, MsgpackReader& reader, std::size_t, std::string_view field,
               Failure& failure) {
    MsgpackValue value;
    if (const MsgpackStatus status = reader.next(value); status != MsgpackStatus::Ok) {
        return failure.set(status);
    }
    if (!value.is_str_or_bin()) {
        return failure.set(invalid_type(value, kExpectText, field));
    }
    if (!is_valid_utf8(as_text(value.bytes))) {
        return failure.set(
            text_error("invalid value: bytes that are not valid UTF-8, expected a string for "
                       "field `" +
                       std::string(field) + "`"));
    }
    out.assign(value.text());
    return true;
}

// Any integer encoding, range-checked against [min, max].
bool read_integer(std::int64_t& out, MsgpackReader& reader, std::int64_t min, std::int64_t max,
                  std::string_view expected, std::string_view field, Failure& failure) {
    MsgpackValue value;
    if (const MsgpackStatus status = reader.next(value); status != MsgpackStatus::Ok) {
        return failure.set(status);
    }
    if (value.family != MsgpackFamily::Integer) {
        return failure.set(invalid_type(value, expected, field));
    }
    if (value.is_unsigned()) {
        if (value.uint_value > static_cast<std::uint64_t>(max)) {
            return failure.set(out_of_range(value, expected, field));
        }
        out = static_cast<std::int64_t>(value.uint_value);
    } else {
        if (value.int_value < min || value.int_value > max) {
            return failure.set(out_of_range(value, expected, field));
        }
        out = value.int_value;
    }
    return true;
}

bool read_into(std::int32_t& out, MsgpackReader& reader, std::size_t, std::string_view field,
               Failure& failure) {
    std::int64_t wide = 0;
    if (!read_integer(wide, reader, std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), kExpectI32, field, failure)) {
        return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
}

bool read_into(std::int64_t& out, MsgpackReader& reader, std::size_t, std::string_view field,
               Failure& failure) {
    return read_integer(out, reader, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), kExpectI64, field, failure);
}

bool read_into(double& out, MsgpackReader& reader, std::size_t, std::string_view field,
               Failure& failure) {
    MsgpackValue value;
    if (const MsgpackStatus status = reader.next(value); status != MsgpackStatus::Ok) {
        return failure.set(status);
    }
    switch (value.family) {
        case MsgpackFamily::Float:
            out = value.float_value;
            return true;
        case MsgpackFamily::Integer:
            out = value.is_unsigned() ? static_cast<double>(value.uint_value)
                                      : static_cast<double>(value.int_value);
            return true;
        default:
            return failure.set(invalid_type(value, kExpectF64, field));
    }
}

bool read_into(std::vector<SnapshotEntry>& out, MsgpackReader& reader, std::size_t open_levels,
               std::string_view field, Failure& failure);

// Sets field `index` of `record` from the next value.
template <class Record, std::size_t I = 0>
bool read_field(Record& record, std::size_t index, MsgpackReader& reader, std::size_t open_levels,
                Failure& failure) {
    using S = Schema<Record>;
    if constexpr (I < S::names.size()) {
        if (index == I) {
            return read_into(record.*std::get<I>(S::members), reader, open_levels, S::names[I],
                             failure);
        }
        return read_field<Record, I + 1>(record, index, reader, open_levels, failure);
    } else {
        return true;
    }
}

// Names are short, so a plain loop beats a call to memcmp.
bool same_text(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] != name[i]) {
            return false;
        }
    }
    return true;
}

// The index of `text` among `names`, or -1. Records have at most seven fields, and the length
// and first-byte tests turn nearly every other name away at once. `text` is not empty.
template <std::size_t N>
int find_name(std::string_view text, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text.size() == names[i].size() && text[0] == names[i][0] && same_text(text, names[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A field key: its index in `index`, -1 for an unknown name or index; false for a refused key.
template <std::size_t N>
bool resolve_key(const MsgpackValue& key, const std::array<std::string_view, N>& names, int& index,
                 Failure& failure) {
    if (key.is_str_or_bin()) {
        index = key.length == 0 ? -1 : find_name(key.text(), names);
        return true;
    }
    if (key.encoding == MsgpackEncoding::PositiveFixint || key.encoding == MsgpackEncoding::Uint8 ||
        key.encoding == MsgpackEncoding::Uint64) {
        index = key.uint_value < N ? static_cast<int>(key.uint_value) : -1;
        return true;
    }
    return failure.set(invalid_type(key, "a field name", {}));
}

// One bit per field, by index: the fields that must be present.
template <class Record>
constexpr std::uint32_t required_fields() {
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
bool check_required(std::uint32_t seen, Failure& failure) {
    constexpr std::uint32_t kRequired = required_fields<Record>();
    if ((seen & kRequired) == kRequired) {
        return true;
    }
    for (std::size_t i = 0; i < Schema<Record>::names.size(); ++i) {
        if ((kRequired & ~seen & (1u << i)) != 0) {
            return failure.set(missing_field(Schema<Record>::names[i]));
        }
    }
    return true;
}

bool is_envelope_key(const MsgpackValue& key) {
    return key.is_str_or_bin() && (same_text(key.text(), "seq") || same_text(key.text(), "type"));
}

// One entry of a record's map: an unknown key leaves its value unread (`value_read` false); a
// known one reads the value into its field, once.
template <class Record>
bool apply_entry(Record& record, const MsgpackValue& key, MsgpackReader& reader,
                 std::uint32_t& seen, std::size_t open_levels, bool& value_read, Failure& failure) {
    int index = -1;
    if (!resolve_key(key, Schema<Record>::names, index, failure)) {
        return false;
    }
    value_read = index >= 0;
    if (index < 0) {
        return true;
    }
    const std::uint32_t bit = 1u << index;
    if ((seen & bit) != 0) {
        return failure.set(duplicate_field(Schema<Record>::names[static_cast<std::size_t>(index)]));
    }
    seen |= bit;
    return read_field(record, static_cast<std::size_t>(index), reader, open_levels, failure);
}

// Reads `entries` map entries into `record`, then checks its required fields. In the envelope
// the "seq" and "type" entries were handled already and are passed over.
template <class Record, bool kEnvelope>
bool read_map_fields(Record& record, MsgpackReader& reader, std::uint32_t entries,
                     std::size_t open_levels, Failure& failure) {
    std::uint32_t seen = 0;
    MsgpackValue key;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (const MsgpackStatus status = reader.next(key); status != MsgpackStatus::Ok) {
            return failure.set(status);
        }
        bool value_read = false;
        if (!kEnvelope || !is_envelope_key(key)) {
            if (!apply_entry(record, key, reader, seen, open_levels, value_read, failure)) {
                return false;
            }
        }
        if (!value_read) {
            if (const MsgpackStatus status = reader.skip_value(open_levels);
                status != MsgpackStatus::Ok) {
                return failure.set(status);
            }
        }
    }
    return check_required<Record>(seen, failure);
}

// One snapshot row: a map by the key rules, or an array of 4 or 5 fields in declaration order.
bool read_entry(SnapshotEntry& entry, MsgpackReader& reader, std::size_t open_levels,
                Failure& failure) {
    MsgpackValue header;
    if (const MsgpackStatus status = reader.next(header); status != MsgpackStatus::Ok) {
        return failure.set(status);
    }
    if (header.family == MsgpackFamily::Map) {
        return read_map_fields<SnapshotEntry, false>(entry, reader, header.length, open_levels + 1,
                                                     failure);
    }
    if (header.family != MsgpackFamily::Array) {
        return failure.set(invalid_type(header, "struct SnapshotEntry", {}));
    }
    constexpr std::size_t kFields = Schema<SnapshotEntry>::names.size();
    const std::size_t count = std::min<std::size_t>(header.length, kFields);
    for (std::size_t i = 0; i < count; ++i) {
        if (!read_field(entry, i, reader, open_levels + 1, failure)) {
            return false;
        }
    }
    if (header.length < kFields - 1) {
        return failure.set(text_error("invalid length " + std::to_string(header.length) +
                                      ", expected struct SnapshotEntry with 5 elements"));
    }
    if (header.length > kFields) {
        return failure.set(text_error("invalid length " + std::to_string(header.length) +
                                      ", expected struct SnapshotEntry: only " +
                                      std::to_string(kFields) + " elements were read"));
    }
    return true;
}

bool read_into(std::vector<SnapshotEntry>& out, MsgpackReader& reader, std::size_t open_levels,
               std::string_view field, Failure& failure) {
    MsgpackValue header;
    if (const MsgpackStatus status = reader.next(header); status != MsgpackStatus::Ok) {
        return failure.set(status);
    }
    if (header.family != MsgpackFamily::Array) {
        return failure.set(invalid_type(header, "an array", field));
    }
    // Every element takes at least one byte, so the length cannot make this reserve more than
    // the payload could fill.
    out.reserve(std::min<std::size_t>(header.length, reader.remaining()));
    for (std::uint32_t i = 0; i < header.length; ++i) {
        if (!read_entry(out.emplace_back(), reader, open_levels + 1, failure)) {
            return false;
        }
    }
    return true;
}

// The value of "type": a tag text or a variant index.
bool resolve_tag(const MsgpackValue& value, std::size_t& tag, Failure& failure) {
    if (value.is_str_or_bin()) {
        const int found = value.length == 0 ? -1 : find_name(value.text(), kTags);
        if (found >= 0) {
            tag = static_cast<std::size_t>(found);
            return true;
        }
        std::string message =
            "unknown variant `" + replace_invalid_utf8(as_text(value.bytes)) + "`, expected one of";
        for (std::size_t i = 0; i < kTags.size(); ++i) {
            message += i == 0 ? " `" : ", `";
            message += kTags[i];
            message += '`';
        }
        return failure.set(text_error(std::move(message)));
    }
    if (value.encoding == MsgpackEncoding::PositiveFixint ||
        value.encoding == MsgpackEncoding::Uint8 || value.encoding == MsgpackEncoding::Uint64) {
        if (value.uint_value < kTags.size()) {
            tag = static_cast<std::size_t>(value.uint_value);
            return true;
        }
        return failure.set(text_error("invalid value: integer `" +
                                      std::to_string(value.uint_value) +
                                      "`, expected variant index 0 to 5"));
    }
    return failure.set(invalid_type(value, "a variant name or index", {}));
}

bool read_seq(MsgpackReader& reader, std::uint64_t& seq, Failure& failure) {
    MsgpackValue value;
    if (const MsgpackStatus status = reader.next(value); status != MsgpackStatus::Ok) {
        return failure.set(status);
    }
    if (value.family != MsgpackFamily::Integer) {
        return failure.set(invalid_type(value, kExpectU64, "seq"));
    }
    if (value.is_unsigned()) {
        seq = value.uint_value;
        return true;
    }
    if (value.int_value < 0) {
        return failure.set(text_error("invalid value: integer `" + std::to_string(value.int_value) +
                                      "`, expected " + std::string(kExpectU64) +
                                      " for field `seq`"));
    }
    seq = static_cast<std::uint64_t>(value.int_value);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The envelope

// An envelope entry that is neither "seq" nor "type", met before the tag.
struct FieldEntry {
    MsgpackValue key;
    std::size_t value_position;
};
static_assert(std::is_trivially_destructible_v<FieldEntry>);

// Fields met before "type" are kept until the tag is known; an envelope with more of them than
// this is read a second time from the payload instead.
constexpr std::size_t kBufferedEntries = 24;

// Room for the kept fields, left uninitialised: each decode fills only what it uses.
struct FieldSlots {
    FieldSlots() {}
    const FieldEntry& operator[](std::size_t i) const { return items[i]; }
    void emplace(std::size_t i, const MsgpackValue& key, std::size_t value_position) {
        new (&items[i]) FieldEntry{key, value_position};
    }
    union {
        FieldEntry items[kBufferedEntries];
    };
};

// The walk over the envelope map, shared by its generic start and its per-variant rest.
struct EnvelopeScan {
    explicit EnvelopeScan(std::span<const std::uint8_t> data) : payload(data), reader(data) {}

    std::span<const std::uint8_t> payload;
    MsgpackReader reader;
    std::uint32_t entries = 0;  // in the map
    std::uint32_t next = 0;     // the next entry to read
    std::size_t body_start = 0;
    bool seq_seen = false;
    std::uint64_t seq = 0;
    std::size_t field_count = 0;
    FieldSlots fields;
    Failure failure;
};

bool is_rejected_envelope_key(const MsgpackValue& key) {
    return key.family == MsgpackFamily::Array || key.family == MsgpackFamily::Map ||
           key.family == MsgpackFamily::Ext;
}

// A "seq" entry, its key just read: a second one, or a value that is not a non-negative
// integer, fails at once.
bool take_seq(EnvelopeScan& scan) {
    if (scan.seq_seen) {
        return scan.failure.set(duplicate_field("seq"));
    }
    scan.seq_seen = true;
    return read_seq(scan.reader, scan.seq, scan.failure);
}

tl::unexpected<Error> failed(EnvelopeScan& scan) {
    return tl::unexpected(scan.failure.take());
}

// The rest of the walk once the tag is known: fields met before it are read from their kept
// positions, later ones as they come. A field that fails is remembered, not reported, until the
// map is known to be well-formed and "seq" and "type" are settled, so the reported error is the
// one the order of the decode meets first.
template <class Record>
Result<L2Envelope> finish_envelope(EnvelopeScan& scan) {
    Result<L2Envelope> result(tl::in_place);
    Record& record = result->message.template emplace<Record>();
    std::uint32_t seen = 0;
    bool field_failed = false;
    Failure field_failure;
    bool value_read = false;
    for (std::size_t i = 0; i < scan.field_count && !field_failed; ++i) {
        MsgpackReader reader(scan.payload.subspan(scan.fields[i].value_position));
        field_failed =
            !apply_entry(record, scan.fields[i].key, reader, seen, 1, value_read, field_failure);
    }
    bool type_twice = false;
    MsgpackValue key;
    for (; scan.next < scan.entries; ++scan.next) {
        if (const MsgpackStatus status = scan.reader.next(key); status != MsgpackStatus::Ok) {
            scan.failure.set(status);
            return failed(scan);
        }
        if (is_rejected_envelope_key(key)) {
            scan.failure.set(invalid_type(key, "a field name", {}));
            return failed(scan);
        }
        if (key.is_str_or_bin() && same_text(key.text(), "seq")) {
            if (!take_seq(scan)) {
                return failed(scan);
            }
            continue;
        }
        if (key.is_str_or_bin() && same_text(key.text(), "type")) {
            type_twice = true;
        } else if (!field_failed) {
            // On success the value has been read whole, which checks it as skipping would.
            MsgpackReader value_reader = scan.reader;
            if (apply_entry(record, key, value_reader, seen, 1, value_read, field_failure)) {
                if (value_read) {
                    scan.reader = value_reader;
                    continue;
                }
            } else {
                field_failed = true;
            }
        }
        if (const MsgpackStatus status = scan.reader.skip_value(1); status != MsgpackStatus::Ok) {
            scan.failure.set(status);
            return failed(scan);
        }
    }
    if (!scan.seq_seen) {
        return tl::unexpected(missing_field("seq"));
    }
    if (type_twice) {
        return tl::unexpected(duplicate_field("type"));
    }
    if (field_failed || !check_required<Record>(seen, field_failure)) {
        return tl::unexpected(field_failure.take());
    }
    result->seq = scan.seq;
    return result;
}

// The envelope read a second time, entry by entry, for maps with many fields before "type".
template <class Record>
Result<L2Envelope> reread_envelope(EnvelopeScan& scan) {
    Result<L2Envelope> result(tl::in_place,
                              L2Envelope{scan.seq, L2Message(std::in_place_type<Record>)});
    MsgpackReader reader(
        scan.payload.subspan(scan.body_start, scan.reader.position() - scan.body_start));
    if (!read_map_fields<Record, true>(std::get<Record>(result->message), reader, scan.entries, 1,
                                       scan.failure)) {
        return failed(scan);
    }
    return result;
}

template <template <class> class Step>
Result<L2Envelope> for_variant(std::size_t tag, EnvelopeScan& scan) {
    switch (tag) {
        case 0:
            return Step<Depth>::run(scan);
        case 1:
            return Step<Trade>::run(scan);
        case 2:
            return Step<RtVolume>::run(scan);
        case 3:
            return Step<ContractInfo>::run(scan);
        case 4:
            return Step<Snapshot>::run(scan);
        default:
            return Step<DepthStatus>::run(scan);
    }
}

template <class Record>
struct Finish {
    static Result<L2Envelope> run(EnvelopeScan& scan) { return finish_envelope<Record>(scan); }
};

template <class Record>
struct Reread {
    static Result<L2Envelope> run(EnvelopeScan& scan) { return reread_envelope<Record>(scan); }
};

}  // namespace

// One walk over the map in the common case: entries before "type" are checked and kept, the tag
// is resolved when met, and from there the variant's fields are read in place. The error
// reported is still the first one in the order of the decode's steps: every structural fault of
// the map, then "seq", then the tag, then the fields in wire order, then absent fields.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload) {
    EnvelopeScan scan(payload);
    MsgpackValue head;
    if (const MsgpackStatus status = scan.reader.next(head); status != MsgpackStatus::Ok) {
        return tl::unexpected(msgpack_error(status));
    }
    if (head.family != MsgpackFamily::Map) {
        return tl::unexpected(invalid_type(head, "struct L2Envelope", {}));
    }
    scan.entries = head.length;
    scan.body_start = scan.reader.position();

    bool type_seen = false;
    bool type_twice = false;
    bool tag_failed = false;
    Failure tag_failure;
    std::size_t tag = 0;
    MsgpackValue key;
    for (; scan.next < scan.entries; ++scan.next) {
        if (const MsgpackStatus status = scan.reader.next(key); status != MsgpackStatus::Ok) {
            return tl::unexpected(msgpack_error(status));
        }
        if (is_rejected_envelope_key(key)) {
            return tl::unexpected(invalid_type(key, "a field name", {}));
        }
        if (key.is_str_or_bin() && same_text(key.text(), "seq")) {
            if (!take_seq(scan)) {
                return failed(scan);
            }
            continue;
        }
        if (key.is_str_or_bin() && same_text(key.text(), "type")) {
            if (type_seen) {
                type_twice = true;
            } else {
                type_seen = true;
                // A value that cannot be read is left to the skip below to report.
                MsgpackReader tag_reader = scan.reader;
                MsgpackValue tag_value;
                if (tag_reader.next(tag_value) == MsgpackStatus::Ok) {
                    tag_failed = !resolve_tag(tag_value, tag, tag_failure);
                    if (!tag_failed && scan.field_count <= kBufferedEntries) {
                        if (const MsgpackStatus status = scan.reader.skip_value(1);
                            status != MsgpackStatus::Ok) {
                            return tl::unexpected(msgpack_error(status));
                        }
                        ++scan.next;
                        return for_variant<Finish>(tag, scan);
                    }
                }
            }
        } else {
            if (scan.field_count < kBufferedEntries) {
                scan.fields.emplace(scan.field_count, key, scan.reader.position());
            }
            ++scan.field_count;
        }
        if (const MsgpackStatus status = scan.reader.skip_value(1); status != MsgpackStatus::Ok) {
            return tl::unexpected(msgpack_error(status));
        }
    }
    if (!scan.seq_seen) {
        return tl::unexpected(missing_field("seq"));
    }
    if (!type_seen) {
        return tl::unexpected(missing_field("type"));
    }
    if (tag_failed) {
        return tl::unexpected(tag_failure.take());
    }
    if (type_twice) {
        return tl::unexpected(duplicate_field("type"));
    }
    return for_variant<Reread>(tag, scan);
}

}  // namespace tessary
