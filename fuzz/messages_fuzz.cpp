// Feeds arbitrary payloads to decode_envelope: it must return a result for every input, never
// crash, read out of bounds or run out of stack.
#include <cstddef>
#include <cstdint>
#include <span>

#include "messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = tessary::decode_envelope(std::span<const std::uint8_t>(data, size));
    if (!result && result.error().message.empty()) {
        __builtin_trap();
    }
    return 0;
}
