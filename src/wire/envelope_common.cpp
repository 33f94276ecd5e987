// The one-pass reader of the common message shape, straight over the bytes. It never reports an
// error: at the first thing it does not take (a fault of any kind, a duplicate, a key that is not
// a str, a field before "type", an encoding the relay does not use for that field) it gives up
// and the full decoder reads the payload from the start, so every error text and the order of
// faults stay that decoder's. What it does take it must read exactly as the full decoder does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "text/utf8.hpp"
#include "wire/detail/envelope.hpp"
#include "wire/detail/message_fields.hpp"
#include "wire/detail/message_schema.hpp"
#include "wire/messages.hpp"
#include "wire/msgpack.hpp"

namespace tessary::detail {

namespace {

// The small readers below are forced inline: compiled into the loops over the entries, the
// position stays in a register instead of going through memory at every value, which is most
// of what separates this reader from a bare walk over the bytes.

// The bytes not read yet. Each read below returns false, for the caller to give up, on a value
// it does not take; what it consumed then no longer matters.
struct Input {
    const std::uint8_t* at;
    const std::uint8_t* end;

    std::size_t left() const { return static_cast<std::size_t>(end - at); }
};

// A container header: the fix form (`fix` to `fix` + 15), or the 16- and 32-bit forms, whose
// markers are `sixteen` and the one after it.
[[gnu::always_inline]] inline bool read_header(Input& in, std::uint8_t fix, std::uint8_t sixteen,
                                               std::uint32_t& count) {
    if (in.at == in.end) return false;
    const std::uint8_t marker = *in.at;
    if (marker >= fix && marker <= fix + 0x0f) {
        count = marker & 0x0fu;
        in.at += 1;
        return true;
    }
    if (marker == sixteen && in.left() >= 3) {
        count = msgpack_load16(in.at + 1);
        in.at += 3;
        return true;
    }
    if (marker == sixteen + 1 && in.left() >= 5) {
        count = msgpack_load32(in.at + 1);
        in.at += 5;
        return true;
    }
    return false;
}

// fixmap, map 16 or map 32.
[[gnu::always_inline]] inline bool read_map_header(Input& in, std::uint32_t& entries) {
    return read_header(in, 0x80, 0xde, entries);
}

// fixarray, array 16 or array 32.
[[gnu::always_inline]] inline bool read_array_header(Input& in, std::uint32_t& elements) {
    return read_header(in, 0x90, 0xdc, elements);
}

// A key: a fixstr, as every relay key is.
[[gnu::always_inline]] inline bool read_key(Input& in, std::string_view& key) {
    if (in.at == in.end || (*in.at & 0xe0u) != 0xa0u) return false;
    const std::size_t length = *in.at & 0x1fu;
    if (in.left() - 1 < length) return false;
    key = {reinterpret_cast<const char*>(in.at + 1), length};
    in.at += 1 + length;
    return true;
}

// A str of any width (not yet checked as UTF-8).
[[gnu::always_inline]] inline bool read_str(Input& in, std::string_view& text) {
    if (in.at == in.end) return false;
    const std::uint8_t marker = *in.at;
    std::size_t width = 0;
    std::size_t length = 0;
    if ((marker & 0xe0u) == 0xa0u) {
        length = marker & 0x1fu;
    } else if (marker == 0xd9 && in.left() >= 2) {
        width = 1;
        length = in.at[1];
    } else if (marker == 0xda && in.left() >= 3) {
        width = 2;
        length = msgpack_load16(in.at + 1);
    } else if (marker == 0xdb && in.left() >= 5) {
        width = 4;
        length = msgpack_load32(in.at + 1);
    } else {
        return false;
    }
    if (in.left() - 1 - width < length) return false;
    text = {reinterpret_cast<const char*>(in.at + 1 + width), length};
    in.at += 1 + width + length;
    return true;
}

// An integer in any encoding, with the value as written: unsigned encodings in `u`, signed
// ones in `s`.
struct Integer {
    bool is_unsigned = true;
    std::uint64_t u = 0;
    std::int64_t s = 0;
};

[[gnu::always_inline]] inline bool read_integer(Input& in, Integer& value) {
    if (in.at == in.end) return false;
    const std::uint8_t marker = *in.at;
    if (marker <= 0x7f) {
        value = {true, marker, 0};
        in.at += 1;
        return true;
    }
    if (marker >= 0xe0) {
        value = {false, 0, static_cast<std::int8_t>(marker)};
        in.at += 1;
        return true;
    }
    if (marker < 0xcc || marker > 0xd3) return false;
    // uint 8, 16, 32, 64, then int 8, 16, 32, 64.
    const std::size_t width = std::size_t{1} << ((marker - 0xcc) & 3);
    if (in.left() - 1 < width) return false;
    const std::uint8_t* p = in.at + 1;
    in.at += 1 + width;
    const bool is_unsigned = marker <= 0xcf;
    switch (width) {
        case 1:
            value = is_unsigned ? Integer{true, p[0], 0}
                                : Integer{false, 0, static_cast<std::int8_t>(p[0])};
            return true;
        case 2:
            value = is_unsigned ? Integer{true, msgpack_load16(p), 0}
                                : Integer{false, 0, static_cast<std::int16_t>(msgpack_load16(p))};
            return true;
        case 4:
            value = is_unsigned ? Integer{true, msgpack_load32(p), 0}
                                : Integer{false, 0, static_cast<std::int32_t>(msgpack_load32(p))};
            return true;
        default:
            value = is_unsigned ? Integer{true, msgpack_load64(p), 0}
                                : Integer{false, 0, static_cast<std::int64_t>(msgpack_load64(p))};
            return true;
    }
}

// An integer within [min, max], max not negative.
[[gnu::always_inline]] inline bool read_bounded(Input& in, std::int64_t min, std::int64_t max,
                                                std::int64_t& out) {
    Integer value;
    if (!read_integer(in, value)) return false;
    if (value.is_unsigned) {
        if (value.u > static_cast<std::uint64_t>(max)) return false;
        out = static_cast<std::int64_t>(value.u);
        return true;
    }
    if (value.s < min || value.s > max) return false;
    out = value.s;
    return true;
}

[[gnu::always_inline]] inline bool read_value(Input& in, std::int32_t& out) {
    std::int64_t wide = 0;
    if (!read_bounded(in, std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), wide)) {
        return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
}

[[gnu::always_inline]] inline bool read_value(Input& in, std::int64_t& out) {
    return read_bounded(in, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), out);
}

// float 64, float 32 widened, or an integer converted, as the full decoder converts it.
[[gnu::always_inline]] inline bool read_value(Input& in, double& out) {
    if (in.at == in.end) return false;
    if (*in.at == 0xcb && in.left() >= 9) {
        const std::uint64_t bits = msgpack_load64(in.at + 1);
        std::memcpy(&out, &bits, sizeof out);
        in.at += 9;
        return true;
    }
    if (*in.at == 0xca && in.left() >= 5) {
        const std::uint32_t bits = msgpack_load32(in.at + 1);
        float number = 0.0F;
        std::memcpy(&number, &bits, sizeof number);
        out = number;
        in.at += 5;
        return true;
    }
    Integer value;
    if (!read_integer(in, value)) return false;
    out = value.is_unsigned ? static_cast<double>(value.u) : static_cast<double>(value.s);
    return true;
}

// Relay texts are nearly always ASCII: that is checked a word at a time (the last word
// overlapping the ones before), and only other texts go through the UTF-8 check.
[[gnu::always_inline]] inline bool is_ascii(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
        const auto word = [p](std::size_t at) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, p + at, sizeof bits);
            return bits;
        };
        std::uint64_t high = word(n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) high |= word(i);
        return (high & 0x8080808080808080ULL) == 0;
    }
    if (n >= 4) {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + n - 4, sizeof last);
        return ((first | last) & 0x80808080U) == 0;
    }
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    return high < 0x80;
}

[[gnu::always_inline]] inline bool read_value(Input& in, std::string& out) {
    std::string_view text;
    if (!read_str(in, text)) return false;
    if (!is_ascii(text) && !is_valid_utf8(text)) return false;
    std::destroy_at(&out);
    std::construct_at(&out, text);
    return true;
}

bool read_value(Input& in, std::vector<SnapshotEntry>& out);

// Skips a value of any kind, with `open_levels` open around it, as the full decoder does.
bool skip_value(Input& in, std::size_t open_levels) {
    MsgpackReader reader(std::span<const std::uint8_t>(in.at, in.end));
    if (reader.skip_value(open_levels) != MsgpackStatus::Ok) return false;
    in.at += reader.position();
    return true;
}

// Same bytes. `name` is always a constant, so the compare compiles to a load or two.
bool same_key(std::string_view key, std::string_view name) {
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

// The same for a literal, whose length must stay a constant of the compare (the compiler may
// otherwise take it from the key, equal by then, and call memcmp).
template <std::size_t N>
bool same_key(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

enum class Entry { Read, NotAField, GiveUp };

// A record field by its name: its value read, once.
template <class Record, std::size_t I = 0>
Entry read_named_field(std::string_view key, Input& in, Record& record, std::uint32_t& seen) {
    using S = Schema<Record>;
    if constexpr (I == S::names.size()) {
        return Entry::NotAField;
    } else {
        if (!same_key(key, S::names[I])) {
            return read_named_field<Record, I + 1>(key, in, record, seen);
        }
        if ((seen & (1u << I)) != 0) return Entry::GiveUp;
        seen |= 1u << I;
        return read_value(in, record.*std::get<I>(S::members)) ? Entry::Read : Entry::GiveUp;
    }
}

template <class Record>
bool has_required(std::uint32_t seen) {
    constexpr std::uint32_t kRequired = required_fields<Record>();
    return (seen & kRequired) == kRequired;
}

// A snapshot row: a map of str keys, or an array of its 4 or 5 fields in declaration order.
bool read_entry(Input& in, SnapshotEntry& entry) {
    if (in.at == in.end) return false;
    std::uint32_t count = 0;
    if ((*in.at & 0xf0u) == 0x90u) {
        count = *in.at & 0x0fu;
        in.at += 1;
        return (count == 4 || count == 5) && read_value(in, entry.position) &&
               read_value(in, entry.side) && read_value(in, entry.price) &&
               read_value(in, entry.size) && (count == 4 || read_value(in, entry.exchange));
    }
    if (!read_map_header(in, count)) return false;
    std::uint32_t seen = 0;
    for (; count > 0; --count) {
        std::string_view key;
        if (!read_key(in, key)) return false;
        switch (read_named_field(key, in, entry, seen)) {
            case Entry::Read:
                continue;
            case Entry::GiveUp:
                return false;
            case Entry::NotAField:
                // The envelope, the side's array and this map are open around the value.
                if (!skip_value(in, 3)) return false;
        }
    }
    return has_required<SnapshotEntry>(seen);
}

bool read_value(Input& in, std::vector<SnapshotEntry>& out) {
    std::uint32_t count = 0;
    if (!read_array_header(in, count)) return false;
    // Every element takes at least one byte, so the length cannot reserve more than the
    // payload could fill.
    out.reserve(std::min<std::size_t>(count, in.left()));
    for (; count > 0; --count) {
        if (!read_entry(in, out.emplace_back())) return false;
    }
    return true;
}

[[gnu::always_inline]] inline bool read_seq(Input& in, std::uint64_t& seq) {
    Integer value;
    if (!read_integer(in, value)) return false;
    if (value.is_unsigned) {
        seq = value.u;
        return true;
    }
    if (value.s < 0) return false;
    seq = static_cast<std::uint64_t>(value.s);
    return true;
}

template <std::size_t I = 0>
bool find_tag(std::string_view text, std::size_t& tag) {
    if constexpr (I == kTags.size()) {
        return false;
    } else {
        if (same_key(text, kTags[I])) {
            tag = I;
            return true;
        }
        return find_tag<I + 1>(text, tag);
    }
}

// The tag as a fixstr tag text or a positive fixint index.
bool read_tag(Input& in, std::size_t& tag) {
    if (in.at != in.end && *in.at < kTags.size()) {
        tag = *in.at;
        in.at += 1;
        return true;
    }
    std::string_view text;
    return read_key(in, text) && find_tag(text, tag);
}

// What comes before the fields: "seq" when it is met first, and the tag.
struct Head {
    Input rest{};               // from the entry after "type"
    std::uint32_t entries = 0;  // left after "type"
    bool seq_seen = false;
    std::uint64_t seq = 0;
    std::size_t tag = 0;
};

[[gnu::always_inline]] inline bool read_head(std::span<const std::uint8_t> payload, Head& head) {
    Input& in = head.rest;
    in = {payload.data(), payload.data() + payload.size()};
    if (!read_map_header(in, head.entries)) return false;
    for (; head.entries > 0; --head.entries) {
        std::string_view key;
        if (!read_key(in, key)) return false;
        if (same_key(key, "seq")) {
            if (head.seq_seen || !read_seq(in, head.seq)) return false;
            head.seq_seen = true;
            continue;
        }
        // Anything but the tag here is a field or a key whose meaning depends on the tag.
        if (!same_key(key, "type") || !read_tag(in, head.tag)) return false;
        --head.entries;
        return true;
    }
    return false;
}

// The entries after "type": the variant's fields, unknown keys skipped, and "seq" if it was
// not met before the tag. `out` is a default envelope.
template <class Record>
bool read_fields(const Head& head, L2Envelope& out) {
    // Copies, which the compiler is free to keep in registers.
    Input in = head.rest;
    bool seq_seen = head.seq_seen;
    Record* existing = std::get_if<Record>(&out.message);
    Record& record = existing != nullptr ? *existing : out.message.emplace<Record>();
    out.seq = head.seq;
    std::uint32_t seen = 0;
    for (std::uint32_t entries = head.entries; entries > 0; --entries) {
        std::string_view key;
        if (!read_key(in, key)) return false;
        switch (read_named_field(key, in, record, seen)) {
            case Entry::Read:
                continue;
            case Entry::GiveUp:
                return false;
            case Entry::NotAField:
                break;
        }
        if (same_key(key, "seq")) {
            if (seq_seen || !read_seq(in, out.seq)) return false;
            seq_seen = true;
        } else if (same_key(key, "type")) {
            return false;
        } else if (!skip_value(in, 1)) {
            return false;
        }
    }
    return seq_seen && has_required<Record>(seen);
}

// The fields of the variant the tag names, into a default envelope.
[[gnu::always_inline]] inline bool read_body(const Head& head, L2Envelope& out) {
    switch (head.tag) {
        case 0:
            return read_fields<Depth>(head, out);
        case 1:
            return read_fields<Trade>(head, out);
        case 2:
            return read_fields<RtVolume>(head, out);
        case 3:
            return read_fields<ContractInfo>(head, out);
        case 4:
            return read_fields<Snapshot>(head, out);
        default:
            return read_fields<DepthStatus>(head, out);
    }
}

}  // namespace

bool decode_common_envelope(std::span<const std::uint8_t> payload, L2Envelope& out) {
    Head head;
    return read_head(payload, head) && read_body(head, out);
}

}  // namespace tessary::detail

namespace tessary {

// Payloads of the common shape are taken by the one-pass reader; everything else, every fault
// included, by the full decoder, which alone words the errors. The result is one object from
// start to end, so it is returned without a copy.
Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload) {
    Result<L2Envelope> result;
    detail::Head head;
    if (!detail::read_head(payload, head) || !detail::read_body(head, *result)) {
        result = detail::decode_envelope_full(payload);
    }
    return result;
}

}  // namespace tessary
