/*
 * Appends MessagePack values to one string buffer, each method writing a marker byte followed by
 * any length or value bytes in big-endian order. Containers get only their header, so after map or
 * array the caller writes the promised number of entries or elements.
 */
#include "msgpack_writer.hpp"

#include <bit>
#include <stdexcept>

namespace tessary {

// Emits the low `bytes` bytes of value, most significant first; e.g. 300 with 2 bytes gives 01 2c.
void MsgpackWriter::big_endian(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void MsgpackWriter::header(std::size_t count, std::uint8_t fix_base, std::size_t fix_limit,
                           std::uint8_t marker16, std::uint8_t marker32) {
    // A count below fix_limit fits in the marker's low bits: map(9) writes 0x89, while map(16)
    // writes de 00 10.
    if (count < fix_limit) {
        marker(static_cast<std::uint8_t>(fix_base | count));
    } else if (count <= 0xffff) {
        marker(marker16);
        big_endian(count, 2);
    } else if (count <= 0xffffffffu) {
        marker(marker32);
        big_endian(count, 4);
    } else {
        // Reachable only where size_t is wider than 32 bits; nothing is written before the throw.
        throw std::length_error("MessagePack container too large");
    }
}

MsgpackWriter& MsgpackWriter::map(std::size_t entries) {
    header(entries, 0x80, 16, 0xde, 0xdf);
    return *this;
}

MsgpackWriter& MsgpackWriter::array(std::size_t elements) {
    header(elements, 0x90, 16, 0xdc, 0xdd);
    return *this;
}

MsgpackWriter& MsgpackWriter::str(std::string_view text) {
    const std::size_t n = text.size();
    if (n < 32) {
        marker(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        marker(0xd9);
        big_endian(n, 1);
    } else if (n <= 0xffff) {
        marker(0xda);
        big_endian(n, 2);
    } else if (n <= 0xffffffffu) {
        marker(0xdb);
        big_endian(n, 4);
    } else {
        throw std::length_error("MessagePack string too long");
    }
    out_.append(text);
    return *this;
}

MsgpackWriter& MsgpackWriter::uint(std::uint64_t value) {
    // Picks the smallest unsigned form: 127 is the one byte 7f, 128 becomes cc 80, and 65536 needs
    // ce 00 01 00 00.
    if (value < 0x80) {
        marker(static_cast<std::uint8_t>(value));
    } else if (value <= 0xff) {
        marker(0xcc);
        big_endian(value, 1);
    } else if (value <= 0xffff) {
        marker(0xcd);
        big_endian(value, 2);
    } else if (value <= 0xffffffffu) {
        marker(0xce);
        big_endian(value, 4);
    } else {
        marker(0xcf);
        big_endian(value, 8);
    }
    return *this;
}

MsgpackWriter& MsgpackWriter::uint16(std::uint16_t value) {
    marker(0xcd);
    big_endian(value, 2);
    return *this;
}

MsgpackWriter& MsgpackWriter::uint64(std::uint64_t value) {
    marker(0xcf);
    big_endian(value, 8);
    return *this;
}

// Negative values take the smallest signed form that holds them: -32 is the single byte e0, -33
// becomes d0 df, and -129 needs int 16.
MsgpackWriter& MsgpackWriter::integer(std::int64_t value) {
    if (value >= 0) {
        uint(static_cast<std::uint64_t>(value));
    } else if (value >= -32) {
        marker(static_cast<std::uint8_t>(value));  // negative fixint: the value's low byte
    } else if (value >= INT8_MIN) {
        marker(0xd0);
        big_endian(static_cast<std::uint8_t>(value), 1);
    } else if (value >= INT16_MIN) {
        marker(0xd1);
        big_endian(static_cast<std::uint16_t>(value), 2);
    } else if (value >= INT32_MIN) {
        marker(0xd2);
        big_endian(static_cast<std::uint32_t>(value), 4);
    } else {
        marker(0xd3);
        big_endian(static_cast<std::uint64_t>(value), 8);
    }
    return *this;
}

MsgpackWriter& MsgpackWriter::float64(double value) {
    marker(0xcb);
    // The double's bit pattern is written unchanged, so every float, whole or not, takes nine
    // bytes.
    big_endian(std::bit_cast<std::uint64_t>(value), 8);
    return *this;
}

MsgpackWriter& MsgpackWriter::nil() {
    marker(0xc0);
    return *this;
}

MsgpackWriter& MsgpackWriter::boolean(bool value) {
    marker(value ? 0xc3 : 0xc2);
    return *this;
}

}  // namespace tessary
