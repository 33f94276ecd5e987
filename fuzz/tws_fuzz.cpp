// Feeds arbitrary bytes to the TWS frame and field decoder as the client's reader sees them:
// cut into frames at read sizes chosen by the input, each frame split into fields and decoded
// at a server version chosen by the input, also as a handshake reply. Every input must give
// frames, messages or errors: never a crash, an out-of-bounds read or an allocation beyond the
// largest frame. A message that decodes must decode the same way a second time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tws/codec.hpp"
#include "tws/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Read sizes from 1 to 256 bytes; versions 176 to 200 (the layouts change at 182 and 194).
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const int version = tessary::tws::kMinServerVersion + data[1] % 25;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    tessary::tws::FrameBuffer buffer(chunk);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    for (;;) {
        auto next = buffer.next();
        if (next.kind == tessary::tws::FrameBuffer::Next::Kind::Bad) {
            break;
        }
        if (next.kind == tessary::tws::FrameBuffer::Next::Kind::Frame) {
            if (next.payload.size() > tessary::tws::kMaxFrameLength) {
                std::abort();
            }
            const auto id = tessary::tws::peek_message_id(next.payload);
            const auto split = tessary::tws::split_fields(next.payload, fields);
            if (!split && split.error().kind != tessary::tws::kBadMessage) {
                break;  // a framing fault ends the stream, as in the client
            }
            if (fields.size() > tessary::tws::kMaxMessageFields) {
                std::abort();
            }
            (void)tessary::tws::message_request_id(fields, version);
            if (!split || (id && !tessary::tws::is_used_message(*id))) {
                continue;
            }
            (void)tessary::tws::decode_server_hello(fields);
            auto first = tessary::tws::decode_message(fields, version);
            auto second = tessary::tws::decode_message(fields, version);
            if (first.has_value() != second.has_value() ||
                (first && first->index() != second->index())) {
                std::fprintf(stderr, "decoding the same message twice differs\n");
                std::abort();
            }
            for (const auto field : fields) {
                (void)tessary::tws::decode_unicode_escapes(field);
                (void)tessary::tws::printable_text(field);
            }
            continue;
        }
        if (pos == bytes.size()) {
            break;
        }
        auto space = buffer.prepare();
        const std::size_t n = std::min({chunk, space.size(), bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, space.data());
        buffer.commit(n);
        pos += n;
    }
    return 0;
}
