// The simulator's own framing and field codec of the TWS text protocol. Deliberately separate
// from the client's: a test peer that shared the client's codec would agree with its faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tws_sim {

// The largest payload the protocol allows (a 3-byte length in a 4-byte header).
constexpr std::size_t kMaxPayload = 0xFFFFFF;

// Builds one outgoing frame field by field: 4-byte big-endian length, NUL-terminated fields.
class FrameWriter {
  public:
    FrameWriter& add(std::string_view text);
    FrameWriter& add(const char* text) { return add(std::string_view(text)); }
    FrameWriter& add(long long value);
    FrameWriter& add(int value) { return add(static_cast<long long>(value)); }
    // Short decimal text ("%.10g"), as TWS writes prices.
    FrameWriter& add_double(double value);
    // The finished frame, header included.
    std::string finish() const;

  private:
    std::string payload_;
};

// The handshake reply and the redirect reply are framed like every other message.
std::string frame_of(const std::vector<std::string>& fields);

// What the reader produced from the bytes fed so far.
struct ReadResult {
    enum class Kind { need_more, frame, error } kind = Kind::need_more;
    std::vector<std::string> fields;  // for frame
    std::string error;                // for error: the malformed reason token
};

// Splits the incoming byte stream into frames. After an error it stays in error.
class FrameReader {
  public:
    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
    // The 4-byte "API\0" prefix, then one length-prefixed version text (no NUL fields).
    // Returns the version text as the single field of a frame.
    ReadResult next_handshake();
    ReadResult next_frame();
    std::size_t buffered() const { return buffer_.size() - offset_; }

  private:
    std::optional<std::uint32_t> peek_length() const;
    void consume(std::size_t n);

    std::string buffer_;
    std::size_t offset_ = 0;
    bool prefix_seen_ = false;
    bool failed_ = false;
};

// The client's version text: "v<min>..<max>" or "v<n>", maybe followed by " <options>".
struct VersionRange {
    int min = 0;
    int max = 0;
    std::string options;
};
std::optional<VersionRange> parse_version_text(std::string_view text);

// A whole decimal integer (optional '-'), nothing else; an empty field is 0 as the protocol says.
std::optional<long long> parse_integer(std::string_view text);

// Event-line value: bytes outside 0x21..0x7E and the backslash as \xHH.
std::string escape_value(std::string_view raw);

}  // namespace tws_sim
