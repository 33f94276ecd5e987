// The WebSocket framing of the simulator's endpoints: the accept key of the upgrade, unmasked
// server frames (one per message, never fragmented) and the masked client frames it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace relay_sim {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xa;

// The largest client frame, and the largest message its fragments may add up to.
constexpr std::size_t kMaxMessage = 1 << 20;

// A client broke the protocol: the connection is closed with 1002.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

// Appends one unmasked, unfragmented server frame to `out`.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload);

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;  // unmasked
};

// Takes one client frame from `in` starting at `pos` and moves `pos` past it; nothing while it
// is incomplete. Throws ProtocolError for reserved bits, an unmasked frame or one larger than
// kMaxMessage.
std::optional<Frame> take_frame(const std::string& in, std::size_t& pos);

}  // namespace relay_sim
