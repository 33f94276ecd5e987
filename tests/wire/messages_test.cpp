/*
 * Tests decode_envelope, which turns a MessagePack map into an L2Envelope holding a sequence
 * number and one message variant, against hand-written hex fixtures. Fixtures start as lists of
 * key-value entry strings. Helpers swap, drop or append entries, and map_of then puts ignored
 * padding entries in front and wraps the list in a map header; bytes turns the text into the
 * payload. Most suites are parameterised on the padding count, so each case runs once per layout
 * of ignored fields ahead of the tag. Successful decodes are compared whole against expected
 * values, and refusals are checked by substrings that must appear in the error message. Standalone
 * tests probe nesting depth, oversized counts, truncation and the fuzz seed corpus.
 */
#include "wire/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hex_fixture.hpp"

namespace tessary {
namespace {

// A map fixture of the given entries: fixmap header below 16 entries, map 16 above. `padding`
// ignored entries go in front: the decoder keeps the fields it meets before "type" only up to a
// limit and reads longer envelopes a second time, so the same cases with these in front take
// both ways.
std::string map_of(const std::vector<std::string>& given, std::size_t padding = 0) {
    std::vector<std::string> entries;
    // Padding goes first, so every given entry, the tag included, lands after it.
    for (std::size_t i = 0; i < padding; ++i) {
        // Drops the leading 1 of 100 + i to give a two-digit suffix: i = 3 gives "103", then "03",
        // so the key is pad03, five bytes long as its a5 marker announces. The width holds only
        // while padding stays below 900.
        const std::string number = std::to_string(100 + i).substr(1);
        // Values alternate between c0, a nil, and 91 80, a one-element array holding an empty map,
        // so the padding also makes the decoder skip nested values.
        entries.push_back("a5'pad" + number + "' " + (i % 2 == 0 ? "c0" : "91 80"));
    }
    entries.insert(entries.end(), given.begin(), given.end());
    return map_fixture(entries);
}

// The entries of a Depth message, each one key and its value.
const std::string kSeq = "a3'seq' 07";
// The tag entry. Cases for other variants swap it for their own name or for a numeric tag.
const std::string kTypeDepth = "a4'type' a5'depth'";
const std::string kSymbol = "a6'symbol' a4'AAPL'";
const std::string kPosition = "a8'position' 00";
const std::string kOperation = "a9'operation' 00";
const std::string kSide = "a4'side' a3'bid'";
const std::string kPrice = "a5'price' cb 3f f4 00 00 00 00 00 00";  // 1.25
const std::string kSize = "a4'size' cd 01 2c";                      // 300

// Entries in this order form the baseline envelope. The order matters only to the rotation test
// and to the helpers, which find an entry by exact string match.
const std::vector<std::string> kDepthEntries = {kSeq,       kTypeDepth, kSymbol, kPosition,
                                                kOperation, kSide,      kPrice,  kSize};

// The Depth of kDepthEntries, with `exchange` absent.
Depth base_depth() {
    // Field order matches the index keys used in the tables: 0 symbol, 1 position, 2 operation, 3
    // side, 4 price, 5 size, 6 exchange.
    return Depth{"AAPL", 0, 0, "bid", 1.25, 300, ""};
}

// kDepthEntries with `replaced` swapped for `by` (or `by` added when `replaced` is empty).
std::string depth_with(const std::string& replaced, const std::string& by,
                       std::size_t padding = 0) {
    std::vector<std::string> entries;
    for (const auto& entry : kDepthEntries) {
        // Matching uses the whole entry string, so `replaced` must be one of the k constants
        // exactly. A string equal to none of them leaves every entry in place.
        if (entry != replaced) {
            entries.push_back(entry);
        } else if (!by.empty()) {
            entries.push_back(by);
        }
    }
    // An empty `replaced` matches no entry, so `by` goes at the end. With both empty the result is
    // kDepthEntries unchanged, which the bytes-after-the-map case relies on.
    if (replaced.empty() && !by.empty()) entries.push_back(by);
    return map_of(entries, padding);
}

// The entries one after the other, without a map header.
std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    // Each entry is followed by a space, leaving a trailing one. Callers prepend their own header,
    // as the map 16 and map 32 cases do with a count of 8 for the eight entries.
    for (const auto& entry : entries) out += entry + " ";
    return out;
}

std::string depth_without(const std::string& removed, std::size_t padding = 0) {
    // An empty `by` makes depth_with drop the matched entry instead of replacing it.
    return depth_with(removed, "", padding);
}

// Decodes fixture text as it stands. Any padding is already in the fixture, put there by the
// helper that built it.
Result<L2Envelope> decode(const std::string& fixture) {
    const auto data = bytes(fixture);
    return decode_envelope(data);
}

// ---------------------------------------------------------------------------------------------
// Cases run in each layout: no padding, as many ignored fields before "type" as are kept, one
// more (the envelope is read twice), and many. The test name says which layout failed.

class DecodeLayout : public ::testing::TestWithParam<std::size_t> {
  protected:
    // These hide the free helpers of the same names inside every TEST_P body of this fixture.
    // Unqualified calls there pick up the current padding without passing it, while plain TEST
    // bodies still reach the free versions with no padding.
    static std::string map_of(const std::vector<std::string>& given) {
        return tessary::map_of(given, GetParam());
    }
    static std::string depth_with(const std::string& replaced, const std::string& by) {
        return tessary::depth_with(replaced, by, GetParam());
    }
    static std::string depth_without(const std::string& removed) {
        return tessary::depth_without(removed, GetParam());
    }
};

// 24 and 25 sit either side of the number of leading fields the decoder keeps, and 40 goes well
// past it. The lambda turns each value into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(DecodeEnvelope, DecodeLayout, ::testing::Values(0, 24, 25, 40),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             switch (info.param) {
                                 case 0:
                                     return std::string("NothingInFront");
                                 case 24:
                                     return std::string("AllKeptFieldsInFront");
                                 case 25:
                                     return std::string("OneFieldTooManyInFront");
                                 default:
                                     // The only value reaching this branch is 40, which gives the
                                     // name 40FieldsInFront.
                                     return std::to_string(info.param) + "FieldsInFront";
                             }
                         });

TEST_P(DecodeLayout, DepthDecodesInAnyEntryOrder) {
    // A working copy, because the loops rotate and reverse it in place.
    std::vector<std::string> entries = kDepthEntries;
    // Every rotation of the entries, forwards and backwards.
    for (int reversed = 0; reversed < 2; ++reversed) {
        // Eight entries give eight rotations per direction, sixteen orders in all. After the
        // eighth rotation the vector is back to its starting order, so the reverse then acts on
        // the original order.
        for (std::size_t rotation = 0; rotation < entries.size(); ++rotation) {
            // Padding still goes in front of each rotation, so the tag may come right after the
            // padding or last of all.
            const std::string fixture = map_of(entries);
            SCOPED_TRACE(fixture);
            auto result = decode(fixture);
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->seq, 7U);
            // Wrapping the Depth in L2Message makes the comparison check the variant as well as
            // the fields.
            EXPECT_EQ(result->message, L2Message(base_depth()));
            std::rotate(entries.begin(), entries.begin() + 1, entries.end());
        }
        std::reverse(entries.begin(), entries.end());
    }
}

// One decode expected to succeed: a label for the trace, the hex fixture, and the envelope it must
// produce.
struct SuccessCase {
    std::string name;
    std::string fixture;
    L2Envelope expected;
};

// Seven is the seq that kSeq carries, so the default matches the baseline fixture.
L2Envelope depth_envelope(Depth depth, std::uint64_t seq = 7) {
    return {seq, std::move(depth)};
}

// Takes a plain function pointer, which a captureless lambda converts to; a lambda with captures
// would not compile here.
Depth depth_where(void (*change)(Depth&)) {
    Depth depth = base_depth();
    change(depth);
    return depth;
}

TEST_P(DecodeLayout, AcceptedEncodings) {
    // Each case swaps one baseline entry or appends one, and states the envelope expected. Tags
    // pass as positive fixint, uint 8, uint 64, str or bin, and field keys take names or indexes
    // in the same integer encodings. Integer fields accept any integer encoding whose value fits
    // the field, even uint 64. Float fields accept integers and float 32 as well. Snapshot entries
    // appear both as arrays of four or five elements, the fifth being the optional exchange, and
    // as maps keyed by name or index.
    const std::vector<SuccessCase> cases = {
        // The tag.
        {"tag as positive fixint 0", depth_with(kTypeDepth, "a4'type' 00"),
         depth_envelope(base_depth())},
        {"tag as uint 8 0", depth_with(kTypeDepth, "a4'type' cc 00"), depth_envelope(base_depth())},
        {"tag as uint 64 0", depth_with(kTypeDepth, "a4'type' cf 00 00 00 00 00 00 00 00"),
         depth_envelope(base_depth())},
        {"tag as bin", depth_with(kTypeDepth, "a4'type' c4 05 'depth'"),
         depth_envelope(base_depth())},
        {"type key as bin", depth_with(kTypeDepth, "c4 04 'type' a5'depth'"),
         depth_envelope(base_depth())},
        // seq.
        {"seq 0", depth_with(kSeq, "a3'seq' 00"), depth_envelope(base_depth(), 0)},
        {"seq in int 8", depth_with(kSeq, "a3'seq' d0 05"), depth_envelope(base_depth(), 5)},
        {"seq in int 64", depth_with(kSeq, "a3'seq' d3 00 00 00 00 00 00 01 00"),
         depth_envelope(base_depth(), 256)},
        {"seq at the uint 64 maximum", depth_with(kSeq, "a3'seq' cf ff ff ff ff ff ff ff ff"),
         depth_envelope(base_depth(), std::numeric_limits<std::uint64_t>::max())},
        {"seq key as bin", depth_with(kSeq, "c4 03 'seq' 07"), depth_envelope(base_depth())},
        // Floats take integers and float 32.
        {"price as integer 2", depth_with(kPrice, "a5'price' 02"),
         depth_envelope(depth_where([](Depth& d) { d.price = 2.0; }))},
        {"price as int 8 -3", depth_with(kPrice, "a5'price' d0 fd"),
         depth_envelope(depth_where([](Depth& d) { d.price = -3.0; }))},
        {"price as float 32", depth_with(kPrice, "a5'price' ca 3f c0 00 00"),
         depth_envelope(depth_where([](Depth& d) { d.price = 1.5; }))},
        {"price infinite, delivered as it came",
         depth_with(kPrice, "a5'price' cb 7f f0 00 00 00 00 00 00"),
         depth_envelope(
             depth_where([](Depth& d) { d.price = std::numeric_limits<double>::infinity(); }))},
        // Integers take every integer encoding within range.
        {"position -2147483648", depth_with(kPosition, "a8'position' d2 80 00 00 00"),
         depth_envelope(depth_where([](Depth& d) { d.position = -2147483648; }))},
        {"position 2147483647 in uint 64",
         depth_with(kPosition, "a8'position' cf 00 00 00 00 7f ff ff ff"),
         depth_envelope(depth_where([](Depth& d) { d.position = 2147483647; }))},
        {"operation 9 in uint 16, not judged", depth_with(kOperation, "a9'operation' cd 00 09"),
         depth_envelope(depth_where([](Depth& d) { d.operation = 9; }))},
        {"size negative", depth_with(kSize, "a4'size' ff"),
         depth_envelope(depth_where([](Depth& d) { d.size = -1; }))},
        {"size 9223372036854775807 in uint 64",
         depth_with(kSize, "a4'size' cf 7f ff ff ff ff ff ff ff"),
         depth_envelope(
             depth_where([](Depth& d) { d.size = std::numeric_limits<std::int64_t>::max(); }))},
        // Texts.
        {"exchange as str", depth_with("", "a8'exchange' a4'NSDQ'"),
         depth_envelope(depth_where([](Depth& d) { d.exchange = "NSDQ"; }))},
        {"exchange as bin holding UTF-8", depth_with("", "a8'exchange' c4 03 e2 82 ac"),
         depth_envelope(depth_where([](Depth& d) { d.exchange = "\xe2\x82\xac"; }))},
        {"symbol in str 8", depth_with(kSymbol, "a6'symbol' d9 01 'A'"),
         depth_envelope(depth_where([](Depth& d) { d.symbol = "A"; }))},
        {"symbol in str 16", depth_with(kSymbol, "a6'symbol' da 00 01 'A'"),
         depth_envelope(depth_where([](Depth& d) { d.symbol = "A"; }))},
        {"symbol in str 32, empty", depth_with(kSymbol, "a6'symbol' db 00 00 00 00"),
         depth_envelope(depth_where([](Depth& d) { d.symbol = ""; }))},
        {"side four-byte UTF-8", depth_with(kSide, "a4'side' a4 f0 9f 93 88"),
         depth_envelope(depth_where([](Depth& d) { d.side = "\xf0\x9f\x93\x88"; }))},
        {"side not judged", depth_with(kSide, "a4'side' a7'sideway'"),
         depth_envelope(depth_where([](Depth& d) { d.side = "sideway"; }))},
        // Keys by index: 0 symbol ... 6 exchange.
        {"field keys as indexes",
         map_of({kSeq, kTypeDepth, "00 a4'AAPL'", "01 00", "cc 02 00", "03 a3'bid'",
                 "cf 00 00 00 00 00 00 00 04 cb 3f f4 00 00 00 00 00 00", "05 cd 01 2c",
                 "06 a1'X'"}),
         depth_envelope(depth_where([](Depth& d) { d.exchange = "X"; }))},
        // Ignored keys and bytes.
        {"unknown key with a nested map value",
         depth_with("", "a5'extra' 82 a1'a' 91 c0 a1'b' 81 00 d4 01 00"),
         depth_envelope(base_depth())},
        {"snapshot keys inside a depth message", depth_with("", "a4'bids' 91 c3"),
         depth_envelope(base_depth())},
        {"unknown key not valid UTF-8", depth_with("", "a2 ff fe 00"),
         depth_envelope(base_depth())},
        {"unknown key differing only in case", depth_with("", "a6'Symbol' c0"),
         depth_envelope(base_depth())},
        {"index key past the fields", depth_with("", "07 c0"), depth_envelope(base_depth())},
        {"index key past the fields in uint 64", depth_with("", "cf ff ff ff ff ff ff ff ff c0"),
         depth_envelope(base_depth())},
        {"bytes after the map", depth_with("", "") + " c1 ff 00 93", depth_envelope(base_depth())},
        {"envelope in map 16", "de 00 08 " + joined(kDepthEntries), depth_envelope(base_depth())},
        {"envelope in map 32", "df 00 00 00 08 " + joined(kDepthEntries),
         depth_envelope(base_depth())},
        // The other variants.
        {"trade",
         map_of({"a4'type' a5'trade'", kSeq, kSymbol, "a4'time' a8'09:30:00'",
                 "a5'price' cb 40 59 00 00 00 00 00 00", "a4'size' 64", "a8'exchange' a4'ARCA'"}),
         {7, Trade{"AAPL", "09:30:00", 100.0, 100, "ARCA"}}},
        {"rt_volume by index 2",
         map_of({"a4'type' 02", kSeq, kSymbol, "ac'total_volume' ce 00 0f 42 40",
                 "a4'vwap' cb 40 59 00 00 00 00 00 00"}),
         {7, RtVolume{"AAPL", 1000000.0, 100.0}}},
        {"contract_info",
         map_of({kSeq, "a4'type' ad'contract_info'", kSymbol, "a9'long_name' a9'Apple Inc'",
                 "a8'industry' aa'Technology'", "a8'category' a9'Computers'"}),
         {7, ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"}}},
        {"depth_status with index keys",
         map_of({kSeq, "a4'type' ac'depth_status'", "00 a4'AAPL'", "01 a6'halted'", "02 c0"}),
         {7, DepthStatus{"AAPL", "halted"}}},
        // Snapshots.
        {"snapshot with empty sides",
         map_of({kSeq, "a4'type' a8'snapshot'", kSymbol, "a4'bids' 90", "a4'asks' dc 00 00"}),
         {7, Snapshot{"AAPL", {}, {}}}},
        {"snapshot entries as arrays and maps",
         map_of({kSeq, "a4'type' 04", kSymbol,
                 "a4'bids' 92 94 00 a3'bid' 02 cd 01 2c"
                 "           95 01 a3'bid' ca 3f c0 00 00 0a a2'MM'",
                 "a4'asks' 91 85 a4'size' 05 a5'price' 03 04 c4 01 'X' a4'side' a3'ask'"
                 "                 a8'position' 00"}),
         {7,
          Snapshot{"AAPL",
                   {SnapshotEntry{0, "bid", 2.0, 300, ""}, SnapshotEntry{1, "bid", 1.5, 10, "MM"}},
                   {SnapshotEntry{0, "ask", 3.0, 5, "X"}}}}},
        {"snapshot entry map with an ignored nested value",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'asks' 90",
                 "a4'bids' 91 85 a4'note' 91 81 a1'k' 90 00 00 01 a3'bid' 02 01 03 02"}),
         {7, Snapshot{"AAPL", {SnapshotEntry{0, "bid", 1.0, 2, ""}}, {}}}},
    };
    // The whole table is built once per layout before this loop, through the member helpers, so
    // every case runs under the current padding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode(c.fixture);
        // ASSERT stops the test at the first case that fails. The error message is read only on
        // that failing path, where the result holds an error.
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->seq, c.expected.seq);
        // Comparing the indexes first gives a plain report of which variant came back before the
        // full comparison of the values.
        EXPECT_EQ(result->message.index(), c.expected.message.index());
        EXPECT_EQ(result->message, c.expected.message);
    }
}

// One decode expected to fail, with the substrings its error message must contain.
struct FailureCase {
    std::string name;
    std::string fixture;
    std::vector<std::string> error_parts;  // each must appear in the error text
};

// Every listed part must occur somewhere in the message, in any order. An empty list would check
// only that decoding failed.
void expect_failures(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decode(c.fixture);
        // An ASSERT inside this helper returns from the helper, so a case that decodes skips every
        // case after it in the list.
        ASSERT_FALSE(result) << "decoded, expected an error";
        for (const auto& part : c.error_parts) {
            EXPECT_NE(result.error().message.find(part), std::string::npos)
                << "error \"" << result.error().message << "\" lacks \"" << part << "\"";
        }
    }
}

TEST_P(DecodeLayout, RefusedInputsNameTheFault) {
    // The key alone, so each tag case appends its own value.
    const std::string depth_type = "a4'type' ";
    // Cases are grouped by where the decoder meets the fault: reading MessagePack, the envelope's
    // own shape, key types, seq, the tag, field values and snapshots. Error parts check both what
    // was found, such as nil or uint 16, and what was expected or which field was involved. The
    // tag cases show that names match case-sensitively, that an unknown name brings a list of
    // every variant name, and that numeric tags past 5 are refused with the accepted range.
    expect_failures({
        // Reading MessagePack.
        {"empty payload", "", {"ended early"}},
        {"reserved marker first", "c1", {"marker", "0xc1"}},
        {"reserved marker in an ignored value", depth_with("", "a1'x' 92 00 c1"), {"0xc1"}},
        {"str cut short in a key", "81 a3'se'", {"ended early"}},
        // The envelope itself.
        {"array first", "92 07 00", {"array", "struct L2Envelope"}},
        {"str first", "a3'seq'", {"string", "struct L2Envelope"}},
        {"number first", "07", {"integer", "struct L2Envelope"}},
        {"nil first", "c0", {"nil", "struct L2Envelope"}},
        {"array key", depth_with("", "90 00"), {"array", "field name"}},
        {"map key", depth_with("", "80 00"), {"map", "field name"}},
        {"ext key", depth_with("", "d4 01 00 00"), {"ext", "field name"}},
        // Field keys of refused types.
        {"uint 16 key", depth_with("", "cd 00 00 a1'x'"), {"uint 16", "field name"}},
        {"uint 32 key", depth_with("", "ce 00 00 00 09 a1'x'"), {"uint 32", "field name"}},
        {"negative fixint key", depth_with("", "ff 00"), {"negative fixint", "field name"}},
        {"int 8 key", depth_with("", "d0 00 00"), {"int 8", "field name"}},
        {"float key", depth_with("", "cb 00 00 00 00 00 00 00 00 00"), {"float", "field name"}},
        {"nil key", depth_with("", "c0 00"), {"nil", "field name"}},
        {"boolean key", depth_with("", "c3 00"), {"true", "field name"}},
        // seq.
        {"seq -1", depth_with(kSeq, "a3'seq' ff"), {"-1"}},
        {"seq float", depth_with(kSeq, "a3'seq' cb 3f f0 00 00 00 00 00 00"), {"float"}},
        {"seq str", depth_with(kSeq, "a3'seq' a1'7'"), {"string"}},
        {"seq twice", depth_with("", "c4 03 'seq' 08"), {"duplicate field", "seq"}},
        {"seq absent", depth_without(kSeq), {"missing field", "seq"}},
        // The tag.
        {"type absent", depth_without(kTypeDepth), {"missing field", "`type`"}},
        {"type twice", depth_with("", depth_type + "a5'depth'"), {"duplicate field", "`type`"}},
        {"tag in another case",
         depth_with(kTypeDepth, depth_type + "a5'Depth'"),
         {"unknown variant", "Depth", "depth", "trade", "rt_volume", "contract_info", "snapshot",
          "depth_status"}},
        {"tag not UTF-8",
         depth_with(kTypeDepth, depth_type + "c4 02 'a' ff"),
         {"unknown variant", "a\xef\xbf\xbd"}},
        {"tag 6", depth_with(kTypeDepth, depth_type + "06"), {"6", "0 to 5"}},
        {"tag 256 in uint 64",
         depth_with(kTypeDepth, depth_type + "cf 00 00 00 00 00 00 01 00"),
         {"256", "0 to 5"}},
        {"tag 0 in uint 16",
         depth_with(kTypeDepth, depth_type + "cd 00 00"),
         {"uint 16", "variant name"}},
        {"tag 0 in int 8", depth_with(kTypeDepth, depth_type + "d0 00"), {"int 8", "variant name"}},
        {"tag nil", depth_with(kTypeDepth, depth_type + "c0"), {"nil", "variant name"}},
        {"tag map", depth_with(kTypeDepth, depth_type + "80"), {"map", "variant name"}},
        // Field values.
        {"size as float 300.0",
         depth_with(kSize, "a4'size' cb 40 72 c0 00 00 00 00 00"),
         {"float", "300", "signed 64-bit integer", "size"}},
        {"size 9223372036854775808 in uint 64",
         depth_with(kSize, "a4'size' cf 80 00 00 00 00 00 00 00"),
         {"9223372036854775808", "signed 64-bit integer"}},
        {"position 2147483648",
         depth_with(kPosition, "a8'position' ce 80 00 00 00"),
         {"2147483648", "signed 32-bit integer", "position"}},
        {"position -2147483649",
         depth_with(kPosition, "a8'position' d3 ff ff ff ff 7f ff ff ff"),
         {"-2147483649", "signed 32-bit integer"}},
        {"operation true",
         depth_with(kOperation, "a9'operation' c3"),
         {"true", "signed 32-bit integer"}},
        {"price str", depth_with(kPrice, "a5'price' a3'1.5'"), {"string", "64-bit float"}},
        {"price nil", depth_with(kPrice, "a5'price' c0"), {"nil", "64-bit float"}},
        {"exchange nil", depth_with("", "a8'exchange' c0"), {"nil", "string", "exchange"}},
        {"symbol integer", depth_with(kSymbol, "a6'symbol' 01"), {"integer", "string"}},
        {"symbol not UTF-8",
         depth_with(kSymbol, "a6'symbol' a2 c3 28"),
         {"UTF-8", "expected a string"}},
        {"side an encoded surrogate", depth_with(kSide, "a4'side' a3 ed a0 80"), {"UTF-8"}},
        {"side overlong", depth_with(kSide, "a4'side' a2 c0 af"), {"UTF-8"}},
        {"side cut inside a sequence", depth_with(kSide, "a4'side' a2 'a' e2"), {"UTF-8"}},
        {"field twice", depth_with("", kSize), {"duplicate field", "size"}},
        {"field by name and by index", depth_with("", "05 00"), {"duplicate field", "size"}},
        {"depth_status symbol twice",
         map_of({kSeq, "a4'type' 05", "a6'symbol' a1'A'", "00 a1'B'", "01 a1'm'"}),
         {"duplicate field", "symbol"}},
        {"required field absent", depth_without(kSide), {"missing field", "side"}},
        {"trade without time and size",
         map_of({kSeq, "a4'type' 01", kSymbol, "a5'price' 01"}),
         {"missing field", "`time`"}},
        // Snapshots.
        {"bids a map",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 80", "a4'asks' 90"}),
         {"map", "an array", "bids"}},
        {"asks nil",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 90", "a4'asks' c0"}),
         {"nil", "an array"}},
        {"asks absent",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 90"}),
         {"missing field", "asks"}},
        {"entry a str",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 a1'x'", "a4'asks' 90"}),
         {"string", "struct SnapshotEntry"}},
        {"entry of three elements",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 93 00 a3'bid' 01", "a4'asks' 90"}),
         {"3", "struct SnapshotEntry with 5 elements"}},
        {"entry of six elements",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 96 00 a3'bid' 01 02 a0 c0",
                 "a4'asks' 90"}),
         {"6", "5"}},
        {"entry element of the wrong type",
         map_of(
             {kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 94 00 a3'bid' a1'x' 02", "a4'asks' 90"}),
         {"string", "64-bit float", "price"}},
        {"entry map without size",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 83 00 00 01 a3'bid' 02 01",
                 "a4'asks' 90"}),
         {"missing field", "size"}},
        {"entry map with a refused key",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 81 c2 00", "a4'asks' 90"}),
         {"false", "field name"}},
        {"entry map field twice",
         map_of({kSeq, "a4'type' 04", kSymbol,
                 "a4'bids' 91 85 00 00 a8'position' 00 01 a1'b' 02 01 03 01", "a4'asks' 90"}),
         {"duplicate field", "position"}},
    });
}

// When a payload has several faults, the one met first in the order of the decode is reported.
TEST_P(DecodeLayout, FirstFaultMetIsReported) {
    // A tag naming no variant, used to place an unknown-variant fault at chosen points in the map.
    const std::string bogus_tag = "a4'type' a5'bogus'";
    // Each case carries two or more faults and names the one expected, so the case names fix the
    // order. A missing seq beats a bad tag, an array key met before a bad seq beats it, and among
    // bad field values the first in wire order wins. Missing fields are reported in declaration
    // order.
    expect_failures({
        {"missing seq before a bad tag and a refused key",
         map_of({bogus_tag, "c0 00", kSymbol}),
         {"missing field", "seq"}},
        {"missing seq before a missing tag", map_of({kSymbol}), {"missing field", "seq"}},
        {"reserved marker inside before missing seq", map_of({kSymbol, "a1'x' 91 c1"}), {"0xc1"}},
        {"cut short before missing seq", "82 a6'symbol' a4'AAPL' a1'x' 92 00", {"ended early"}},
        {"nesting before missing seq",
         map_of({kSymbol, "a1'x' " + repeat("91", 1023) + "90"}),
         {"nesting limit"}},
        {"bad seq before a later array key", map_of({"a3'seq' ff", "90 00"}), {"-1"}},
        {"array key before a later bad seq", map_of({"90 00", "a3'seq' ff"}), {"field name"}},
        {"seq twice before missing tag", map_of({kSeq, kSeq}), {"duplicate field", "seq"}},
        {"refused field key waits for the tag",
         map_of({kSeq, "c0 00"}),
         {"missing field", "`type`"}},
        {"bad first tag before a second type",
         map_of({kSeq, bogus_tag, kTypeDepth}),
         {"unknown variant", "bogus"}},
        {"second type even when it is bad",
         map_of({kSeq, kTypeDepth, bogus_tag}),
         {"duplicate field", "`type`"}},
        {"bad tag before bad fields",
         map_of({kSeq, "a4'size' c0", bogus_tag}),
         {"unknown variant"}},
        {"fields in wire order: size first",
         map_of({kSeq, kTypeDepth, "a4'size' c0", "a8'position' c0"}),
         {"size"}},
        {"fields in wire order: position first",
         map_of({kSeq, kTypeDepth, "a8'position' c0", "a4'size' c0"}),
         {"position"}},
        {"field error before a missing field",
         map_of({kSeq, kTypeDepth, "a4'size' c0"}),
         {"nil", "size"}},
        {"refused key in wire order after a bad value",
         map_of({kSeq, kTypeDepth, "a4'size' c0", "c0 00"}),
         {"nil", "size"}},
        {"refused key in wire order before a bad value",
         map_of({kSeq, kTypeDepth, "c0 00", "a4'size' c0"}),
         {"field name"}},
        {"missing fields in declaration order",
         map_of({kSeq, kTypeDepth, kSize, kPosition}),
         {"missing field", "`symbol`"}},
        {"entry checked when it ends, before later fields",
         map_of({kSeq, "a4'type' 04", "a4'bids' 91 81 00 00", "a6'symbol' c0"}),
         {"missing field", "side"}},
    });
}

// The nesting limit counts the envelope map and every container or ext value open inside it.
TEST_P(DecodeLayout, NestingLimitIsExact) {
    // An ignored value placed under an extra key, and whether the decode must succeed.
    struct Case {
        std::string name;
        std::string ignored_value;
        bool ok;
    };
    // Depth counts the envelope map as one level. 1021 one-element arrays plus the innermost empty
    // array add 1022 levels, giving 1023, which passes; one more array makes 1024, which is
    // refused. Maps and ext values count the same way, with an ext as the innermost level.
    const std::vector<Case> cases = {
        {"1023 levels of arrays", repeat("91", 1021) + "90", true},
        {"1024 levels of arrays", repeat("91", 1022) + "90", false},
        {"1023 levels of maps", repeat("81 a1'k'", 1021) + "80", true},
        {"1024 levels of maps", repeat("81 a1'k'", 1022) + "80", false},
        {"ext as the 1023rd level", repeat("91", 1021) + "d4 00 00", true},
        {"ext as the 1024th level", repeat("91", 1022) + "d4 00 00", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Inside the fixture, depth_with is the member that adds the current padding, so the limit
        // is checked in every layout. The padding values sit beside this value, not around it, and
        // add no depth to it.
        auto result = decode(depth_with("", "a5'extra' " + c.ignored_value));
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->message, L2Message(base_depth()));
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().message.find("nesting limit"), std::string::npos)
                << result.error().message;
        }
    }
}

TEST(DecodeEnvelope, HostileShapesFailCleanly) {
    // A million open arrays: refused at the limit, without recursion.
    std::vector<std::uint8_t> deep = bytes("81 a1'x'");
    // 1 << 20 adds 1048576 bytes of 0x91, each opening a one-element array, far past the nesting
    // limit.
    deep.resize(deep.size() + (1 << 20), 0x91);
    auto result = decode_envelope(deep);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("nesting limit"), std::string::npos);

    // Counts far beyond the payload end early instead of reserving or looping.
    expect_failures({
        {"map 32 of 4294967295 entries", "df ff ff ff ff " + kSeq, {"ended early"}},
        {"bids of 4294967295 entries",
         map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' dd ff ff ff ff 90"}),
         {"ended early"}},
        {"str 32 longer than the payload", "81 db ff ff ff ff 'seq'", {"ended early"}},
    });
}

TEST(DecodeEnvelope, EveryCutOfAValidPayloadEndsEarly) {
    // These fixtures hold ext, bin, nested arrays and both snapshot entry shapes, so some cut
    // lands inside each kind of value.
    const std::vector<std::string> fixtures = {
        depth_with("", "a5'extra' 92 d4 00 00 c4 01 00"),
        map_of({kSeq, "a4'type' 04", kSymbol, "a4'bids' 91 95 00 a3'bid' 01 02 a2'MM'",
                "a4'asks' 91 84 00 00 01 a3'ask' 02 01 03 01"}),
    };
    for (const auto& fixture : fixtures) {
        const auto full = bytes(fixture);
        // The uncut payload must decode, so each failure below comes from the cut alone.
        ASSERT_TRUE(decode_envelope(full));
        // Every prefix from zero bytes up to one byte short of the whole is tried, so the full map
        // is the shortest prefix accepted.
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(fixture + " cut at " + std::to_string(cut));
            // first(cut) gives a view of the leading bytes without copying them.
            auto result = decode_envelope(std::span<const std::uint8_t>(full).first(cut));
            ASSERT_FALSE(result);
            // The message must match exactly, so a cut never surfaces as a type or missing-field
            // error, even where it falls between whole entries.
            EXPECT_EQ(result.error().message, "MessagePack data ended early");
        }
    }
}

// The fuzzer starts from these seeds; each must stay a valid envelope of the variant it names.
TEST(DecodeEnvelope, FuzzSeedsAreValidEnvelopes) {
    // Each seed file is paired with the variant index it must decode to, from 0 for depth to 5 for
    // depth_status, the same order the numeric tags follow in the tables above.
    const std::vector<std::pair<std::string, std::size_t>> seeds = {
        {"depth", 0},         {"trade", 1},          {"rt_volume", 2},
        {"contract_info", 3}, {"snapshot_maps", 4},  {"snapshot_arrays", 4},
        {"depth_status", 5},  {"depth_seq_last", 0}, {"snapshot_common", 4},
    };
    for (const auto& [name, index] : seeds) {
        SCOPED_TRACE(name);
        // The corpus path is rooted at TESSARY_SOURCE_DIR, so the seeds are read from that
        // directory whatever the working directory is.
        std::ifstream file(
            std::filesystem::path(TESSARY_SOURCE_DIR) / "fuzz/corpus/messages" / name,
            std::ios::binary);
        ASSERT_TRUE(file) << "seed missing";
        // The extra parentheses around the first iterator keep this a variable definition rather
        // than a function declaration.
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                             std::istreambuf_iterator<char>());
        auto result = decode_envelope(data);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->message.index(), index);
    }
}

}  // namespace
}  // namespace tessary
