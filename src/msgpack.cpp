/*
 * Decodes MessagePack data one value header at a time and describes decoded values for messages.
 * MsgpackReader::read parses the marker at the current position and fills a MsgpackValue with its
 * encoding, family and either its scalar or its length, pointing bytes at the payload inside the
 * input for str, bin and ext. Arrays and maps report only their element count; their contents are
 * read by later read calls or passed over by skip and skip_contents, which walk nested containers
 * with a fixed stack bounded by kMsgpackMaxNesting. The position advances only when a value is
 * wholly present.
 */
#include "msgpack.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace tessary {

namespace {

// MessagePack stores every multi-byte number most significant byte first.
std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Two big-endian halves, high word first.
std::uint64_t load64(const std::uint8_t* p) {
    return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}

// Shortest text that reads back as the same double; a conversion failure prints a question mark
// instead.
std::string number_text(double value) {
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc{}) {
        return "?";
    }
    return std::string(buffer.data(), end);
}

}  // namespace

// Groups the wire encodings into the families callers branch on, so for example integers of every
// width and sign all answer Integer.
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
    // Reached only by a value outside the enumeration, which is reported as Nil.
    return MsgpackFamily::Nil;
}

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
    return "unknown";
}

// Unsigned encodings keep their number in uint_value and signed ones in int_value, so this tells
// which field holds an integer.
bool MsgpackValue::is_unsigned() const {
    return encoding == MsgpackEncoding::PositiveFixint || encoding == MsgpackEncoding::Uint8 ||
           encoding == MsgpackEncoding::Uint16 || encoding == MsgpackEncoding::Uint32 ||
           encoding == MsgpackEncoding::Uint64;
}

bool MsgpackValue::is_str_or_bin() const {
    return family == MsgpackFamily::Str || family == MsgpackFamily::Bin;
}

// Ext counts as a level for the nesting limit even though read has already taken its payload.
bool MsgpackValue::opens_level() const {
    return family == MsgpackFamily::Array || family == MsgpackFamily::Map ||
           family == MsgpackFamily::Ext;
}

// The payload bytes viewed as characters, with no check that they form valid text.
std::string_view MsgpackValue::text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Scalars show their value, and numbers also their encoding, while strings, bytes and containers
// name only their kind. Example: a uint 16 holding 300 reads integer `300` (uint 16).
std::string msgpack_describe(const MsgpackValue& value) {
    const std::string encoding(msgpack_encoding_name(value.encoding));
    switch (value.family) {
        case MsgpackFamily::Nil:
            return "nil";
        case MsgpackFamily::Boolean:
            return value.bool_value ? "boolean `true`" : "boolean `false`";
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

Error msgpack_truncated_error() {
    return Error{"MessagePack data ended early", {}};
}

Error msgpack_nesting_error() {
    return Error{
        "MessagePack nesting limit of " + std::to_string(kMsgpackMaxNesting) + " levels exceeded",
        {}};
}

// Str, bin and ext values take their payload as a span into the input, valid only as long as that
// input is; arrays and maps leave position_ at their first element. Any value whose bytes do not
// all fit returns an error without moving position_.
Result<MsgpackValue> MsgpackReader::read() {
    using E = MsgpackEncoding;
    if (position_ >= data_.size()) {
        return tl::unexpected(msgpack_truncated_error());
    }
    const std::uint8_t* p = data_.data() + position_;
    // Bytes after the marker; the empty check above keeps this from wrapping.
    const std::size_t left = data_.size() - position_ - 1;
    const std::uint8_t marker = p[0];
    ++p;
    MsgpackValue value;

    // Fixed-size values: `size` bytes follow the marker.
    auto need = [&](std::size_t size) { return left >= size; };
    // Steps past the marker plus the consumed bytes; this is the only place position_ advances.
    auto finish = [&](E encoding, std::size_t consumed) -> Result<MsgpackValue> {
        value.encoding = encoding;
        value.family = msgpack_family(encoding);
        position_ += 1 + consumed;
        return value;
    };
    // str, bin and ext: a length of `width` bytes (0 for the fix forms), then the payload.
    auto payload = [&](E encoding, std::size_t width, std::size_t length) -> Result<MsgpackValue> {
        // need(width) has already held for the sized forms and width is 0 for the fix forms, so
        // left - width cannot wrap. Example: 0xd9 0x05 followed by three bytes fails here, since 3
        // < 5.
        if (left - width < length) {
            return tl::unexpected(msgpack_truncated_error());
        }
        value.length = static_cast<std::uint32_t>(length);
        value.bytes = std::span<const std::uint8_t>(p + width, length);
        return finish(encoding, width + length);
    };
    // The first test runs before the second, so left - width - 1 is formed only when a byte is
    // left for the type.
    auto ext = [&](E encoding, std::size_t width, std::size_t length) -> Result<MsgpackValue> {
        // The type byte sits between the length and the data.
        if (left - width < 1 || left - width - 1 < length) {
            return tl::unexpected(msgpack_truncated_error());
        }
        value.ext_type = static_cast<std::int8_t>(p[width]);
        value.length = static_cast<std::uint32_t>(length);
        value.bytes = std::span<const std::uint8_t>(p + width + 1, length);
        return finish(encoding, width + 1 + length);
    };

    // The one-byte forms are tested by range first; 0x00 to 0x7f hold the value itself.
    if (marker <= 0x7f) {
        value.uint_value = marker;
        return finish(E::PositiveFixint, 0);
    }
    // 0xe0 to 0xff read as a signed byte give -32 to -1, so 0xff is -1.
    if (marker >= 0xe0) {
        value.int_value = static_cast<std::int8_t>(marker);
        return finish(E::NegativeFixint, 0);
    }
    // Then 0x80 to 0x8f is a map and 0x90 to 0x9f an array with the count in the low four bits,
    // and 0xa0 to 0xbf a string whose length is in the low five bits, so 0xa5 is a 5-byte string.
    if (marker <= 0x8f) {
        value.length = marker & 0x0fu;
        return finish(E::Fixmap, 0);
    }
    if (marker <= 0x9f) {
        value.length = marker & 0x0fu;
        return finish(E::Fixarray, 0);
    }
    if (marker <= 0xbf) {
        return payload(E::Fixstr, 0, marker & 0x1fu);
    }

    // A sized form that lacks its length or value bytes breaks out to the truncation error below.
    switch (marker) {
        case 0xc0:
            return finish(E::Nil, 0);
        case 0xc1:
            // 0xc1 is rejected as malformed rather than reported as truncated.
            return make_error("invalid MessagePack marker 0xc1 (reserved, never used)");
        case 0xc2:
            value.bool_value = false;
            return finish(E::False, 0);
        case 0xc3:
            value.bool_value = true;
            return finish(E::True, 0);
        case 0xc4:
            if (!need(1)) break;
            return payload(E::Bin8, 1, p[0]);
        case 0xc5:
            if (!need(2)) break;
            return payload(E::Bin16, 2, load16(p));
        case 0xc6:
            if (!need(4)) break;
            return payload(E::Bin32, 4, load32(p));
        case 0xc7:
            if (!need(1)) break;
            return ext(E::Ext8, 1, p[0]);
        case 0xc8:
            if (!need(2)) break;
            return ext(E::Ext16, 2, load16(p));
        case 0xc9:
            if (!need(4)) break;
            return ext(E::Ext32, 4, load32(p));
        case 0xca: {
            if (!need(4)) break;
            // The four bytes are taken as a float's bit pattern through memcpy and then widened to
            // double.
            const std::uint32_t bits = load32(p);
            float number = 0.0F;
            std::memcpy(&number, &bits, sizeof number);
            value.float_value = number;
            return finish(E::Float32, 4);
        }
        case 0xcb: {
            if (!need(8)) break;
            const std::uint64_t bits = load64(p);
            std::memcpy(&value.float_value, &bits, sizeof bits);
            return finish(E::Float64, 8);
        }
        case 0xcc:
            if (!need(1)) break;
            value.uint_value = p[0];
            return finish(E::Uint8, 1);
        case 0xcd:
            if (!need(2)) break;
            value.uint_value = load16(p);
            return finish(E::Uint16, 2);
        case 0xce:
            if (!need(4)) break;
            value.uint_value = load32(p);
            return finish(E::Uint32, 4);
        case 0xcf:
            if (!need(8)) break;
            value.uint_value = load64(p);
            return finish(E::Uint64, 8);
        case 0xd0:
            if (!need(1)) break;
            // Signed forms reinterpret the big-endian bits at their own width before widening, so
            // 0xd0 0xff gives -1.
            value.int_value = static_cast<std::int8_t>(p[0]);
            return finish(E::Int8, 1);
        case 0xd1:
            if (!need(2)) break;
            value.int_value = static_cast<std::int16_t>(load16(p));
            return finish(E::Int16, 2);
        case 0xd2:
            if (!need(4)) break;
            value.int_value = static_cast<std::int32_t>(load32(p));
            return finish(E::Int32, 4);
        case 0xd3:
            if (!need(8)) break;
            value.int_value = static_cast<std::int64_t>(load64(p));
            return finish(E::Int64, 8);
        // Fixed ext sizes carry no length field, only the type byte and 1 to 16 data bytes.
        case 0xd4:
            return ext(E::Fixext1, 0, 1);
        case 0xd5:
            return ext(E::Fixext2, 0, 2);
        case 0xd6:
            return ext(E::Fixext4, 0, 4);
        case 0xd7:
            return ext(E::Fixext8, 0, 8);
        case 0xd8:
            return ext(E::Fixext16, 0, 16);
        case 0xd9:
            if (!need(1)) break;
            return payload(E::Str8, 1, p[0]);
        case 0xda:
            if (!need(2)) break;
            return payload(E::Str16, 2, load16(p));
        case 0xdb:
            if (!need(4)) break;
            return payload(E::Str32, 4, load32(p));
        case 0xdc:
            if (!need(2)) break;
            // Only the count is read; the elements follow as separate values.
            value.length = load16(p);
            return finish(E::Array16, 2);
        case 0xdd:
            if (!need(4)) break;
            value.length = load32(p);
            return finish(E::Array32, 4);
        // A map length counts pairs, not keys and values separately.
        case 0xde:
            if (!need(2)) break;
            value.length = load16(p);
            return finish(E::Map16, 2);
        case 0xdf:
            if (!need(4)) break;
            value.length = load32(p);
            return finish(E::Map32, 4);
        default:
            break;
    }
    // Reached when a sized form lacks the bytes of its length or value.
    return tl::unexpected(msgpack_truncated_error());
}

// open_levels is how many containers the caller is already inside, counted against the nesting
// limit.
Result<void> MsgpackReader::skip(std::size_t open_levels) {
    auto header = read();
    if (!header) {
        return tl::unexpected(std::move(header.error()));
    }
    // Scalars, strings and bytes are complete once read.
    if (!header->opens_level()) {
        return {};
    }
    return skip_contents(*header, open_levels);
}

// Each pending entry counts the values its container still owes; a finished entry is popped before
// the next read and a nested container pushes its own. Example: a one-pair fixmap whose value is a
// two-element array pushes 2 for the map, then 2 for the array, and pops both after four reads.
Result<void> MsgpackReader::skip_contents(const MsgpackValue& header, std::size_t open_levels) {
    if (!header.opens_level()) {
        return {};
    }
    // The header's own container sits at depth open_levels + 1, so it is rejected once that passes
    // the limit.
    if (open_levels >= kMsgpackMaxNesting) {
        return tl::unexpected(msgpack_nesting_error());
    }
    // Values still to read in each open container, innermost last. A map counts its keys and
    // values; that is at most 2 * (2^32 - 1), which fits.
    std::array<std::uint64_t, kMsgpackMaxNesting> pending;
    // Only the first top entries of pending are ever set or read.
    std::size_t top = 0;
    auto open = [&](const MsgpackValue& value) {
        // Empty containers and ext values push nothing, as nothing is left to read inside them.
        if (value.family == MsgpackFamily::Array && value.length > 0) {
            pending[top++] = value.length;
        } else if (value.family == MsgpackFamily::Map && value.length > 0) {
            pending[top++] = std::uint64_t{value.length} * 2;
        }
    };
    open(header);
    while (top > 0) {
        if (pending[top - 1] == 0) {
            --top;
            continue;
        }
        // The count drops before the read, so a nested container pushed above it leaves this entry
        // already accounting for that value.
        --pending[top - 1];
        auto value = read();
        if (!value) {
            return tl::unexpected(std::move(value.error()));
        }
        if (value->opens_level()) {
            // Every container on the stack is still open while this value is read, so opening
            // it makes open_levels + top + 1 levels.
            if (open_levels + top >= kMsgpackMaxNesting) {
                return tl::unexpected(msgpack_nesting_error());
            }
            open(*value);
        }
    }
    // position_ now sits just past the last value of the outermost container.
    return {};
}

}  // namespace tessary
