/*
 * Implements the WebSocket wire format for the server sessions. accept_key hashes the client's key
 * with SHA-1 and Base64-encodes the result for the upgrade reply. append_frame writes each server
 * message as one final, unmasked frame. take_frame parses masked client frames from a buffer that
 * keeps growing. The caller passes the same string and cursor on every call; the cursor moves only
 * when a whole frame is present, so more bytes can be appended and the call retried.
 */
#include "ws_framing.hpp"

#include <openssl/evp.h>

namespace relay_sim {

std::string accept_key(std::string_view key) {
    std::string input(key);
    // The key is joined with the fixed WebSocket GUID before hashing, as the handshake requires.
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    // Base64 needs 4 characters per started 3 bytes, plus the NUL that EVP_EncodeBlock writes. A
    // 20-byte SHA-1 digest gives 28 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    // The length takes one of three forms. For 100 bytes it is the single byte 100. For 300 it is
    // 126, then 0x01, 0x2C. Above 65535 it is 127 followed by eight big-endian bytes.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) {
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        }
    }
    out.append(payload);
}

std::optional<Frame> take_frame(const std::string& in, std::size_t& pos) {
    // pos must not exceed in.size(), or available underflows.
    const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + pos;
    const std::size_t available = in.size() - pos;
    if (available < 2) {
        return std::nullopt;
    }
    Frame frame;
    frame.fin = (p[0] & 0x80) != 0;
    frame.opcode = p[0] & 0x0f;
    // No extensions are negotiated, so any RSV bit is an error.
    if ((p[0] & 0x70) != 0) {
        throw ProtocolError("reserved bits set");
    }
    if ((p[1] & 0x80) == 0) {
        throw ProtocolError("unmasked client frame");
    }
    std::uint64_t length = p[1] & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
        if (available < 4) {
            return std::nullopt;
        }
        length = (std::uint64_t{p[2]} << 8) | p[3];
        header = 4;
    } else if (length == 127) {
        if (available < 10) {
            return std::nullopt;
        }
        length = 0;
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | p[2 + i];
        }
        header = 10;
    }
    // The check runs before the completeness test, so a huge declared length fails at once instead
    // of leaving the reader waiting for bytes that will never fit.
    if (length > kMaxMessage) {
        throw ProtocolError("frame too large");
    }
    if (available < header + 4 + length) {
        return std::nullopt;
    }
    const unsigned char* mask = p + header;
    const unsigned char* data = mask + 4;
    frame.payload.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte is XORed with mask byte i % 4. Payload byte 5 uses mask[1].
        frame.payload[i] = static_cast<char>(data[i] ^ mask[i % 4]);
    }
    pos += header + 4 + length;
    return frame;
}

}  // namespace relay_sim
