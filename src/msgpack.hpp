// A MessagePack reader that walks a byte span one value at a time, without copying it, and
// reports every value together with the exact encoding it was written in (the relay message
// rules accept or refuse values by encoding, not only by type).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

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

    // Reads the next value's header (and the payload of a str, bin or ext) into `value`.
    // On anything but Ok the position is unchanged and `value` is unspecified.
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

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The reading itself is defined here so that a decoder walking a payload can inline it.

namespace msgpack_detail {

inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

inline std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint64_t load64(const std::uint8_t* p) {
    return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}

}  // namespace msgpack_detail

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
    using msgpack_detail::load16;
    using msgpack_detail::load32;
    using msgpack_detail::load64;
    if (position_ >= data_.size()) {
        return MsgpackStatus::Truncated;
    }
    const std::uint8_t* p = data_.data() + position_ + 1;
    const std::size_t left = data_.size() - position_ - 1;
    const std::uint8_t marker = p[-1];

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
    // Every other marker has a fixed-size part after it: its length or its number.
    static constexpr std::array<std::uint8_t, 32> kFixed{
        0, 0, 0, 0, 1, 2, 4, 1, 2, 4, 4, 8, 1, 2, 4, 8,
        1, 2, 4, 8, 0, 0, 0, 0, 0, 1, 2, 4, 2, 4, 2, 4,
    };
    if (left < kFixed[marker - 0xc0]) {
        return MsgpackStatus::Truncated;
    }
    switch (marker) {
        case 0xc0:
            return done(value, E::Nil, F::Nil, 0);
        case 0xc1:
            return MsgpackStatus::ReservedMarker;
        case 0xc2:
            value.bool_value = false;
            return done(value, E::False, F::Boolean, 0);
        case 0xc3:
            value.bool_value = true;
            return done(value, E::True, F::Boolean, 0);
        case 0xc4:
            return payload(value, E::Bin8, F::Bin, 1, p[0]);
        case 0xc5:
            return payload(value, E::Bin16, F::Bin, 2, load16(p));
        case 0xc6:
            return payload(value, E::Bin32, F::Bin, 4, load32(p));
        case 0xc7:
            return ext(value, E::Ext8, 1, p[0]);
        case 0xc8:
            return ext(value, E::Ext16, 2, load16(p));
        case 0xc9:
            return ext(value, E::Ext32, 4, load32(p));
        case 0xca: {
            const std::uint32_t bits = load32(p);
            float number = 0.0F;
            std::memcpy(&number, &bits, sizeof number);
            value.float_value = number;
            return done(value, E::Float32, F::Float, 4);
        }
        case 0xcb: {
            const std::uint64_t bits = load64(p);
            std::memcpy(&value.float_value, &bits, sizeof bits);
            return done(value, E::Float64, F::Float, 8);
        }
        case 0xcc:
            value.uint_value = p[0];
            return done(value, E::Uint8, F::Integer, 1);
        case 0xcd:
            value.uint_value = load16(p);
            return done(value, E::Uint16, F::Integer, 2);
        case 0xce:
            value.uint_value = load32(p);
            return done(value, E::Uint32, F::Integer, 4);
        case 0xcf:
            value.uint_value = load64(p);
            return done(value, E::Uint64, F::Integer, 8);
        case 0xd0:
            value.int_value = static_cast<std::int8_t>(p[0]);
            return done(value, E::Int8, F::Integer, 1);
        case 0xd1:
            value.int_value = static_cast<std::int16_t>(load16(p));
            return done(value, E::Int16, F::Integer, 2);
        case 0xd2:
            value.int_value = static_cast<std::int32_t>(load32(p));
            return done(value, E::Int32, F::Integer, 4);
        case 0xd3:
            value.int_value = static_cast<std::int64_t>(load64(p));
            return done(value, E::Int64, F::Integer, 8);
        case 0xd4:
            return ext(value, E::Fixext1, 0, 1);
        case 0xd5:
            return ext(value, E::Fixext2, 0, 2);
        case 0xd6:
            return ext(value, E::Fixext4, 0, 4);
        case 0xd7:
            return ext(value, E::Fixext8, 0, 8);
        case 0xd8:
            return ext(value, E::Fixext16, 0, 16);
        case 0xd9:
            return payload(value, E::Str8, F::Str, 1, p[0]);
        case 0xda:
            return payload(value, E::Str16, F::Str, 2, load16(p));
        case 0xdb:
            return payload(value, E::Str32, F::Str, 4, load32(p));
        case 0xdc:
            value.length = load16(p);
            return done(value, E::Array16, F::Array, 2);
        case 0xdd:
            value.length = load32(p);
            return done(value, E::Array32, F::Array, 4);
        case 0xde:
            value.length = load16(p);
            return done(value, E::Map16, F::Map, 2);
        default:  // 0xdf
            value.length = load32(p);
            return done(value, E::Map32, F::Map, 4);
    }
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
