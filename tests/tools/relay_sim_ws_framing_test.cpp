// The relay simulator's WebSocket framing: the accept key, the server frames it writes (every
// length encoding) and the masked client frames it reads, whole, cut short or against the rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "ws_framing.hpp"

namespace relay_sim {
namespace {

// A client frame as a browser sends it: masked with `key`, the shortest length encoding.
std::string client_frame(std::uint8_t first_byte, const std::string& payload,
                         std::array<unsigned char, 4> key = {0x12, 0x34, 0x56, 0x78}) {
    // The caller's first byte goes out unchanged, so each test picks FIN, the reserved bits and
    // the opcode itself: 0x81 is FIN with the text opcode, and 0x02 is binary with FIN clear.
    std::string out(1, static_cast<char>(first_byte));
    const std::uint64_t n = payload.size();
    // Every length form carries the mask bit 0x80. Up to 125 fits in the second byte. Up to 65535
    // uses the 126 marker and two big-endian bytes, so 126 gives 0xfe 0x00 0x7e. Larger lengths
    // use the 127 marker and eight bytes, so 65536 gives 0xff, then 00 00 00 00 00 01 00 00.
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) {
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        }
    }
    // The four key bytes follow the length. Payload byte i is then XORed with key[i % 4], so byte
    // 5 uses key[1]; take_frame has to undo exactly this.
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]));
    }
    return out;
}

std::string patterned(std::size_t n) {
    std::string text(n, '\0');
    // Byte i is i * 7 + 3 wrapped at 256 (i = 40 gives 27). A payload that is shifted, cut or
    // reordered therefore compares unequal, which a run of one byte would not show.
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>(i * 7 + 3);
    }
    return text;
}

TEST(RelaySimWsFraming, AcceptKeyOfTheProtocolsExample) {
    // The expected answer must match byte for byte, so any change in how accept_key combines or
    // encodes the key fails here.
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RelaySimWsFraming, ServerFramesUseTheShortestLengthAndNoMask) {
    struct Case {
        std::size_t length;
        std::string header;  // after the first byte
    };
    const Case cases[] = {
        {0, std::string("\x00", 1)},
        {125, "\x7d"},
        {126, std::string("\x7e\x00\x7e", 3)},
        {65535, "\x7e\xff\xff"},
        {65536, std::string("\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string payload = patterned(c.length);
        // Starting from text that is already there checks that append_frame appends after it
        // instead of replacing it.
        std::string out = "before";
        append_frame(out, kBinary, payload);
        // 0x82 is FIN with the binary opcode. No header byte carries 0x80, because server frames
        // go out unmasked. Each length takes its shortest form: 125 is one byte, 126 and 65535
        // take the two-byte form, and 65536 takes the eight-byte form.
        EXPECT_EQ(out, "before" + std::string("\x82") + c.header + payload);
    }
    std::string close;
    append_frame(close, kClose, std::string_view("\x03\xe8", 2));
    EXPECT_EQ(close, std::string("\x88\x02\x03\xe8", 4));
}

TEST(RelaySimWsFraming, ClientFramesAreUnmaskedAtEveryLengthEncoding) {
    for (const std::size_t n : {0u, 1u, 5u, 125u, 126u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        const std::string payload = patterned(n);
        // A second frame follows in the same buffer. This checks that pos moves past exactly one
        // frame, and that a first byte of 0x02 reads as fin false with the binary opcode.
        const std::string in = client_frame(0x81, payload) + client_frame(0x02, "next");
        std::size_t pos = 0;
        const auto frame = take_frame(in, pos);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->opcode, kText);
        EXPECT_EQ(frame->payload, payload);
        const auto second = take_frame(in, pos);
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->fin);
        EXPECT_EQ(second->opcode, kBinary);
        EXPECT_EQ(second->payload, "next");
        EXPECT_EQ(pos, in.size());
    }
}

TEST(RelaySimWsFraming, AFrameCutShortAnywhereIsTakenOnlyWhenWhole) {
    for (const std::size_t n : {3u, 200u, 70000u}) {
        SCOPED_TRACE(n);
        const std::string whole = client_frame(0x82, patterned(n));
        // Every cut in the header, the mask and the first bytes of the payload, and the last.
        for (std::size_t cut = 0; cut < whole.size(); cut = cut < 20 ? cut + 1 : whole.size() - 1) {
            std::size_t pos = 0;
            EXPECT_FALSE(take_frame(whole.substr(0, cut), pos)) << "cut at " << cut;
            // An incomplete frame gives no value and leaves pos where it was, so the caller can
            // retry from the same place once more bytes arrive.
            EXPECT_EQ(pos, 0u);
            // The cuts run 0 to 19, then jump to whole.size() - 1; without this break the step
            // would keep giving that same cut forever. For n = 200 the frame is 2 + 2 + 4 + 200 =
            // 208 bytes, so the cuts are 0..19 and then 207.
            if (cut == whole.size() - 1) {
                break;
            }
        }
        std::size_t pos = 0;
        EXPECT_TRUE(take_frame(whole, pos));
        EXPECT_EQ(pos, whole.size());
    }
}

TEST(RelaySimWsFraming, FramesAgainstTheRulesAreProtocolErrors) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    std::string unmasked = client_frame(0x81, "hi");
    // Clearing the top bit of the second byte drops only the mask flag. The length and the key
    // bytes stay, so this is the only rule broken.
    unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
    // Only the header of a frame one byte over the limit: refused before its payload arrives.
    std::string too_large("\x82\xff\x00\x00\x00\x00\x00\x10\x00\x01", 10);
    // 0xc1 is 0x81 with the first reserved bit also set.
    const Case cases[] = {
        {"reserved bit", client_frame(0xc1, "hi"), "reserved bits set"},
        {"unmasked", unmasked, "unmasked client frame"},
        {"too large", too_large, "frame too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t pos = 0;
        try {
            take_frame(c.bytes, pos);
            // Any return from take_frame, with or without a frame, means no ProtocolError was
            // thrown.
            ADD_FAILURE() << "no error";
        } catch (const ProtocolError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    // Exactly the limit is allowed.
    const std::string largest = client_frame(0x82, patterned(kMaxMessage));
    std::size_t pos = 0;
    const auto frame = take_frame(largest, pos);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.size(), kMaxMessage);
}

}  // namespace
}  // namespace relay_sim
