// A MessagePack reader that walks a byte span one value at a time, without copying it, and
// reports every value together with the exact encoding it was written in (the relay message
// rules accept or refuse values by encoding, not only by type).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

class MsgpackReader {
  public:
    explicit MsgpackReader(std::span<const std::uint8_t> data) : data_(data) {}

    // Reads the next value's header (and the payload of a str, bin or ext).
    Result<MsgpackValue> read();

    // Reads the next value whole and discards it; `open_levels` counts the levels open around it.
    // Works without recursion, so deep nesting costs no native stack.
    Result<void> skip(std::size_t open_levels);

    // Discards the elements of `header`, the array, map or ext value that read() just returned;
    // `open_levels` counts the levels open around it, not itself.
    Result<void> skip_contents(const MsgpackValue& header, std::size_t open_levels);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// The texts of the reader's own errors.
Error msgpack_truncated_error();
Error msgpack_nesting_error();

}  // namespace tessary
