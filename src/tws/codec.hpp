// The TWS API wire format: length-prefixed frames of NUL-terminated ASCII fields, and the
// reading and writing of single fields. No I/O here, so the fuzz build can link it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessary::tws {

// The largest payload either side may send.
inline constexpr std::uint32_t kMaxFrameLength = 0xFFFFFF;

// The most fields a message that this client decodes may have. The largest it reads,
// CONTRACT_DATA, has about 45 for a stock (62 for a fund); a peer's claim beyond this bound is
// refused before it costs a vector entry per field.
inline constexpr std::size_t kMaxMessageFields = 128;

// The TWS client's own error kinds, so that its callers decide by kind, never by text.
inline constexpr std::uint16_t kTwsKinds = 1 * kLayerKindStep;
// TWS refused the client id (error 326).
inline constexpr ErrorKind kClientIdInUse{static_cast<ErrorKind>(kTwsKinds + 1)};
// TWS closed the socket during the handshake, before the session was ready: what it does when
// the client id is taken and it sends no 326 first.
inline constexpr ErrorKind kClosedBeforeReady{static_cast<ErrorKind>(kTwsKinds + 2)};
// One message broke the message rules while its framing stood: that message alone is lost.
inline constexpr ErrorKind kBadMessage{static_cast<ErrorKind>(kTwsKinds + 3)};

// A frame: the payload's length as 4 big-endian bytes, then the payload.
std::string encode_frame(std::string_view payload);

// Whether a text may travel as one field: printable ASCII only (no NUL, which ends a field).
bool is_wire_text(std::string_view text);

// Builds one payload field by field, each ending in NUL.
class FieldWriter {
  public:
    FieldWriter& text(std::string_view value);
    FieldWriter& integer(std::int64_t value);
    FieldWriter& boolean(bool value);
    // Short decimal text with ten significant digits; 0.0 is "0".
    FieldWriter& number(double value);
    FieldWriter& empty() { return text({}); }

    // False once a text that is not wire text was added.
    bool valid() const { return valid_; }
    const std::string& payload() const { return payload_; }
    std::string frame() const { return encode_frame(payload_); }

  private:
    std::string payload_;
    bool valid_ = true;
};

// The framing of one payload: it must not be empty and must end with NUL (an error of kind
// Protocol otherwise: the stream cannot be trusted after it).
Result<void> check_payload(std::string_view payload);

// The payload's first field, the message id, read without splitting the rest; none when it is
// not a decimal number.
std::optional<std::int32_t> peek_message_id(std::string_view payload);

// Splits a payload into its fields. A framing fault (see check_payload) is an error of kind
// Protocol; more than `max_fields` fields an error of kind kBadMessage, with the first
// `max_fields` in `fields`. `fields` is cleared first and points into `payload`.
Result<void> split_fields(std::string_view payload, std::vector<std::string_view>& fields,
                          std::size_t max_fields = kMaxMessageFields);

// Incoming bytes cut into frames. Memory stays bounded: the buffer grows with the bytes received,
// up to the frame being read, whose length next() checks against kMaxFrameLength.
class FrameBuffer {
  public:
    struct Next {
        enum class Kind { Frame, NeedMore, Bad };
        Kind kind = Kind::NeedMore;
        std::string_view payload;  // Frame: valid until the next call of prepare or next
        std::string error;         // Bad
    };

    // Once a large frame has gone, a buffer grown past this is given back.
    static constexpr std::size_t kKeptCapacity = 1024 * 1024;

    explicit FrameBuffer(std::size_t read_size = 64 * 1024);

    // Room for at least one more read; commit the number of bytes written there.
    std::span<char> prepare();
    void commit(std::size_t count);

    // The next complete frame, a request for more bytes, or a bad header (the stream is then
    // unusable).
    Next next();

    // Bytes received but not yet handed out as frames.
    std::size_t buffered() const { return end_ - start_; }
    // The bytes the buffer holds on to.
    std::size_t capacity() const { return data_.capacity(); }

  private:
    std::vector<char> data_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t read_size_;
};

// The values TWS uses for "not set".
inline constexpr std::string_view kUnsetInt = "2147483647";
inline constexpr std::string_view kUnsetLong = "9223372036854775807";
inline constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";

// `\uXXXX` escapes (with surrogate pairs) decoded to UTF-8; a lone surrogate or an escaped NUL
// becomes U+FFFD; a backslash not followed by u and four hexadecimal digits stays as it is.
std::string decode_unicode_escapes(std::string_view text);

// Reads the fields of one message in order. Every read fails with a readable text when the
// message has no more fields or the field does not parse; an empty numeric field reads as 0.
class FieldReader {
  public:
    explicit FieldReader(std::span<const std::string_view> fields) : fields_(fields) {}

    Result<std::string_view> raw();
    Result<std::int32_t> int32();
    Result<std::int64_t> int64();
    // A double; the unset value reads as NaN.
    Result<double> number();
    // A size: decimal text, possibly fractional; the unset values read as NaN.
    Result<double> decimal();
    // A text with its escapes decoded.
    Result<std::string> text();
    Result<void> skip(std::size_t count = 1);

    bool at_end() const { return next_ >= fields_.size(); }
    std::size_t position() const { return next_; }

  private:
    Result<std::string_view> take(const char* what);

    std::span<const std::string_view> fields_;
    std::size_t next_ = 0;
};

// A decimal number as from_chars reads it, with an optional leading sign; values beyond the
// double range become infinity or zero. Locale-independent. Nothing else may surround it.
std::optional<double> to_double(std::string_view text);

// A peer's text made safe to print: control characters (C0, DEL and C1 in their UTF-8 form)
// become "?"; everything else is kept.
std::string printable_text(std::string_view text);

// A field as it may be quoted in an error text: at most 32 bytes, non-printable bytes as \xNN.
std::string quote_field(std::string_view field);

}  // namespace tessary::tws
