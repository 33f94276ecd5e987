/*
 * Encodes and decodes the length-prefixed frames of the simulated API. FrameWriter collects
 * NUL-terminated fields, and finish prepends a four-byte big-endian length. FrameReader buffers
 * incoming bytes and returns either the one-time handshake, an "API\0" prefix and then one
 * length-prefixed version text, or ordinary frames split into fields. Once any error occurs, the
 * reader's failed_ flag makes every later call report after-error. Helpers parse the version range
 * and integers, and escape raw bytes for error text.
 */
#include "codec.hpp"

#include <charconv>
#include <cstdio>

namespace tws_sim {

FrameWriter& FrameWriter::add(std::string_view text) {
    payload_.append(text);
    payload_.push_back('\0');
    return *this;
}

FrameWriter& FrameWriter::add(long long value) {
    char digits[24];
    // Twenty-four characters hold any long long, which needs at most 20 including the sign.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

FrameWriter& FrameWriter::add_double(double value) {
    char text[32];
    // Keeps up to 10 significant digits and drops trailing zeros, so 1.5 is written "1.5".
    const int n = std::snprintf(text, sizeof text, "%.10g", value);
    return add(std::string_view(text, static_cast<std::size_t>(n)));
}

std::string FrameWriter::finish() const {
    // The payload "a\0" gives the prefix 00 00 00 02, followed by the payload itself.
    const auto n = static_cast<std::uint32_t>(payload_.size());
    std::string frame;
    frame.reserve(4 + payload_.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xFF));
    frame.push_back(static_cast<char>((n >> 16) & 0xFF));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame += payload_;
    return frame;
}

std::string frame_of(const std::vector<std::string>& fields) {
    FrameWriter writer;
    for (const auto& field : fields) {
        writer.add(field);
    }
    return writer.finish();
}

std::optional<std::uint32_t> FrameReader::peek_length() const {
    if (buffered() < 4) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void FrameReader::consume(std::size_t n) {
    offset_ += n;
    // Compact once the consumed part dominates, so the buffer does not grow without bound.
    if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
}

ReadResult FrameReader::next_handshake() {
    ReadResult result;
    if (failed_) {
        result.kind = ReadResult::Kind::error;
        result.error = "reason=after-error";
        return result;
    }
    // The prefix is checked once and consumed before the version frame's length is read.
    if (!prefix_seen_) {
        if (buffered() < 4) {
            return result;
        }
        if (std::string_view(buffer_.data() + offset_, 4) != std::string_view("API\0", 4)) {
            failed_ = true;
            result.kind = ReadResult::Kind::error;
            result.error = "reason=bad-prefix prefix=" +
                           escape_value(std::string_view(buffer_.data() + offset_, 4));
            return result;
        }
        consume(4);
        prefix_seen_ = true;
    }
    const auto length = peek_length();
    if (!length) {
        return result;
    }
    // The version text is a few bytes; a huge length is a client fault, not a reason to wait.
    if (*length > 4096) {
        failed_ = true;
        result.kind = ReadResult::Kind::error;
        result.error = "reason=too-long length=" + std::to_string(*length);
        return result;
    }
    // An incomplete frame returns the result unchanged, neither frame nor error, so the caller can
    // append bytes and call again.
    if (buffered() < 4 + *length) {
        return result;
    }
    result.kind = ReadResult::Kind::frame;
    // The version text is one field, not split on NULs.
    result.fields.emplace_back(buffer_.data() + offset_ + 4, *length);
    consume(4 + *length);
    return result;
}

ReadResult FrameReader::next_frame() {
    ReadResult result;
    if (failed_) {
        result.kind = ReadResult::Kind::error;
        result.error = "reason=after-error";
        return result;
    }
    const auto length = peek_length();
    if (!length) {
        return result;
    }
    if (*length > kMaxPayload) {
        failed_ = true;
        result.kind = ReadResult::Kind::error;
        result.error = "reason=too-long length=" + std::to_string(*length);
        return result;
    }
    if (buffered() < 4 + *length) {
        return result;
    }
    const std::string_view payload(buffer_.data() + offset_ + 4, *length);
    // Every field must end in a NUL, so an empty payload is rejected as well.
    if (payload.empty() || payload.back() != '\0') {
        failed_ = true;
        result.kind = ReadResult::Kind::error;
        result.error = "reason=no-final-nul";
        return result;
    }
    std::size_t start = 0;
    // "a\0\0" gives the fields "a" and "". find never returns npos here, because the last byte is
    // a NUL.
    while (start < payload.size()) {
        const auto end = payload.find('\0', start);
        result.fields.emplace_back(payload.substr(start, end - start));
        start = end + 1;
    }
    consume(4 + *length);
    result.kind = ReadResult::Kind::frame;
    return result;
}

namespace {

std::optional<int> parse_version_number(std::string_view text) {
    int value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading '-', so negative values are rejected explicitly. A '+' or any
    // trailing text also fails.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// "v100..187 opts" gives min 100, max 187 and options "opts". "v176" gives 176 for both. "v5..3",
// "v..5" and "v5.." are rejected.
std::optional<VersionRange> parse_version_text(std::string_view text) {
    VersionRange range;
    const auto space = text.find(' ');
    if (space != std::string_view::npos) {
        range.options = std::string(text.substr(space + 1));
        text = text.substr(0, space);
    }
    if (text.size() < 2 || text[0] != 'v') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    const auto dots = text.find("..");
    const auto low = parse_version_number(text.substr(0, dots));
    const auto high =
        dots == std::string_view::npos ? low : parse_version_number(text.substr(dots + 2));
    if (!low || !high || *low > *high) {
        return std::nullopt;
    }
    range.min = *low;
    range.max = *high;
    return range;
}

std::optional<long long> parse_integer(std::string_view text) {
    if (text.empty()) {
        // Empty text counts as 0. Otherwise the whole text must be a base-10 integer, so "12x"
        // gives nullopt.
        return 0;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string escape_value(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        // Spaces, control bytes, bytes above 0x7E and the backslash itself become \xHH, so a space
        // is written \x20 and the output cannot be mistaken for plain text.
        if (byte < 0x21 || byte > 0x7E || c == '\\') {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace tws_sim
