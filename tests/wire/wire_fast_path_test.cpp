// decode_envelope reads payloads of the common shape in one pass and hands everything else to
// the full decoder. These tests pin down which payloads the one-pass reader takes, and that
// wherever it takes one, its result is the full decoder's; wherever it gives up, the result
// (error text included) is the full decoder's too.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hex_fixture.hpp"
#include "wire/detail/envelope.hpp"
#include "wire/messages.hpp"

namespace tessary {
namespace {

// Fixture text for one key followed by its value; the lists below are turned into maps with
// map_fixture, so tests reorder, drop or add whole entries.
const std::string kSeq = "a3'seq' 07";
const std::string kTypeDepth = "a4'type' a5'depth'";
const std::string kSymbol = "a6'symbol' a4'AAPL'";
const std::string kPosition = "a8'position' 03";
const std::string kOperation = "a9'operation' 01";
const std::string kSide = "a4'side' a3'bid'";
const std::string kPrice = "a5'price' cb 40 67 68 00 00 00 00 00";  // 187.25
const std::string kSize = "a4'size' cd 01 2c";                      // 300
const std::string kExchange = "a8'exchange' a4'NSDQ'";

// A Depth message as the relay writes it: "seq", "type", then the fields in declaration order.
const std::vector<std::string> kDepth = {kSeq,  kTypeDepth, kSymbol, kPosition, kOperation,
                                         kSide, kPrice,     kSize,   kExchange};

// kDepth with the entry `replaced` swapped for `by` (dropped when `by` is empty), or with `by`
// added at the end when `replaced` is empty.
std::string depth_with(const std::string& replaced, const std::string& by) {
    // Entries are matched by their whole text, so `replaced` must be one of the k constants
    // verbatim; a non-empty string matching none returns kDepth unchanged.
    std::vector<std::string> entries;
    for (const auto& entry : kDepth) {
        if (entry != replaced) {
            entries.push_back(entry);
        } else if (!by.empty()) {
            entries.push_back(by);
        }
    }
    // An empty `replaced` matches no entry of kDepth, so every entry is kept and `by` goes last;
    // e.g. depth_with("", kSize) gives ten entries with size twice.
    if (replaced.empty()) entries.push_back(by);
    return map_fixture(entries);
}

// A Snapshot message: "seq", "type" and `symbol`, then the entries given.
std::string snapshot_of(const std::vector<std::string>& sides) {
    // Fixed head of seq, a snapshot type tag and the symbol, in that order, so the type always
    // comes before any field.
    std::vector<std::string> entries = {kSeq, "a4'type' a8'snapshot'", kSymbol};
    entries.insert(entries.end(), sides.begin(), sides.end());
    return map_fixture(entries);
}
// A fixmap of five fields, one order-book entry in map form. kEntryMap.substr(3) drops its leading
// "85 " so a test can put its own header in front, e.g. 86 for one extra entry.
const std::string kEntryMap =
    "85 a8'position' 00 a4'side' a3'bid' a5'price' cb 40 67 60 00 00 00 00 00 a4'size' 64 "
    "a8'exchange' a3'MM1'";

// Both decoders on one payload: whether the one-pass reader took it, and what each gave.
struct Outcome {
    // Whether decode_common_envelope accepted the payload; `fast` only carries a result when it
    // did.
    bool taken = false;
    L2Envelope fast;
    Result<L2Envelope> full;
    Result<L2Envelope> decoded;  // decode_envelope itself
};

// All three decoders read the same bytes. The one-pass reader fills `fast` through its
// out-parameter and reports acceptance as a bool.
Outcome run_both(std::span<const std::uint8_t> data) {
    Outcome outcome;
    outcome.taken = detail::decode_common_envelope(data, outcome.fast);
    outcome.full = detail::decode_envelope_full(data);
    outcome.decoded = decode_envelope(data);
    return outcome;
}

// decode_envelope gives exactly what the full decoder gives, and the one-pass reader, where it
// took the payload, the same envelope.
void expect_full_decoder_result(const Outcome& outcome) {
    // decode_envelope must succeed exactly when the full decoder does. The streamed text, the full
    // decoder's error or a note that it accepts, only explains a failure.
    ASSERT_EQ(outcome.decoded.has_value(), outcome.full.has_value())
        << (outcome.full ? "full decoder accepts" : outcome.full.error().message);
    if (outcome.full) {
        EXPECT_EQ(*outcome.decoded, *outcome.full);
    } else {
        // On failure the messages must match word for word, so falling back never changes what a
        // caller sees.
        EXPECT_EQ(outcome.decoded.error().message, outcome.full.error().message);
    }
    // A taken payload must be one the full decoder accepts, and both must produce the same
    // envelope; a payload not taken adds no check beyond the two above.
    if (outcome.taken) {
        ASSERT_TRUE(outcome.full) << "taken, but the full decoder refuses: "
                                  << outcome.full.error().message;
        EXPECT_EQ(outcome.fast, *outcome.full);
    }
}

// taken is the expected answer of the one-pass reader alone; the agreement checks apply to every
// case whatever it says.
struct Case {
    std::string name;
    std::string fixture;
    bool taken;  // by the one-pass reader
};

void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.fixture);
        const auto data = bytes(c.fixture);
        const Outcome outcome = run_both(data);
        // The taken value is checked on its own, so a case that moves between paths fails even
        // when both paths give the same result.
        EXPECT_EQ(outcome.taken, c.taken);
        expect_full_decoder_result(outcome);
    }
}

TEST(DecodeFastPath, TakesTheCommonShapeOfEveryVariant) {
    // Every case here must be taken, and expect_full_decoder_result then requires the full decoder
    // to accept it too. This proves trailing bytes, unknown keys with nested values and the wide
    // number and string encodings below acceptable to both. The map 16 and map 32 cases drop the
    // first three characters of the fixture text and put a wider header for the same 9 entries in
    // front.
    check_cases({
        {"depth", map_fixture(kDepth), true},
        {"depth without exchange", depth_with(kExchange, ""), true},
        {"trade",
         map_fixture({kSeq, "a4'type' a5'trade'", kSymbol, "a4'time' b7'2024-05-01 09:30:01.123'",
                      kPrice, "a4'size' 64", "a8'exchange' a4'ARCA'"}),
         true},
        {"rt_volume",
         map_fixture({kSeq, "a4'type' a9'rt_volume'", kSymbol, "ac'total_volume' ce 00 0f 42 40",
                      "a4'vwap' cb 40 59 00 00 00 00 00 00"}),
         true},
        {"contract_info",
         map_fixture({kSeq, "a4'type' ad'contract_info'", kSymbol, "a9'long_name' a9'Apple Inc'",
                      "a8'industry' aa'Technology'", "a8'category' a9'Computers'"}),
         true},
        {"depth_status",
         map_fixture({kSeq, "a4'type' ac'depth_status'", kSymbol, "a7'message' a6'halted'"}), true},
        {"snapshot with map entries",
         snapshot_of({"a4'bids' 92 " + kEntryMap + " " + kEntryMap, "a4'asks' 91 " + kEntryMap}),
         true},
        {"snapshot with array entries of 4 and 5",
         snapshot_of({"a4'bids' 92 94 00 a3'bid' 02 cd 01 2c 95 01 a3'bid' 02 03 a2'MM'",
                      "a4'asks' dc 00 00"}),
         true},
        {"snapshot with empty sides", snapshot_of({"a4'bids' 90", "a4'asks' 90"}), true},
        // Within the shape: other orders, widths and encodings the full decoder accepts.
        {"seq after the type",
         map_fixture({kTypeDepth, kSymbol, kSeq, kPosition, kOperation, kSide, kPrice, kSize}),
         true},
        {"seq last",
         map_fixture({kTypeDepth, kSymbol, kPosition, kOperation, kSide, kPrice, kSize,
                      "a3'seq' cf ff ff ff ff ff ff ff ff"}),
         true},
        {"seq in int 8", depth_with(kSeq, "a3'seq' d0 05"), true},
        {"tag as an index", depth_with(kTypeDepth, "a4'type' 00"), true},
        {"fields in reverse order",
         map_fixture(
             {kSeq, kTypeDepth, kExchange, kSize, kPrice, kSide, kOperation, kPosition, kSymbol}),
         true},
        {"price as an integer", depth_with(kPrice, "a5'price' 02"), true},
        {"price as a negative int 8", depth_with(kPrice, "a5'price' d0 fd"), true},
        {"price as uint 64 above the int 64 range",
         depth_with(kPrice, "a5'price' cf ff ff ff ff ff ff ff ff"), true},
        {"price as float 32", depth_with(kPrice, "a5'price' ca 3f c0 00 00"), true},
        {"position -2147483648", depth_with(kPosition, "a8'position' d2 80 00 00 00"), true},
        {"position 2147483647 in uint 64",
         depth_with(kPosition, "a8'position' cf 00 00 00 00 7f ff ff ff"), true},
        {"size negative fixint", depth_with(kSize, "a4'size' ff"), true},
        {"size at the int 64 maximum in uint 64",
         depth_with(kSize, "a4'size' cf 7f ff ff ff ff ff ff ff"), true},
        {"size at the int 64 minimum", depth_with(kSize, "a4'size' d3 80 00 00 00 00 00 00 00"),
         true},
        {"symbol in str 8", depth_with(kSymbol, "a6'symbol' d9 01 'A'"), true},
        {"symbol in str 16", depth_with(kSymbol, "a6'symbol' da 00 02 'AB'"), true},
        {"symbol in str 32, empty", depth_with(kSymbol, "a6'symbol' db 00 00 00 00"), true},
        {"exchange of 8 ASCII bytes", depth_with(kExchange, "a8'exchange' a8'ABCDEFGH'"), true},
        {"exchange of 17 ASCII bytes, on the heap",
         depth_with(kExchange, "a8'exchange' b1'ABCDEFGHIJKLMNOPQ'"), true},
        {"side well-formed UTF-8", depth_with(kSide, "a4'side' a7 e2 82 ac 'abcd'"), true},
        {"side UTF-8 after eight ASCII bytes", depth_with(kSide, "a4'side' ab 'abcdefgh' e2 82 ac"),
         true},
        {"unknown key after the type, with a nested value",
         depth_with("", "a5'extra' 82 a1'a' 91 c0 a1'b' 81 00 d4 01 00"), true},
        {"unknown key naming a field of another variant", depth_with("", "a4'bids' 91 c3"), true},
        {"empty key", depth_with("", "a0 c0"), true},
        {"unknown key in a snapshot entry",
         snapshot_of(
             {"a4'bids' 91 86 a4'note' 91 81 a1'k' 90 " + kEntryMap.substr(3), "a4'asks' 90"}),
         true},
        {"envelope in map 16", "de 00 09 " + map_fixture(kDepth).substr(3), true},
        {"envelope in map 32", "df 00 00 00 09 " + map_fixture(kDepth).substr(3), true},
        {"bytes after the map", map_fixture(kDepth) + " c1 ff 00", true},
    });
}

// No case here may be taken. The first group is accepted by the full decoder and shows shapes the
// one-pass reader declines: a field or unknown key before the type, keys that are not fixstr, tags
// in bin or uint 8, text in bin, and snapshot entries with index keys or array 16 headers.
TEST(DecodeFastPath, GivesUpWhereTheFullDecoderDecides) {
    // Ranges that meet the first test: position is taken from -2147483648 to 2147483647 there and
    // refused one past either end here, whatever width carries it. Likewise size up to the int 64
    // maximum, refused at cf 80 00 00 00 00 00 00 00. The nesting case puts 1023 containers under
    // one key, and the envelope map makes 1024 levels.
    check_cases({
        // Shapes it leaves to the full decoder, which accepts them.
        {"a field before the type",
         map_fixture({kSeq, kSymbol, kTypeDepth, kPosition, kOperation, kSide, kPrice, kSize}),
         false},
        {"an unknown key before the type",
         map_fixture({kSeq, "a3'pad' c0", kTypeDepth, kSymbol, kPosition, kOperation, kSide, kPrice,
                      kSize}),
         false},
        {"an index key", depth_with(kSymbol, "00 a4'AAPL'"), false},
        {"a bin key", depth_with(kSeq, "c4 03 'seq' 07"), false},
        {"a key in str 8", depth_with(kSymbol, "d9 06 'symbol' a4'AAPL'"), false},
        {"tag as bin", depth_with(kTypeDepth, "a4'type' c4 05 'depth'"), false},
        {"tag as uint 8", depth_with(kTypeDepth, "a4'type' cc 00"), false},
        {"text as bin", depth_with(kSide, "a4'side' c4 03 'bid'"), false},
        {"snapshot entry map with an index key",
         snapshot_of({"a4'bids' 91 84 00 00 01 a3'bid' 02 01 03 01", "a4'asks' 90"}), false},
        {"snapshot entry array in array 16",
         snapshot_of({"a4'bids' 91 dc 00 04 00 a3'bid' 02 01", "a4'asks' 90"}), false},
        // Faults: the full decoder reports them.
        {"seq twice", depth_with("", "a3'seq' 08"), false},
        {"seq twice before the type", map_fixture({kSeq, kSeq, kTypeDepth}), false},
        {"seq negative", depth_with(kSeq, "a3'seq' ff"), false},
        {"seq absent", depth_with(kSeq, ""), false},
        {"type twice", depth_with("", kTypeDepth), false},
        {"type absent", depth_with(kTypeDepth, ""), false},
        {"unknown tag", depth_with(kTypeDepth, "a4'type' a5'Depth'"), false},
        {"tag 6", depth_with(kTypeDepth, "a4'type' 06"), false},
        {"a field twice", depth_with("", kSize), false},
        {"a field twice, the second value bad", depth_with("", "a4'size' c0"), false},
        {"a required field absent", depth_with(kSide, ""), false},
        {"float where an integer is expected",
         depth_with(kSize, "a4'size' cb 40 72 c0 00 00 00 00 00"), false},
        {"position 2147483648", depth_with(kPosition, "a8'position' ce 80 00 00 00"), false},
        {"position 2147483648 in int 64",
         depth_with(kPosition, "a8'position' d3 00 00 00 00 80 00 00 00"), false},
        {"position -2147483649", depth_with(kPosition, "a8'position' d3 ff ff ff ff 7f ff ff ff"),
         false},
        {"size above the int 64 range", depth_with(kSize, "a4'size' cf 80 00 00 00 00 00 00 00"),
         false},
        {"price nil", depth_with(kPrice, "a5'price' c0"), false},
        {"exchange nil", depth_with(kExchange, "a8'exchange' c0"), false},
        {"symbol an integer", depth_with(kSymbol, "a6'symbol' 01"), false},
        {"symbol not UTF-8", depth_with(kSymbol, "a6'symbol' a2 c3 28"), false},
        {"side not UTF-8 after eight ASCII bytes", depth_with(kSide, "a4'side' a9 'abcdefgh' ff"),
         false},
        {"side an encoded surrogate", depth_with(kSide, "a4'side' a3 ed a0 80"), false},
        {"a refused key", depth_with("", "c0 00"), false},
        {"an array key", depth_with("", "90 00"), false},
        {"reserved marker in an unknown value", depth_with("", "a1'x' 92 00 c1"), false},
        {"nesting past the limit in an unknown value",
         depth_with("", "a1'x' " + repeat("91", 1022) + "90"), false},
        {"not a map", "93 00 01 02", false},
        {"empty payload", "", false},
        {"bids not an array", snapshot_of({"a4'bids' 80", "a4'asks' 90"}), false},
        {"entry of three elements", snapshot_of({"a4'bids' 91 93 00 a3'bid' 01", "a4'asks' 90"}),
         false},
        {"entry of six elements",
         snapshot_of({"a4'bids' 91 96 00 a3'bid' 01 02 a0 c0", "a4'asks' 90"}), false},
        {"entry map without size",
         snapshot_of(
             {"a4'bids' 91 83 a8'position' 00 a4'side' a3'bid' a5'price' 01", "a4'asks' 90"}),
         false},
        {"entry map field twice",
         snapshot_of({"a4'bids' 91 86 a8'position' 01 " + kEntryMap.substr(3), "a4'asks' 90"}),
         false},
        {"entry a str", snapshot_of({"a4'bids' 91 a1'x'", "a4'asks' 90"}), false},
        {"bids of 4294967295 entries", snapshot_of({"a4'bids' dd ff ff ff ff 90"}), false},
        {"map 32 of 4294967295 entries", "df ff ff ff ff " + kSeq, false},
    });
}

// A payload cut anywhere is never taken, and the full decoder's error is the one reported.
TEST(DecodeFastPath, EveryCutIsLeftToTheFullDecoder) {
    // A depth map and a snapshot holding both a map entry and an array entry, so cuts land inside
    // both entry forms.
    const std::vector<std::string> fixtures = {
        map_fixture(kDepth),
        snapshot_of({"a4'bids' 91 " + kEntryMap, "a4'asks' 91 94 00 a3'ask' 02 03"}),
    };
    for (const auto& fixture : fixtures) {
        const auto full = bytes(fixture);
        // Each whole fixture must be taken first; otherwise a cut that is not taken would prove
        // nothing.
        ASSERT_TRUE(run_both(full).taken) << fixture;
        // Cut 0 is the empty payload; the last cut drops only the final byte.
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(fixture + " cut at " + std::to_string(cut));
            const Outcome outcome = run_both(std::span<const std::uint8_t>(full).first(cut));
            EXPECT_FALSE(outcome.taken);
            expect_full_decoder_result(outcome);
            // The test requires the truncation error at every cut, ahead of any missing-field or
            // shape error the shorter map might also show.
            ASSERT_FALSE(outcome.decoded);
            EXPECT_EQ(outcome.decoded.error().message, "MessagePack data ended early");
        }
    }
}

}  // namespace
}  // namespace tessary
