// Feeds arbitrary payloads to decode_envelope: it must return a result for every input, never
// crash, read out of bounds or run out of stack. Where the one-pass reader of the common shape
// takes an input, its envelope must be the full decoder's, and decode_envelope must always give
// what the full decoder gives. When the input starts with a map, the same map with ignored
// entries put in front must decode the same way: those entries push the fields past what the
// decoder keeps before "type", so its two ways of reading fields are checked against each other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "wire/detail/envelope.hpp"
#include "wire/detail/message_schema.hpp"
#include "wire/messages.hpp"
#include "wire/msgpack.hpp"

namespace {

// Field by field; floats by their bits, so that NaNs compare too.
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}

bool same(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class Record>
bool same_record(const Record& a, const Record& b);

bool same(const std::vector<tessary::SnapshotEntry>& a,
          const std::vector<tessary::SnapshotEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_record(a[i], b[i])) return false;
    }
    return true;
}

template <class Record>
bool same_record(const Record& a, const Record& b) {
    return std::apply([&](auto... members) { return (same(a.*members, b.*members) && ...); },
                      tessary::detail::Schema<Record>::members);
}

bool same_envelope(const tessary::L2Envelope& a, const tessary::L2Envelope& b) {
    return a.seq == b.seq && a.message.index() == b.message.index() &&
           std::visit(
               [&](const auto& record) {
                   using Record = std::decay_t<decltype(record)>;
                   return same_record(record, std::get<Record>(b.message));
               },
               a.message);
}

bool same_result(const tessary::Result<tessary::L2Envelope>& a,
                 const tessary::Result<tessary::L2Envelope>& b) {
    return a.has_value() == b.has_value() &&
           (a ? same_envelope(*a, *b) : a.error().message == b.error().message);
}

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

    const auto full = tessary::detail::decode_envelope_full(payload);
    if (!same_result(result, full)) {
        std::fprintf(stderr, "decode_envelope differs from the full decoder\n");
        __builtin_trap();
    }
    tessary::L2Envelope fast;
    if (tessary::detail::decode_common_envelope(payload, fast) &&
        (!full || !same_envelope(fast, *full))) {
        std::fprintf(stderr, "the one-pass reader took a payload the full decoder %s\n",
                     full ? "reads otherwise" : full.error().message.c_str());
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
