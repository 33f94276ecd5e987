/*
 * Turns MessagePack markers into MsgpackValue headers and error text for the message decoder.
 * next_marker handles the markers from 0xc0 to 0xdf: it checks that the fixed-size length or
 * number after the marker is present, then sets the value's encoding, family and scalar or length
 * before handing off to done, payload or ext. msgpack_family groups encodings into the coarse
 * families the decoder tests, and msgpack_encoding_name gives each encoding a printable name.
 * msgpack_describe joins these into the phrase used in invalid-type errors. skip_contents walks
 * past a container's elements without building anything and enforces kMsgpackMaxNesting; read and
 * skip wrap next and skip_value in Result form.
 */
#include "wire/msgpack.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace tessary {

namespace {

// Shortest round-trip text of a double. If to_chars reports an error, the text becomes "?" rather
// than a partial number.
std::string number_text(double value) {
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc{}) {
        return "?";
    }
    return std::string(buffer.data(), end);
}

}  // namespace

// Every integer width, signed or unsigned, maps to Integer, so callers range-check the value
// rather than the encoding.
MsgpackFamily msgpack_family(MsgpackEncoding encoding) {
    using E = MsgpackEncoding;
    switch (encoding) {
        case E::PositiveFixint:
        case E::Uint8:
        case E::Uint16:
        case E::Uint32:
        case E::Uint64:
        case E::NegativeFixint:
        case E::Int8:
        case E::Int16:
        case E::Int32:
        case E::Int64:
            return MsgpackFamily::Integer;
        case E::Float32:
        case E::Float64:
            return MsgpackFamily::Float;
        case E::Fixstr:
        case E::Str8:
        case E::Str16:
        case E::Str32:
            return MsgpackFamily::Str;
        case E::Bin8:
        case E::Bin16:
        case E::Bin32:
            return MsgpackFamily::Bin;
        case E::Nil:
            return MsgpackFamily::Nil;
        case E::False:
        case E::True:
            return MsgpackFamily::Boolean;
        case E::Fixarray:
        case E::Array16:
        case E::Array32:
            return MsgpackFamily::Array;
        case E::Fixmap:
        case E::Map16:
        case E::Map32:
            return MsgpackFamily::Map;
        case E::Fixext1:
        case E::Fixext2:
        case E::Fixext4:
        case E::Fixext8:
        case E::Fixext16:
        case E::Ext8:
        case E::Ext16:
        case E::Ext32:
            return MsgpackFamily::Ext;
    }
    // Reached for any value that no case names; Nil is the fallback.
    return MsgpackFamily::Nil;
}

// These names appear in parentheses in error text, as in "integer `7` (uint 8)".
std::string_view msgpack_encoding_name(MsgpackEncoding encoding) {
    using E = MsgpackEncoding;
    switch (encoding) {
        case E::PositiveFixint:
            return "positive fixint";
        case E::Uint8:
            return "uint 8";
        case E::Uint16:
            return "uint 16";
        case E::Uint32:
            return "uint 32";
        case E::Uint64:
            return "uint 64";
        case E::NegativeFixint:
            return "negative fixint";
        case E::Int8:
            return "int 8";
        case E::Int16:
            return "int 16";
        case E::Int32:
            return "int 32";
        case E::Int64:
            return "int 64";
        case E::Float32:
            return "float 32";
        case E::Float64:
            return "float 64";
        case E::Fixstr:
            return "fixstr";
        case E::Str8:
            return "str 8";
        case E::Str16:
            return "str 16";
        case E::Str32:
            return "str 32";
        case E::Bin8:
            return "bin 8";
        case E::Bin16:
            return "bin 16";
        case E::Bin32:
            return "bin 32";
        case E::Nil:
            return "nil";
        case E::False:
            return "false";
        case E::True:
            return "true";
        case E::Fixarray:
            return "fixarray";
        case E::Array16:
            return "array 16";
        case E::Array32:
            return "array 32";
        case E::Fixmap:
            return "fixmap";
        case E::Map16:
            return "map 16";
        case E::Map32:
            return "map 32";
        case E::Fixext1:
            return "fixext 1";
        case E::Fixext2:
            return "fixext 2";
        case E::Fixext4:
            return "fixext 4";
        case E::Fixext8:
            return "fixext 8";
        case E::Fixext16:
            return "fixext 16";
        case E::Ext8:
            return "ext 8";
        case E::Ext16:
            return "ext 16";
        case E::Ext32:
            return "ext 32";
    }
    // Fallback for any value that no case names.
    return "unknown";
}

// Scalars carry their value, and numbers also carry their encoding. For example, an int 8 holding
// -3 gives "integer `-3` (int 8)". Strings, bytes and containers are only named, so no payload
// text reaches an error message.
std::string msgpack_describe(const MsgpackValue& value) {
    const std::string encoding(msgpack_encoding_name(value.encoding));
    switch (value.family) {
        case MsgpackFamily::Nil:
            return "nil";
        case MsgpackFamily::Boolean:
            return value.bool_value ? "boolean `true`" : "boolean `false`";
        // Unsigned encodings fill uint_value and signed ones fill int_value, so the sign test
        // picks the member that holds the number.
        case MsgpackFamily::Integer:
            return "integer `" +
                   (value.is_unsigned() ? std::to_string(value.uint_value)
                                        : std::to_string(value.int_value)) +
                   "` (" + encoding + ")";
        case MsgpackFamily::Float:
            return "float `" + number_text(value.float_value) + "` (" + encoding + ")";
        case MsgpackFamily::Str:
            return "string";
        case MsgpackFamily::Bin:
            return "bytes";
        case MsgpackFamily::Array:
            return "array";
        case MsgpackFamily::Map:
            return "map";
        case MsgpackFamily::Ext:
            return "ext";
    }
    return "value";
}

// Ok has no error of its own. If it is passed anyway, the generic text at the end is returned.
Error msgpack_error(MsgpackStatus status) {
    switch (status) {
        case MsgpackStatus::Ok:
            break;
        case MsgpackStatus::Truncated:
            return Error{"MessagePack data ended early", {}};
        case MsgpackStatus::ReservedMarker:
            return Error{"invalid MessagePack marker 0xc1 (reserved, never used)", {}};
        case MsgpackStatus::NestingLimit:
            return Error{"MessagePack nesting limit of " + std::to_string(kMsgpackMaxNesting) +
                             " levels exceeded",
                         {}};
    }
    return Error{"MessagePack reader: no error", {}};
}

// position_ is at the marker byte, so p points just past it and left counts the bytes that follow
// it.
MsgpackStatus MsgpackReader::next_marker(MsgpackValue& value, std::uint8_t marker) {
    using E = MsgpackEncoding;
    using F = MsgpackFamily;
    const std::uint8_t* p = data_.data() + position_ + 1;
    const std::size_t left = data_.size() - position_ - 1;
    // Every other marker has a fixed-size part after it: its length or its number.
    static constexpr std::array<std::uint8_t, 32> kFixed{
        0, 0, 0, 0, 1, 2, 4, 1, 2, 4, 4, 8, 1, 2, 4, 8,
        1, 2, 4, 8, 0, 0, 0, 0, 0, 1, 2, 4, 2, 4, 2, 4,
    };
    // The fixed part must be whole before anything is loaded. For example, 0xcd loads 16 bits, so
    // with one byte left after the marker it returns Truncated without reading. Only this fixed
    // part is tested here.
    if (left < kFixed[marker - 0xc0]) {
        return MsgpackStatus::Truncated;
    }
    switch (marker) {
        case 0xc0:
            return done(value, E::Nil, F::Nil, 0);
        // 0xc1 is reserved in MessagePack and never valid, so any occurrence fails.
        case 0xc1:
            return MsgpackStatus::ReservedMarker;
        case 0xc2:
            value.bool_value = false;
            return done(value, E::False, F::Boolean, 0);
        case 0xc3:
            value.bool_value = true;
            return done(value, E::True, F::Boolean, 0);
        case 0xc4:
            // The number after the family is the byte count of the length field; the last argument
            // is the body length read from that field.
            return payload(value, E::Bin8, F::Bin, 1, p[0]);
        case 0xc5:
            return payload(value, E::Bin16, F::Bin, 2, msgpack_load16(p));
        case 0xc6:
            return payload(value, E::Bin32, F::Bin, 4, msgpack_load32(p));
        case 0xc7:
            return ext(value, E::Ext8, 1, p[0]);
        case 0xc8:
            return ext(value, E::Ext16, 2, msgpack_load16(p));
        case 0xc9:
            return ext(value, E::Ext32, 4, msgpack_load32(p));
        case 0xca: {
            const std::uint32_t bits = msgpack_load32(p);
            // memcpy reinterprets the loaded bits without breaking aliasing rules. The float is
            // then widened to double, which is exact.
            float number = 0.0F;
            std::memcpy(&number, &bits, sizeof number);
            value.float_value = number;
            return done(value, E::Float32, F::Float, 4);
        }
        case 0xcb: {
            const std::uint64_t bits = msgpack_load64(p);
            std::memcpy(&value.float_value, &bits, sizeof bits);
            return done(value, E::Float64, F::Float, 8);
        }
        case 0xcc:
            value.uint_value = p[0];
            return done(value, E::Uint8, F::Integer, 1);
        case 0xcd:
            value.uint_value = msgpack_load16(p);
            return done(value, E::Uint16, F::Integer, 2);
        case 0xce:
            value.uint_value = msgpack_load32(p);
            return done(value, E::Uint32, F::Integer, 4);
        case 0xcf:
            value.uint_value = msgpack_load64(p);
            return done(value, E::Uint64, F::Integer, 8);
        case 0xd0:
            // Casting to the narrow signed type first sign-extends the byte, so 0xff becomes -1
            // rather than 255.
            value.int_value = static_cast<std::int8_t>(p[0]);
            return done(value, E::Int8, F::Integer, 1);
        case 0xd1:
            value.int_value = static_cast<std::int16_t>(msgpack_load16(p));
            return done(value, E::Int16, F::Integer, 2);
        case 0xd2:
            value.int_value = static_cast<std::int32_t>(msgpack_load32(p));
            return done(value, E::Int32, F::Integer, 4);
        case 0xd3:
            value.int_value = static_cast<std::int64_t>(msgpack_load64(p));
            return done(value, E::Int64, F::Integer, 8);
        case 0xd4:
            // Fixext markers carry no length field, hence 0; the data size is fixed by the marker
            // itself.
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
            return payload(value, E::Str16, F::Str, 2, msgpack_load16(p));
        case 0xdb:
            return payload(value, E::Str32, F::Str, 4, msgpack_load32(p));
        case 0xdc:
            // Only the element count is recorded here; the elements are read by later calls to
            // next.
            value.length = msgpack_load16(p);
            return done(value, E::Array16, F::Array, 2);
        case 0xdd:
            value.length = msgpack_load32(p);
            return done(value, E::Array32, F::Array, 4);
        // A map's length counts key-value pairs, not single values; skip_contents doubles it.
        case 0xde:
            value.length = msgpack_load16(p);
            return done(value, E::Map16, F::Map, 2);
        // Within the range the size check covers, only 0xdf is left.
        default:  // 0xdf
            value.length = msgpack_load32(p);
            return done(value, E::Map32, F::Map, 4);
    }
}

// Same as next, but the status becomes an Error inside a Result.
Result<MsgpackValue> MsgpackReader::read() {
    MsgpackValue value;
    if (const MsgpackStatus status = next(value); status != MsgpackStatus::Ok) {
        return tl::unexpected(msgpack_error(status));
    }
    return value;
}

Result<void> MsgpackReader::skip(std::size_t open_levels) {
    if (const MsgpackStatus status = skip_value(open_levels); status != MsgpackStatus::Ok) {
        return tl::unexpected(msgpack_error(status));
    }
    return {};
}

// Consumes the elements of a container whose header has already been read. It uses an explicit
// stack rather than recursion. open_levels counts the levels already open around the header.
MsgpackStatus MsgpackReader::skip_contents(const MsgpackValue& header, std::size_t open_levels) {
    // A header that opens no level is already a whole value, so there is nothing left to skip.
    if (!header.opens_level()) {
        return MsgpackStatus::Ok;
    }
    // The header itself would make level open_levels + 1.
    if (open_levels >= kMsgpackMaxNesting) {
        return MsgpackStatus::NestingLimit;
    }
    // Values still to read in each open container, innermost last. A map counts its keys and
    // values; that is at most 2 * (2^32 - 1), which fits.
    std::array<std::uint64_t, kMsgpackMaxNesting> pending;
    std::size_t top = 0;
    auto open = [&](const MsgpackValue& value) {
        // Empty containers push nothing, so they count as finished at once.
        if (value.family == MsgpackFamily::Array && value.length > 0) {
            pending[top++] = value.length;
        } else if (value.family == MsgpackFamily::Map && value.length > 0) {
            // For example, a map of 3 entries leaves 6 values to read.
            pending[top++] = std::uint64_t{value.length} * 2;
        }
    };
    open(header);
    MsgpackValue value;
    while (top > 0) {
        // A finished level is popped before the next value is read, so the loop ends exactly when
        // the outermost container is done.
        if (pending[top - 1] == 0) {
            --top;
            continue;
        }
        // The count drops before the read, so a nested container is charged to its parent's slot.
        // The check below then bounds top, keeping pushes within the array.
        --pending[top - 1];
        if (const MsgpackStatus status = next(value); status != MsgpackStatus::Ok) {
            return status;
        }
        if (value.opens_level()) {
            // Every container on the stack is still open while this value is read, so opening
            // it makes open_levels + top + 1 levels.
            if (open_levels + top >= kMsgpackMaxNesting) {
                return MsgpackStatus::NestingLimit;
            }
            open(value);
        }
    }
    // Every pending count reached zero, so the reader now sits just past the whole container.
    return MsgpackStatus::Ok;
}

}  // namespace tessary
