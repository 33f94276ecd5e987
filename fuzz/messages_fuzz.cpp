// Feeds arbitrary payloads to decode_envelope: it must return a result for every input, never
// crash, read out of bounds or run out of stack. When the input starts with a map, the same
// map with ignored entries put in front must decode the same way: those entries push the
// fields past what the decoder keeps before "type", so its two ways of reading fields are
// checked against each other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "wire/messages.hpp"
#include "wire/msgpack.hpp"

namespace {

constexpr std::uint32_t kPadding = 30;

std::vector<std::uint8_t> padded(std::span<const std::uint8_t> data, std::uint32_t entries,
                                 std::size_t body_start) {
    const std::uint32_t count = entries + kPadding;
    std::vector<std::uint8_t> out = {
        0xdf, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    for (std::uint32_t i = 0; i < kPadding; ++i) {
        const std::string key = "pad" + std::to_string(10 + i);
        out.push_back(static_cast<std::uint8_t>(0xa0 | key.size()));
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(0xc0);
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(body_start), data.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto result = tessary::decode_envelope(payload);
    if (!result && result.error().message.empty()) {
        __builtin_trap();
    }

    tessary::MsgpackReader reader(payload);
    tessary::MsgpackValue head;
    if (reader.next(head) != tessary::MsgpackStatus::Ok ||
        head.family != tessary::MsgpackFamily::Map || head.length > UINT32_MAX - kPadding) {
        return 0;
    }
    const auto other = tessary::decode_envelope(padded(payload, head.length, reader.position()));
    const bool same =
        result.has_value() == other.has_value() &&
        (result ? result->seq == other->seq && result->message.index() == other->message.index()
                : result.error().message == other.error().message);
    if (!same) {
        std::fprintf(stderr, "differs with padding: \"%s\" against \"%s\"\n",
                     result ? "ok" : result.error().message.c_str(),
                     other ? "ok" : other.error().message.c_str());
        __builtin_trap();
    }
    return 0;
}
