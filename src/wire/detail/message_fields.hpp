// The field readers of the relay message decoder: each reads one value into a record's field
// and, when it does not qualify, leaves the error text in a Failure. Internal to wire/: inline,
// since the decoder's speed depends on them being compiled into its walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "text/utf8.hpp"
#include "wire/detail/message_schema.hpp"
#include "wire/messages.hpp"
#include "wire/msgpack.hpp"

namespace tessary::detail {

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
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

Error text_error(std::string text);
// "invalid type: <what was found>, expected <expected>[ for field `<field>`]"
Error invalid_type(const MsgpackValue& value, std::string_view expected, std::string_view field);
// "invalid value: integer `<value>`, expected <expected> for field `<field>`"
Error out_of_range(const MsgpackValue& value, std::string_view expected, std::string_view field);
Error duplicate_field(std::string_view field);
Error missing_field(std::string_view field);

// ---------------------------------------------------------------------------------------------
// Values by field type

inline constexpr std::string_view kExpectI32 = "a signed 32-bit integer";
inline constexpr std::string_view kExpectI64 = "a signed 64-bit integer";
inline constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kExpectF64 = "a 64-bit float";
inline constexpr std::string_view kExpectText = "a string";

inline bool read_into(std::string& out, MsgpackReader& reader, std::size_t, std::string_view field,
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
inline bool read_integer(std::int64_t& out, MsgpackReader& reader, std::int64_t min,
                         std::int64_t max, std::string_view expected, std::string_view field,
                         Failure& failure) {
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

inline bool read_into(std::int32_t& out, MsgpackReader& reader, std::size_t, std::string_view field,
                      Failure& failure) {
    std::int64_t wide = 0;
    if (!read_integer(wide, reader, std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), kExpectI32, field, failure)) {
        return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
}

inline bool read_into(std::int64_t& out, MsgpackReader& reader, std::size_t, std::string_view field,
                      Failure& failure) {
    return read_integer(out, reader, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), kExpectI64, field, failure);
}

inline bool read_into(double& out, MsgpackReader& reader, std::size_t, std::string_view field,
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

inline bool read_into(std::vector<SnapshotEntry>& out, MsgpackReader& reader,
                      std::size_t open_levels, std::string_view field, Failure& failure);

// Sets field `index` of `record` from the next value.
template <class Record, std::size_t I = 0>
inline bool read_field(Record& record, std::size_t index, MsgpackReader& reader,
                       std::size_t open_levels, Failure& failure) {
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
inline bool same_text(std::string_view key, std::string_view name) {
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
inline int find_name(std::string_view text, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text.size() == names[i].size() && text[0] == names[i][0] && same_text(text, names[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A field key: its index in `index`, -1 for an unknown name or index; false for a refused key.
template <std::size_t N>
inline bool resolve_key(const MsgpackValue& key, const std::array<std::string_view, N>& names,
                        int& index, Failure& failure) {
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
inline bool check_required(std::uint32_t seen, Failure& failure) {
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

// What a key of the envelope map is: the one place that tells "seq" and "type" from the rest.
enum class EnvelopeKey { Seq, Type, Field, Refused };

inline EnvelopeKey classify_envelope_key(const MsgpackValue& key) {
    if (key.is_str_or_bin()) {
        if (same_text(key.text(), "seq")) return EnvelopeKey::Seq;
        if (same_text(key.text(), "type")) return EnvelopeKey::Type;
        return EnvelopeKey::Field;
    }
    if (key.family == MsgpackFamily::Array || key.family == MsgpackFamily::Map ||
        key.family == MsgpackFamily::Ext) {
        return EnvelopeKey::Refused;
    }
    return EnvelopeKey::Field;
}

// One entry of a record's map: an unknown key leaves its value unread (`value_read` false); a
// known one reads the value into its field, once.
template <class Record>
inline bool apply_entry(Record& record, const MsgpackValue& key, MsgpackReader& reader,
                        std::uint32_t& seen, std::size_t open_levels, bool& value_read,
                        Failure& failure) {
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
inline bool read_map_fields(Record& record, MsgpackReader& reader, std::uint32_t entries,
                            std::size_t open_levels, Failure& failure) {
    std::uint32_t seen = 0;
    MsgpackValue key;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (const MsgpackStatus status = reader.next(key); status != MsgpackStatus::Ok) {
            return failure.set(status);
        }
        bool value_read = false;
        if (!kEnvelope || classify_envelope_key(key) == EnvelopeKey::Field) {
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
inline bool read_entry(SnapshotEntry& entry, MsgpackReader& reader, std::size_t open_levels,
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

inline bool read_into(std::vector<SnapshotEntry>& out, MsgpackReader& reader,
                      std::size_t open_levels, std::string_view field, Failure& failure) {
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
inline bool resolve_tag(const MsgpackValue& value, std::size_t& tag, Failure& failure) {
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

inline bool read_seq(MsgpackReader& reader, std::uint64_t& seq, Failure& failure) {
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

}  // namespace tessary::detail
