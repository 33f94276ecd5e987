/*
 * Checks the MessagePack reader against one table of byte fixtures. Each case names the encoding,
 * family and decoded fields that one value should yield, and the same table feeds a truncation
 * test that cuts every fixture short at every byte. Skip tests walk whole nested values and
 * require the first fault inside one to be reported. They also count container and ext levels
 * against the nesting limit, including levels the caller says are already open. A last test pins
 * the text msgpack_describe gives for a number.
 */
#include "wire/msgpack.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hex_fixture.hpp"

namespace tessary {
namespace {

// Expected result of reading one fixture. Every field left at its default must also come back
// zeroed or empty from the reader, since the test compares all of them for each case.
struct ReadCase {
    std::string fixture;
    MsgpackEncoding encoding = MsgpackEncoding::Nil;
    MsgpackFamily family = MsgpackFamily::Nil;
    std::uint64_t uint_value = 0;
    std::int64_t int_value = 0;
    double float_value = 0.0;
    // Byte count of the payload for str, bin and ext cases, or the element or entry count for
    // array and map headers.
    std::uint32_t length = 0;
    std::string payload;  // str, bin, ext
    std::int8_t ext_type = 0;
};

using E = MsgpackEncoding;
using F = MsgpackFamily;

// The family is taken from msgpack_family itself, so the family check tests that the reader agrees
// with that mapping, not that the mapping is right.
ReadCase plain_case(std::string fixture, MsgpackEncoding encoding) {
    ReadCase c;
    c.fixture = std::move(fixture);
    c.encoding = encoding;
    c.family = msgpack_family(encoding);
    return c;
}

ReadCase unsigned_case(std::string fixture, MsgpackEncoding encoding, std::uint64_t value) {
    ReadCase c = plain_case(std::move(fixture), encoding);
    c.uint_value = value;
    return c;
}

ReadCase signed_case(std::string fixture, MsgpackEncoding encoding, std::int64_t value) {
    ReadCase c = plain_case(std::move(fixture), encoding);
    c.int_value = value;
    return c;
}

ReadCase float_case(std::string fixture, MsgpackEncoding encoding, double value) {
    ReadCase c = plain_case(std::move(fixture), encoding);
    c.float_value = value;
    return c;
}

ReadCase payload_case(std::string fixture, MsgpackEncoding encoding, std::string payload,
                      std::int8_t ext_type) {
    ReadCase c = plain_case(std::move(fixture), encoding);
    // Length is derived from the payload, so a case can't state one length and carry another; e.g.
    // "abc" gives 3.
    c.length = static_cast<std::uint32_t>(payload.size());
    c.payload = std::move(payload);
    c.ext_type = ext_type;
    return c;
}

ReadCase header_case(std::string fixture, MsgpackEncoding encoding, std::uint32_t length) {
    ReadCase c = plain_case(std::move(fixture), encoding);
    c.length = length;
    return c;
}

// Built once on first use and shared by the read test and the truncation test, so a case added
// here is also cut at every byte.
const std::vector<ReadCase>& read_cases() {
    static const std::vector<ReadCase> cases = {
        unsigned_case("00", E::PositiveFixint, 0),
        unsigned_case("7f", E::PositiveFixint, 127),
        unsigned_case("cc ff", E::Uint8, 255),
        unsigned_case("cd ff fe", E::Uint16, 65534),
        unsigned_case("ce ff ff ff fd", E::Uint32, 4294967293),
        unsigned_case("cf ff ff ff ff ff ff ff ff", E::Uint64, 18446744073709551615ULL),
        signed_case("ff", E::NegativeFixint, -1),
        signed_case("e0", E::NegativeFixint, -32),
        signed_case("d0 80", E::Int8, -128),
        signed_case("d0 05", E::Int8, 5),
        signed_case("d1 80 00", E::Int16, -32768),
        signed_case("d2 80 00 00 00", E::Int32, -2147483648LL),
        signed_case("d3 80 00 00 00 00 00 00 00", E::Int64, INT64_MIN),
        signed_case("d3 00 00 00 00 00 00 01 00", E::Int64, 256),
        float_case("ca 3f c0 00 00", E::Float32, 1.5),
        // 0.1f widens to exactly this double, not to 0.1.
        float_case("ca 3d cc cc cd", E::Float32, static_cast<double>(0.1F)),
        float_case("cb 3f f4 00 00 00 00 00 00", E::Float64, 1.25),
        payload_case("a0", E::Fixstr, "", 0),
        payload_case("a3 'abc'", E::Fixstr, "abc", 0),
        payload_case("bf" + repeat("78", 31), E::Fixstr, std::string(31, 'x'), 0),
        payload_case("d9 02 'hi'", E::Str8, "hi", 0),
        payload_case("da 00 02 'hi'", E::Str16, "hi", 0),
        payload_case("db 00 00 00 02 'hi'", E::Str32, "hi", 0),
        payload_case("c4 01 00", E::Bin8, std::string(1, '\0'), 0),
        payload_case("c5 00 02 'ab'", E::Bin16, "ab", 0),
        payload_case("c6 00 00 00 00", E::Bin32, "", 0),
        plain_case("c0", E::Nil),
        plain_case("c2", E::False),
        plain_case("c3", E::True),
        header_case("93", E::Fixarray, 3),
        header_case("dc 01 00", E::Array16, 256),
        header_case("dd 00 01 00 00", E::Array32, 65536),
        header_case("8f", E::Fixmap, 15),
        header_case("de 00 10", E::Map16, 16),
        header_case("df ff ff ff ff", E::Map32, 4294967295U),
        payload_case("d4 01 'a'", E::Fixext1, "a", 1),
        payload_case("d5 ff 'ab'", E::Fixext2, "ab", -1),
        payload_case("d6 02 'abcd'", E::Fixext4, "abcd", 2),
        payload_case("d7 03 'abcdefgh'", E::Fixext8, "abcdefgh", 3),
        payload_case("d8 04 '0123456789abcdef'", E::Fixext16, "0123456789abcdef", 4),
        payload_case("c7 00 05", E::Ext8, "", 5),
        payload_case("c8 00 01 06 'z'", E::Ext16, "z", 6),
        payload_case("c9 00 00 00 01 80 'z'", E::Ext32, "z", -128),
    };
    return cases;
}

TEST(MsgpackReader, ReadsEveryEncodingWithItsValue) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.fixture);
        const auto data = bytes(c.fixture);
        MsgpackReader reader(data);
        auto value = reader.read();
        // Stops at a failed read, since the field checks below would dereference an error.
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(value->encoding, c.encoding);
        EXPECT_EQ(value->family, c.family);
        EXPECT_EQ(value->uint_value, c.uint_value);
        EXPECT_EQ(value->int_value, c.int_value);
        EXPECT_EQ(value->float_value, c.float_value);
        EXPECT_EQ(value->length, c.length);
        EXPECT_EQ(value->text(), c.payload);
        EXPECT_EQ(value->ext_type, c.ext_type);
        // Only the True encoding sets bool_value; False, like every other case, must leave it
        // false.
        EXPECT_EQ(value->bool_value, c.encoding == E::True);
        // A whole scalar, or a container's header only, is consumed.
        EXPECT_EQ(reader.position(), data.size());
    }
}

TEST(MsgpackReader, EveryCutShortValueIsTruncated) {
    for (const auto& c : read_cases()) {
        const auto data = bytes(c.fixture);
        // Cuts run from 0, the empty input, up to one byte short. For a header case such as "dc 01
        // 00" that means 0, 1 and 2 bytes, and each must be reported as ended early rather than as
        // some other error.
        for (std::size_t cut = 0; cut < data.size(); ++cut) {
            SCOPED_TRACE(c.fixture + " cut at " + std::to_string(cut));
            MsgpackReader reader(std::span<const std::uint8_t>(data).first(cut));
            auto value = reader.read();
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().message, "MessagePack data ended early");
        }
    }
}

TEST(MsgpackReader, ReservedMarkerIsAnError) {
    const auto data = bytes("c1 00");
    MsgpackReader reader(data);
    auto value = reader.read();
    ASSERT_FALSE(value);
    // c1 is the one marker MessagePack reserves. Only the marker text is matched, so other wording
    // in the message may change.
    EXPECT_NE(value.error().message.find("marker 0xc1"), std::string::npos);
}

TEST(MsgpackReader, SkipPassesOverWholeValues) {
    // [1, {"a": [2, 3], nil: ext}, "x", bin] then 07.
    const auto data = bytes("94 01 82 a1'a' 92 02 03 c0 d4 01 00 a1'x' c4 01 ff  07");
    MsgpackReader reader(data);
    // skip(0) starts with no levels open and must consume the whole four-element array, including
    // its nested map, array, ext and bin, leaving the reader on the trailing 07.
    ASSERT_TRUE(reader.skip(0));
    auto next = reader.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->uint_value, 7U);
}

TEST(MsgpackReader, SkipFailsOnTheFirstFaultInside) {
    struct Case {
        std::string fixture;
        std::string error;
    };
    // In the huge-count cases the fault comes from the bytes that follow, read in order. The map
    // of 4294967295 entries runs out after its first key and value. The array of 4294967295
    // reaches the reserved marker as its second element before it runs out.
    const std::vector<Case> cases = {
        {"92 01", "ended early"},
        {"81 a1'a'", "ended early"},
        // A huge count over a few bytes ends early instead of looping or allocating.
        {"df ff ff ff ff 01 02", "ended early"},
        {"dd ff ff ff ff 01 c1", "marker 0xc1"},
        {"92 91 c1 00", "marker 0xc1"},
        {"82 a1'a' 00 c1", "marker 0xc1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto data = bytes(c.fixture);
        MsgpackReader reader(data);
        auto result = reader.skip(0);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(c.error), std::string::npos)
            << result.error().message;
    }
}

TEST(MsgpackReader, SkipCountsNestingLevels) {
    struct Case {
        std::string name;
        std::size_t open_levels;
        std::string fixture;
        bool ok;
    };
    // 1022 arrays of one element around an empty array make 1023 containers, one level each, the
    // deepest the limit allows.
    const std::string arrays_1023 = repeat("91", 1022) + "90";
    // Maps nest through their values: each 81 00 is a one-entry map with key 0 whose value is the
    // next map.
    const std::string maps_1023 = repeat("81 00", 1022) + "80";
    // An ext counts as a level, so 1022 arrays plus one fixext reach 1023. A map key is walked
    // inside its map, so 1021 arrays, the map and the empty array used as its key make 1023.
    // open_levels adds to every count: 1 plus 1023 arrays is 1024, and 1020 plus the array 16, a
    // 91 and its 90 is 1023.
    const std::vector<Case> cases = {
        {"1023 arrays", 0, arrays_1023, true},
        {"1024 arrays", 0, "91" + arrays_1023, false},
        {"1023 maps", 0, maps_1023, true},
        {"1024 maps", 0, "81 00" + maps_1023, false},
        {"ext opens the 1023rd level", 0, repeat("91", 1022) + "d4 00 00", true},
        {"ext opens the 1024th level", 0, repeat("91", 1023) + "d4 00 00", false},
        {"map key opens a level", 0, repeat("91", 1021) + "81 90 00", true},
        {"map key opens one too many", 0, repeat("91", 1022) + "81 90 00", false},
        {"levels open around count", 1, arrays_1023, false},
        {"scalar inside the limit", kMsgpackMaxNesting, "00", true},
        {"empty array beyond the limit", kMsgpackMaxNesting, "90", false},
        // Siblings close their levels: depth stays at 3 however long the array is.
        {"wide is not deep", 1020, "dc 01 00" + repeat("91 90", 256), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = bytes(c.fixture);
        MsgpackReader reader(data);
        auto result = reader.skip(c.open_levels);
        if (c.ok) {
            ASSERT_TRUE(result) << result.error().message;
            // A successful skip must land exactly at the end, so a skip that stops early or reads
            // past the value fails here.
            EXPECT_EQ(reader.position(), data.size());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "MessagePack nesting limit of 1023 levels exceeded");
        }
    }
}

TEST(MsgpackReader, VeryDeepNestingFailsWithoutExhaustingTheStack) {
    // A megabyte of 91 markers nests far past the limit. The test expects the nesting error, not
    // an early end of data, so the walk must stop at the limit instead of descending through all
    // of them.
    const std::vector<std::uint8_t> data(1 << 20, 0x91);
    MsgpackReader reader(data);
    auto result = reader.skip(0);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("nesting limit"), std::string::npos);
}

TEST(MsgpackDescribe, NamesTheEncodingOfNumbers) {
    const auto data = bytes("cd 00 00");
    MsgpackReader reader(data);
    auto value = reader.read();
    ASSERT_TRUE(value);
    // cd 00 00 is a uint 16 holding 0, and the description names both the value and the width it
    // was written in.
    EXPECT_EQ(msgpack_describe(*value), "integer `0` (uint 16)");
}

}  // namespace
}  // namespace tessary
