// A MessagePack reader that walks a byte span one value at a time, without copying it, and
// reports every value together with the exact encoding it was written in (the relay message
// rules accept or refuse values by encoding, not only by type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessary {

enum class MsgpackFamily : std::uint8_t {
    Nil,
    Boolean,
    Integer,
    Float,
    Str,
    Bin,
    Array,
    Map,
    Ext,
};

// The unsigned integer encodings come first: MsgpackValue::is_unsigned relies on it.
enum class MsgpackEncoding : std::uint8_t {
    PositiveFixint,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    NegativeFixint,
    Int8,
    Int16,
    Int32,
    Int64,
    Float32,
    Float64,
    Fixstr,
    Str8,
    Str16,
    Str32,
    Bin8,
    Bin16,
    Bin32,
    Nil,
    False,
    True,
    Fixarray,
    Array16,
    Array32,
    Fixmap,
    Map16,
    Map32,
    Fixext1,
    Fixext2,
    Fixext4,
    Fixext8,
    Fixext16,
    Ext8,
    Ext16,
    Ext32,
};

// The family an encoding belongs to.
MsgpackFamily msgpack_family(MsgpackEncoding encoding);

// The encoding's name as the format writes it, e.g. "positive fixint", "uint 16", "fixmap".
std::string_view msgpack_encoding_name(MsgpackEncoding encoding);

// Arrays, maps and ext values open one level each while they are read; no more than this many
// may be open at once.
inline constexpr std::size_t kMsgpackMaxNesting = 1023;

// One value as read from the data. For str, bin and ext the payload is a view into the data; for
// arrays and maps only the header is read and the elements follow in the data.
struct MsgpackValue {
    MsgpackEncoding encoding = MsgpackEncoding::Nil;
    MsgpackFamily family = MsgpackFamily::Nil;
    bool bool_value = false;
    std::int8_t ext_type = 0;
    // Array elements, map entries, or the byte length of a str, bin or ext payload.
    std::uint32_t length = 0;
    std::uint64_t uint_value = 0;         // positive fixint, uint 8 to uint 64
    std::int64_t int_value = 0;           // negative fixint, int 8 to int 64
    double float_value = 0.0;             // float 64, or float 32 widened exactly
    std::span<const std::uint8_t> bytes;  // str, bin and ext payloads

    // Written in an unsigned integer encoding (positive fixint, uint 8 to uint 64).
    bool is_unsigned() const;
    bool is_str_or_bin() const;
    // Array, map or ext: a value that opens a nesting level.
    bool opens_level() const;
    // The payload bytes as characters (str, bin, ext).
    std::string_view text() const;
};

// A short description of a value for error texts, e.g. "integer `0` (uint 16)", "map", "nil".
std::string msgpack_describe(const MsgpackValue& value);

// What a read met; everything but Ok ends the reading.
enum class MsgpackStatus : std::uint8_t {
    Ok,
    Truncated,       // the data ends inside a value
    ReservedMarker,  // 0xc1 where a value starts
    NestingLimit,    // a value would open more than kMsgpackMaxNesting levels
};

// The error text of a status other than Ok.
Error msgpack_error(MsgpackStatus status);

class MsgpackReader {
  public:
    explicit MsgpackReader(std::span<const std::uint8_t> data) : data_(data) {}

    // Reads the next value's header (and the payload of a str, bin or ext) into `value`, setting
    // its encoding, family and the fields that family uses; the others keep what they held.
    // On anything but Ok the position is unchanged.
    MsgpackStatus next(MsgpackValue& value);

    // Reads the next value whole and discards it; `open_levels` counts the levels open around it.
    // Works without recursion, so deep nesting costs no native stack.
    MsgpackStatus skip_value(std::size_t open_levels);

    // Discards the elements of `header`, the value that next() just returned (nothing to do
    // unless it opens a level); `open_levels` counts the levels open around it, not itself.
    MsgpackStatus skip_contents(const MsgpackValue& header, std::size_t open_levels);

    // The same as next() and skip_value(), with the error as text.
    Result<MsgpackValue> read();
    Result<void> skip(std::size_t open_levels);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }

  private:
    MsgpackStatus payload(MsgpackValue& value, MsgpackEncoding encoding, MsgpackFamily family,
                          std::size_t width, std::size_t length);
    MsgpackStatus ext(MsgpackValue& value, MsgpackEncoding encoding, std::size_t width,
                      std::size_t length);
    MsgpackStatus done(MsgpackValue& value, MsgpackEncoding encoding, MsgpackFamily family,
                       std::size_t consumed);
    // The markers 0xc0 to 0xdf, out of line: next() inlines only the one-byte forms.
    MsgpackStatus next_marker(MsgpackValue& value, std::uint8_t marker);

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The reading itself is defined here so that a decoder walking a payload can inline it.

inline std::uint16_t msgpack_load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

inline std::uint32_t msgpack_load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint64_t msgpack_load64(const std::uint8_t* p) {
    return (std::uint64_t{msgpack_load32(p)} << 32) | msgpack_load32(p + 4);
}

inline MsgpackStatus MsgpackReader::done(MsgpackValue& value, MsgpackEncoding encoding,
                                         MsgpackFamily family, std::size_t consumed) {
    value.encoding = encoding;
    value.family = family;
    position_ += 1 + consumed;
    return MsgpackStatus::Ok;
}

// str and bin: a length of `width` bytes (none for fixstr), then the payload.
inline MsgpackStatus MsgpackReader::payload(MsgpackValue& value, MsgpackEncoding encoding,
                                            MsgpackFamily family, std::size_t width,
                                            std::size_t length) {
    const std::size_t left = data_.size() - position_ - 1;
    if (left < width || left - width < length) {
        return MsgpackStatus::Truncated;
    }
    value.length = static_cast<std::uint32_t>(length);
    value.bytes = data_.subspan(position_ + 1 + width, length);
    return done(value, encoding, family, width + length);
}

// ext: a length of `width` bytes (none for the fixext forms), the type byte, then the data.
inline MsgpackStatus MsgpackReader::ext(MsgpackValue& value, MsgpackEncoding encoding,
                                        std::size_t width, std::size_t length) {
    const std::size_t left = data_.size() - position_ - 1;
    if (left < width + 1 || left - width - 1 < length) {
        return MsgpackStatus::Truncated;
    }
    value.ext_type = static_cast<std::int8_t>(data_[position_ + 1 + width]);
    value.length = static_cast<std::uint32_t>(length);
    value.bytes = data_.subspan(position_ + 2 + width, length);
    return done(value, encoding, MsgpackFamily::Ext, width + 1 + length);
}

inline MsgpackStatus MsgpackReader::next(MsgpackValue& value) {
    using E = MsgpackEncoding;
    using F = MsgpackFamily;
    if (position_ >= data_.size()) {
        return MsgpackStatus::Truncated;
    }
    const std::uint8_t marker = data_[position_];

    if (marker <= 0x7f) {
        value.uint_value = marker;
        return done(value, E::PositiveFixint, F::Integer, 0);
    }
    if (marker >= 0xe0) {
        value.int_value = static_cast<std::int8_t>(marker);
        return done(value, E::NegativeFixint, F::Integer, 0);
    }
    if (marker <= 0x8f) {
        value.length = marker & 0x0fu;
        return done(value, E::Fixmap, F::Map, 0);
    }
    if (marker <= 0x9f) {
        value.length = marker & 0x0fu;
        return done(value, E::Fixarray, F::Array, 0);
    }
    if (marker <= 0xbf) {
        return payload(value, E::Fixstr, F::Str, 0, marker & 0x1fu);
    }
    return next_marker(value, marker);
}

inline MsgpackStatus MsgpackReader::skip_value(std::size_t open_levels) {
    MsgpackValue value;
    if (const MsgpackStatus status = next(value); status != MsgpackStatus::Ok) {
        return status;
    }
    if (!value.opens_level()) {
        return MsgpackStatus::Ok;
    }
    return skip_contents(value, open_levels);
}

inline bool MsgpackValue::is_unsigned() const {
    return encoding <= MsgpackEncoding::Uint64;
}

inline bool MsgpackValue::is_str_or_bin() const {
    return family == MsgpackFamily::Str || family == MsgpackFamily::Bin;
}

inline bool MsgpackValue::opens_level() const {
    return family == MsgpackFamily::Array || family == MsgpackFamily::Map ||
           family == MsgpackFamily::Ext;
}

inline std::string_view MsgpackValue::text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tessary
