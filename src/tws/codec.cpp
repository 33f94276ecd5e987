/*
 * Encodes and decodes the TWS wire format without any I/O. Outgoing payloads are built field by
 * field by FieldWriter and wrapped by encode_frame behind a four-byte big-endian length. Incoming
 * bytes are collected by FrameBuffer and cut into frames by next(), then checked and split into
 * NUL-terminated fields by split_fields and read in order by FieldReader. FrameBuffer's caller
 * must repeat a cycle of prepare, a socket read into the returned span and commit, and then drain
 * next() until it asks for more; a payload view from next() lasts only until the next prepare or
 * next call. Numbers go through from_chars, with to_double adding sign and out-of-range handling.
 */
#include "tws/codec.hpp"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "text/utf8.hpp"

namespace tessary::tws {

namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character, which
// escape_at takes as "no escape here".
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code unit of a `\uXXXX` escape starting at `pos`, if there is one.
std::optional<char32_t> escape_at(std::string_view text, std::size_t pos) {
    // An escape needs six characters: the backslash, the u and four digits. With fewer left before
    // the end, the text is kept as written.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
        return std::nullopt;
    }
    char32_t unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
}

// An empty field reads as zero. Otherwise the whole field must be a decimal integer that fits Int,
// so "12x", "+5" (integer from_chars takes no plus) or a value past the type's range give none.
template <class Int>
std::optional<Int> parse_integer(std::string_view field) {
    if (field.empty()) {
        return Int{0};
    }
    Int value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<double> to_double(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is stripped and applied at the end, so "-2.5" parses "2.5" and is negated on
    // return.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars takes no sign of its own but '-'; a second sign is refused here.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::general);
    // Trailing bytes refuse the whole field, so "1.5x" fails even though from_chars read "1.5".
    if (end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    // On result_out_of_range from_chars leaves value unmodified, so the value has to be computed
    // again by strtod_l.
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: the C library rounds to infinity or to zero
        // (or a subnormal), in the "C" locale whatever the program's locale is.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        // strtod_l needs a NUL-terminated string, which the view does not guarantee, hence the
        // copy.
        const std::string copy(digits);
        value = strtod_l(copy.c_str(), nullptr, c_locale);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    // Negation comes after any rounding, so "-1e400" gives negative infinity.
    return negative ? -value : value;
}

// The length goes out most significant byte first: a 300-byte payload gets the header bytes 0x00
// 0x00 0x01 0x2C.
std::string encode_frame(std::string_view payload) {
    std::string frame;
    frame.reserve(4 + payload.size());
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame.push_back(static_cast<char>((length >> 24) & 0xFF));
    frame.push_back(static_cast<char>((length >> 16) & 0xFF));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
    frame.append(payload);
    return frame;
}

bool is_wire_text(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes 0x80 and up are negative and fail the first test; where it
        // is unsigned they fail the second. Either way non-ASCII text is refused.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

FieldWriter& FieldWriter::text(std::string_view value) {
    // The value is appended even when refused, so the field layout stays whole; valid_ keeps the
    // fault for the caller to check before sending.
    if (!is_wire_text(value)) {
        valid_ = false;
    }
    payload_.append(value);
    payload_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
    // 24 characters hold any int64 in decimal: at most 19 digits plus a sign.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    payload_.append(digits.data(), end);
    payload_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::boolean(bool value) {
    payload_.push_back(value ? '1' : '0');
    payload_.push_back('\0');
    return *this;
}

// General format with ten significant digits: 0.1 gives "0.1" and 1234567890123.0 gives
// "1.23456789e+12".
FieldWriter& FieldWriter::number(double value) {
    std::array<char, 32> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::general, 10)
                         .ptr;
    payload_.append(digits.data(), end);
    payload_.push_back('\0');
    return *this;
}

Result<void> check_payload(std::string_view payload) {
    if (payload.empty()) {
        return make_error("TWS sent an empty message", ErrorKind::Protocol);
    }
    // split_fields relies on this final NUL: it is what ends the last field.
    if (payload.back() != '\0') {
        return make_error("TWS sent a message whose last field is not terminated",
                          ErrorKind::Protocol);
    }
    return {};
}

std::optional<std::int32_t> peek_message_id(std::string_view payload) {
    // Without any NUL, find returns npos and substr takes the whole payload as the first field.
    const auto nul = payload.find('\0');
    const std::string_view first = payload.substr(0, nul);
    std::int32_t id = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), id);
    if (first.empty() || error != std::errc() || end != first.data() + first.size()) {
        return std::nullopt;
    }
    return id;
}

// Once check_payload has passed, the payload ends in NUL, so find inside the loop always finds
// one. "a\0\0b\0" gives "a", "" and "b"; the views point into payload.
Result<void> split_fields(std::string_view payload, std::vector<std::string_view>& fields,
                          std::size_t max_fields) {
    fields.clear();
    if (auto framed = check_payload(payload); !framed) {
        return framed;
    }
    std::size_t start = 0;
    while (start < payload.size()) {
        // Checked before each push, so exactly max_fields entries are present when this error
        // returns.
        if (fields.size() == max_fields) {
            return make_error(
                "TWS sent a message of more than " + std::to_string(max_fields) + " fields",
                kBadMessage);
        }
        const auto nul = payload.find('\0', start);
        fields.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return {};
}

FrameBuffer::FrameBuffer(std::size_t read_size) : read_size_(read_size) {}

std::span<char> FrameBuffer::prepare() {
    // A large frame has been handed out and is done with: the memory it needed goes back, so one
    // huge frame does not cost its size for the rest of the connection.
    if (data_.capacity() > kKeptCapacity && end_ - start_ <= kKeptCapacity / 2) {
        // The new buffer holds the unread bytes plus one read: after a 5 MB frame, 100 unread
        // bytes leave a buffer of 100 + read_size bytes.
        std::vector<char> smaller(end_ - start_ + read_size_);
        std::memcpy(smaller.data(), data_.data() + start_, end_ - start_);
        data_.swap(smaller);
        end_ -= start_;
        start_ = 0;
    }
    // Keep the unread bytes at the front, so the buffer never holds more than the frame being
    // read plus one read.
    if (start_ > 0) {
        if (start_ == end_) {
            // Everything read has been handed out: rewinding costs nothing.
            start_ = end_ = 0;
        } else if (start_ >= data_.size() / 2) {
            std::memmove(data_.data(), data_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
    }
    // Room for one read only, whatever length the header announces: memory follows the bytes
    // that actually arrived, never a peer's claim.
    const std::size_t wanted = read_size_;
    if (data_.size() - end_ < wanted) {
        // The consumed prefix is reclaimed first; the vector grows only if that still leaves less
        // than one read.
        if (start_ > 0) {
            std::memmove(data_.data(), data_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (data_.size() - end_ < wanted) {
            data_.resize(end_ + wanted);
        }
    }
    // The span covers all free space after end_, which may be more than read_size.
    return {data_.data() + end_, data_.size() - end_};
}

void FrameBuffer::commit(std::size_t count) {
    // count must be at most the size of the span prepare returned; end_ is not checked against
    // data_.
    end_ += count;
}

FrameBuffer::Next FrameBuffer::next() {
    Next next;
    const std::size_t available = end_ - start_;
    if (available < 4) {
        return next;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + start_);
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    // Checked as soon as the header is there, so an oversized length ends the stream before any of
    // its payload is awaited.
    if (length > kMaxFrameLength) {
        next.kind = Next::Kind::Bad;
        next.error = "TWS sent a message length of " + std::to_string(length) +
                     " bytes, more than the protocol allows";
        return next;
    }
    // An incomplete frame leaves start_ at its header, so a later call reads the header again once
    // more bytes are committed.
    if (available - 4 < length) {
        return next;
    }
    next.kind = Next::Kind::Frame;
    next.payload = std::string_view(data_.data() + start_ + 4, length);
    // The frame's bytes stay in data_ until prepare moves or frees them, which is why the payload
    // view lasts only until then.
    start_ += 4 + length;
    return next;
}

std::string decode_unicode_escapes(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto unit = escape_at(text, pos);
        if (!unit) {
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        pos += 6;
        char32_t ch = *unit;
        if (ch >= 0xD800 && ch <= 0xDBFF) {
            const auto low = escape_at(text, pos);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                ch = 0x10000 + ((ch - 0xD800) << 10) + (*low - 0xDC00);
                pos += 6;
            } else {
                // A high surrogate without a low one becomes U+FFFD; pos is not advanced past what
                // follows, so the next escape is decoded on its own.
                ch = 0xFFFD;
            }
        } else if ((ch >= 0xDC00 && ch <= 0xDFFF) || ch == 0) {
            ch = 0xFFFD;
        }
        append_utf8(out, ch);
    }
    return out;
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out.push_back('?');
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back('?');
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string quote_field(std::string_view field) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    const std::size_t shown = std::min<std::size_t>(field.size(), 32);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        // Quotes and backslashes are escaped too, so the quoted text reads one way only; a 40-byte
        // field shows 32 bytes, then "...".
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += shown < field.size() ? "\"..." : "\"";
    return out;
}

Result<std::string_view> FieldReader::take(const char* what) {
    if (next_ >= fields_.size()) {
        // next_ is the zero-based index of the missing field, which equals the number of fields
        // already read.
        return make_error(std::string("TWS message ends early: ") + what + " expected in field " +
                          std::to_string(next_));
    }
    return fields_[next_++];
}

Result<std::string_view> FieldReader::raw() {
    return take("a field");
}

Result<std::int32_t> FieldReader::int32() {
    auto field = take("an integer");
    if (!field) {
        return tl::unexpected(std::move(field.error()));
    }
    if (auto value = parse_integer<std::int32_t>(*field)) {
        return *value;
    }
    // take has already moved next_ past the field, so next_ - 1 names it.
    return make_error("TWS message field " + std::to_string(next_ - 1) +
                      " is not an integer: " + quote_field(*field));
}

Result<std::int64_t> FieldReader::int64() {
    auto field = take("an integer");
    if (!field) {
        return tl::unexpected(std::move(field.error()));
    }
    if (auto value = parse_integer<std::int64_t>(*field)) {
        return *value;
    }
    return make_error("TWS message field " + std::to_string(next_ - 1) +
                      " is not an integer: " + quote_field(*field));
}

Result<double> FieldReader::number() {
    auto field = take("a number");
    if (!field) {
        return tl::unexpected(std::move(field.error()));
    }
    if (field->empty()) {
        return 0.0;
    }
    // Compared as text: only TWS's exact spelling of unset becomes NaN; the same value with a
    // lowercase e parses as the largest double.
    if (*field == kUnsetDouble) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (auto value = to_double(*field)) {
        return *value;
    }
    return make_error("TWS message field " + std::to_string(next_ - 1) +
                      " is not a number: " + quote_field(*field));
}

Result<double> FieldReader::decimal() {
    auto field = take("a size");
    if (!field) {
        return tl::unexpected(std::move(field.error()));
    }
    if (field->empty()) {
        return 0.0;
    }
    // A size may be unset in either spelling, the integer one or the double one; both read as NaN.
    if (*field == kUnsetLong || *field == kUnsetDouble) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (auto value = to_double(*field)) {
        return *value;
    }
    return make_error("TWS message field " + std::to_string(next_ - 1) +
                      " is not a size: " + quote_field(*field));
}

Result<std::string> FieldReader::text() {
    auto field = take("a text");
    if (!field) {
        return tl::unexpected(std::move(field.error()));
    }
    // The decoded text may hold any UTF-8, control characters included; printable_text is for
    // showing it.
    return decode_unicode_escapes(*field);
}

Result<void> FieldReader::skip(std::size_t count) {
    // Stops at the first missing field; the fields before it stay consumed.
    for (std::size_t i = 0; i < count; ++i) {
        auto field = take("a field");
        if (!field) {
            return tl::unexpected(std::move(field.error()));
        }
    }
    return {};
}

}  // namespace tessary::tws
