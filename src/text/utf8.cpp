/*
 * Validates, decodes, encodes and edits UTF-8, with every check going through one classifier,
 * examine, which reports either a sequence length or how many bytes are bad. The public functions
 * differ in what they do at a bad spot: decode_utf8 and replace_invalid_utf8 stand U+FFFD for one
 * byte and move on, is_valid_utf8 returns false, and first_utf8_fault reports the position and
 * count. The backward edits skip continuation bytes to find where the last code point starts.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tessary {

namespace {

struct Sequence {
    std::size_t length;         // 1 to 4 for a well-formed sequence, else 0
    std::size_t invalid_bytes;  // when length is 0: as in Utf8Fault
};

// The one place that knows the byte ranges: the second byte's range depends on the lead (E0 and
// F0 refuse overlong forms, ED refuses surrogates, F4 refuses code points above U+10FFFF); C0,
// C1 and F5 to FF never lead.
Sequence examine(const unsigned char* p, std::size_t left) {
    // left must be at least 1, because p[0] is read before any length check.
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {1, 0};
    }
    std::size_t width = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes 80 to BF also land here, so a stray continuation byte counts as one
        // bad byte.
        return {0, 1};
    }
    for (std::size_t i = 1; i < width; ++i) {
        // Running out of text is checked before the byte's range. So E2 82 at the end gives {0,
        // 0}, while E2 41 gives {0, 1} even when 41 is the last byte.
        if (i >= left) {
            return {0, 0};
        }
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi) {
            // i counts the bytes that fitted: for E2 82 41, byte 2 fails and 2 bad bytes are
            // reported.
            return {0, i};
        }
    }
    return {width, 0};
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    return examine(bytes_of(text) + pos, text.size() - pos).length;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const unsigned char* p = bytes_of(text) + pos;
    const std::size_t length = examine(p, text.size() - pos).length;
    switch (length) {
        case 1:
            pos += 1;
            return p[0];
        case 2:
            pos += 2;
            // Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
            return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
        case 3:
            pos += 3;
            return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
        case 4:
            pos += 4;
            return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
                   (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
        default:
            pos += 1;
            return kReplacementChar;
    }
}

bool is_valid_utf8(std::string_view text) {
    const unsigned char* p = bytes_of(text);
    std::size_t left = text.size();
    while (left > 0) {
        // Most texts are ASCII: take eight such bytes at a time.
        if (left >= 8) {
            std::uint64_t word = 0;
            // memcpy reads the eight bytes whatever their alignment. The mask tests the top bit of
            // every byte, so the word's byte order does not matter.
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                left -= 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            --left;
            continue;
        }
        const std::size_t length = examine(p, left).length;
        if (length == 0) {
            return false;
        }
        p += length;
        left -= length;
    }
    return true;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Sequence sequence = examine(bytes_of(text) + pos, text.size() - pos);
        if (sequence.length == 0) {
            return Utf8Fault{pos, sequence.invalid_bytes};
        }
        pos += sequence.length;
    }
    return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length == 0) {
            // One U+FFFD per bad byte: E2 82 41 becomes two replacement characters and then A, the
            // same count decode_utf8 gives.
            append_utf8(out, kReplacementChar);
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

// Example: U+20AC gives 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::size_t last_code_point_start(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    std::size_t start = text.size() - 1;
    // start > 0 stops the walk at the first byte, so a text of only continuation bytes gives 0.
    // Example: for 61 C3 A9 the walk goes from 2 back to 1.
    while (start > 0 && is_continuation(text[start])) {
        --start;
    }
    return start;
}

void drop_last_code_point(std::string& text) {
    // On an empty string this is erase(0), which removes nothing.
    text.erase(last_code_point_start(text));
}

// The result is a view into text's buffer and lives no longer than it.
std::string_view trim_code_points(std::string_view text, bool (*drop)(char32_t)) {
    while (!text.empty()) {
        // A bad first byte decodes as U+FFFD with pos 1, so whether it goes depends on what drop
        // says of U+FFFD.
        std::size_t pos = 0;
        if (!drop(decode_utf8(text, pos))) break;
        text.remove_prefix(pos);
    }
    while (!text.empty()) {
        const std::size_t start = last_code_point_start(text);
        std::size_t pos = start;
        // A sequence cut short at the end decodes as a replaced byte and ends the trimming.
        if (!drop(decode_utf8(text, pos)) || pos != text.size()) break;
        // Removes every byte from start, that is the whole final code point. For a text ending in
        // C2 A0 (U+00A0) that is two bytes.
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace tessary
