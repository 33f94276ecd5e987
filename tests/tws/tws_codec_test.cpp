// The TWS wire format against hand-written bytes: frames both ways, malformed frames, and the
// reading of single fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tws/codec.hpp"

namespace tessary::tws {
namespace {

using namespace std::string_literals;

// Feeds `bytes` into a frame buffer `chunk` bytes at a time and collects what comes out.
struct Cut {
    // Payloads in the order the buffer produced them.
    std::vector<std::string> frames;
    // Stays empty unless the buffer reported a Bad frame; then it holds that error text.
    std::string error;
};

// Builds a 16-byte FrameBuffer and loops until it is done. Each turn first drains every complete
// frame or a Bad verdict. Only once next() asks for more does it copy min(chunk, free space,
// remaining) bytes. For example, with chunk 1000 and 16 free bytes it copies 16. It returns when
// the input is used up and no frame is pending. Calling next() before checking for end of input
// keeps the last frame from being dropped.
Cut cut(const std::string& bytes, std::size_t chunk) {
    FrameBuffer buffer(16);
    Cut out;
    std::size_t pos = 0;
    for (;;) {
        auto next = buffer.next();
        if (next.kind == FrameBuffer::Next::Kind::Frame) {
            out.frames.emplace_back(next.payload);
            continue;
        }
        if (next.kind == FrameBuffer::Next::Kind::Bad) {
            out.error = next.error;
            return out;
        }
        if (pos == bytes.size()) {
            return out;
        }
        auto space = buffer.prepare();
        const std::size_t n = std::min({chunk, space.size(), bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, space.data());
        buffer.commit(n);
        pos += n;
    }
}

TEST(TwsFraming, EncodesLengthPrefixedPayloads) {
    // The length prefix is four big-endian bytes, so an empty payload is four zero bytes.
    EXPECT_EQ(encode_frame(""), "\0\0\0\0"s);
    EXPECT_EQ(encode_frame("9\0"s),
              "\0\0\0\x02"s
              "9\0"s);
    // 300 is 0x012c, which gives the prefix bytes 00 00 01 2c.
    EXPECT_EQ(encode_frame(std::string(300, 'x')).substr(0, 4), "\0\0\x01\x2c"s);

    FieldWriter w;
    // Each field is written as text followed by a NUL. empty() writes only the NUL, and booleans
    // become 1 and 0.
    w.integer(71).integer(2).integer(-1100).empty().boolean(true).boolean(false);
    // Length 16 is 3 + 2 + 6 + 1 + 2 + 2 bytes for the six fields.
    EXPECT_EQ(w.frame(),
              "\0\0\0\x10"s
              "71\0"s
              "2\0"s
              "-1100\0"s
              "\0"s
              "1\0"s
              "0\0"s);
    EXPECT_TRUE(w.valid());
}

TEST(TwsFraming, WritesNumbersAsShortDecimalText) {
    const struct {
        double value;
        std::string text;
    } cases[] = {{0.0, "0"},   {12.5, "12.5"},  {-3.0, "-3"},
                 {0.1, "0.1"}, {1e21, "1e+21"}, {123456789012.0, "1.23456789e+11"}};
    for (const auto& c : cases) {
        FieldWriter w;
        w.number(c.value);
        EXPECT_EQ(w.payload(), c.text + '\0') << c.value;
    }
}

TEST(TwsFraming, RefusesTextsThatCannotTravelAsAField) {
    // Embedded NUL, tab, non-ASCII bytes and DEL each make the writer invalid. The earlier good
    // "ok" field does not undo that, so one bad field spoils the whole writer.
    for (const std::string& text : {"AB\0C"s, "A\tB"s, "caf\xc3\xa9"s, "\x7f"s}) {
        FieldWriter w;
        w.text("ok").text(text);
        EXPECT_FALSE(w.valid()) << text;
    }
    FieldWriter printable;
    // The space and the tilde sit at the edges of the accepted printable ASCII range.
    printable.text(" !~AZaz09");
    EXPECT_TRUE(printable.valid());
}

TEST(TwsFraming, CutsFramesWhateverTheReadSizes) {
    // Payloads of 4, 2, 0 and 3 bytes. The zero-length frame must come out as an empty payload,
    // and the NUL inside "a\0b" shows that framing never looks inside the payload.
    const std::string stream =
        "\0\0\0\x04"s
        "9\0"
        "1\0"s
        "\0\0\0\x02"s
        "4\0"s +
        "\0\0\0\x00"s +
        "\0\0\0\x03"s
        "a\0b"s;
    // Chunk 1 splits even the four-byte headers. Chunk 1000 is larger than the 16-byte buffer, so
    // the free space limits each copy instead.
    for (const std::size_t chunk : {1u, 3u, 7u, 1000u}) {
        const auto out = cut(stream, chunk);
        EXPECT_EQ(out.frames, (std::vector<std::string>{"9\0"
                                                        "1\0"s,
                                                        "4\0"s, ""s, "a\0b"s}))
            << chunk;
        EXPECT_EQ(out.error, "") << chunk;
    }
}

TEST(TwsFraming, AFrameLargerThanTheBufferGrowsItForThatFrameOnly) {
    const std::string payload = std::string(5000, 'x') + '\0';
    // The 5001-byte payload cannot fit in the initial 16 bytes, so the buffer must grow. The small
    // frame after it must still come through intact.
    const auto out = cut(encode_frame(payload) + encode_frame("1\0"s), 4096);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0], payload);
    EXPECT_EQ(out.frames[1], "1\0"s);
}

TEST(TwsFraming, ALengthOverTheLimitIsRefusedBeforeAnythingIsAllocated) {
    const struct {
        std::string header;
        bool bad;
    } cases[] = {{"\0\xff\xff\xff"s, false}, {"\x01\0\0\0"s, true}, {"\xff\xff\xff\xff"s, true}};
    for (const auto& c : cases) {
        FrameBuffer buffer(16);
        auto space = buffer.prepare();
        std::copy(c.header.begin(), c.header.end(), space.data());
        buffer.commit(4);
        const auto next = buffer.next();
        if (c.bad) {
            EXPECT_EQ(next.kind, FrameBuffer::Next::Kind::Bad);
            EXPECT_THAT(next.error, testing::HasSubstr("more than the protocol allows"));
            // The free space stays at 16 or less, so the refusal happens before any growth.
            EXPECT_LE(buffer.prepare().size(), 16u);
        } else {
            // The largest length allowed: the buffer still grows only with what arrives.
            EXPECT_EQ(next.kind, FrameBuffer::Next::Kind::NeedMore);
            // Accepting the maximum length does not reserve 16 MiB up front.
            EXPECT_LE(buffer.prepare().size(), 16u);
        }
    }
}

TEST(TwsFraming, SplitsFieldsAndRefusesUnterminatedPayloads) {
    std::vector<std::string_view> fields;
    const std::string payload =
        "4\0"
        "2\0"
        "\0"
        "x\0"s;
    // Every field must end in a NUL. The fields are views into the payload, so the payload has to
    // outlive them.
    ASSERT_TRUE(split_fields(payload, fields));
    EXPECT_EQ(fields, (std::vector<std::string_view>{"4", "2", "", "x"}));

    // An empty payload and a last field without a NUL are both framing faults whose message says
    // "TWS sent".
    for (const std::string& bad : {""s,
                                   "4\0"
                                   "2"s,
                                   "abc"s}) {
        const auto split = split_fields(bad, fields);
        ASSERT_FALSE(split) << bad;
        EXPECT_THAT(split.error().message, testing::HasSubstr("TWS sent")) << bad;
    }
}

// Two kinds of failure are kept apart. Exceeding the field limit is kBadMessage and keeps the
// fields split so far, for example 2 of 3. A missing terminator is a Protocol fault and leaves no
// fields. Because the same vector is reused across cases, each split must reset it.
TEST(TwsFraming, FramingFaultsAndOversizedMessagesHaveTheirOwnKinds) {
    std::vector<std::string_view> fields;
    const struct {
        std::string payload;
        std::size_t max_fields;
        std::optional<ErrorKind> kind;  // none: splits
        std::size_t kept;
    } cases[] = {
        {"1\0"s
         "2\0"s
         "3\0"s,
         3, std::nullopt, 3},
        {"1\0"s
         "2\0"s
         "3\0"s,
         2, kBadMessage, 2},
        {std::string(1000, '\0'), kMaxMessageFields, kBadMessage, kMaxMessageFields},
        {"", 8, ErrorKind::Protocol, 0},
        {"1\0"s
         "2"s,
         8, ErrorKind::Protocol, 0},
    };
    for (const auto& c : cases) {
        const auto split = split_fields(c.payload, fields, c.max_fields);
        EXPECT_EQ(split ? std::nullopt : std::optional(split.error().kind), c.kind)
            << quote_field(c.payload);
        EXPECT_EQ(fields.size(), c.kept) << quote_field(c.payload);
        // check_payload fails only on Protocol faults; too many fields still passes it.
        EXPECT_EQ(check_payload(c.payload).has_value(), c.kind != ErrorKind::Protocol);
    }
}

// peek_message_id reads only the leading field. "13" without a NUL still gives 13. An empty first
// field gives no id rather than 0. 99999999999 overflows int32 and gives none.
TEST(TwsFraming, TheMessageIdIsReadWithoutSplitting) {
    const struct {
        std::string payload;
        std::optional<std::int32_t> id;
    } cases[] = {
        {"13\0"s
         "1\0"s,
         13},
        {"4\0"s, 4},
        {"-1\0"s, -1},
        {"\0"s
         "13\0"s,
         std::nullopt},
        {"x\0"s, std::nullopt},
        {"13"s, 13},
        {"99999999999\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peek_message_id(c.payload), c.id) << quote_field(c.payload);
    }
}

// Starts at 64 KiB and feeds a 4 MiB frame in pieces as large as the free space allows. After the
// frame, capacity is still above kKeptCapacity. It shrinks only on the next prepare(), so the
// payload from next() is still backed by memory when the test reads its size.
TEST(TwsFraming, ABufferGrownByAHugeFrameIsGivenBackAfterIt) {
    FrameBuffer buffer(64 * 1024);
    const std::string frame = encode_frame(std::string(4 << 20, 'a'));
    std::size_t fed = 0;
    FrameBuffer::Next next;
    while (next.kind != FrameBuffer::Next::Kind::Frame) {
        auto space = buffer.prepare();
        const std::size_t n = std::min(space.size(), frame.size() - fed);
        std::copy_n(frame.data() + fed, n, space.data());
        buffer.commit(n);
        fed += n;
        next = buffer.next();
    }
    EXPECT_EQ(next.payload.size(), std::size_t{4} << 20);
    EXPECT_GT(buffer.capacity(), FrameBuffer::kKeptCapacity);
    buffer.prepare();
    EXPECT_LE(buffer.capacity(), FrameBuffer::kKeptCapacity);
}

// Column by column: an empty field reads as zero for every reader, and int32 fails from 2147483648
// up. number() turns the largest double into NaN, and decimal() does the same to it and to
// INT64_MAX. 1e400 becomes infinity in both. A leading space, trailing text, hex, or a doubled
// sign fails every reader.
TEST(TwsFields, ReadsIntegersNumbersAndSizes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::string field;
        std::optional<std::int64_t> int32;
        std::optional<std::int64_t> int64;
        std::optional<double> number;
        std::optional<double> decimal;
    } cases[] = {
        {"", 0, 0, 0.0, 0.0},
        {"-1", -1, -1, -1.0, -1.0},
        {"2147483647", 2147483647, 2147483647, 2147483647.0, 2147483647.0},
        {"2147483648", std::nullopt, 2147483648, 2147483648.0, 2147483648.0},
        {"9223372036854775807", std::nullopt, 9223372036854775807, 9223372036854775807.0, nan},
        {"12.5", std::nullopt, std::nullopt, 12.5, 12.5},
        {"1.7976931348623157E308", std::nullopt, std::nullopt, nan, nan},
        {"1e400", std::nullopt, std::nullopt, std::numeric_limits<double>::infinity(),
         std::numeric_limits<double>::infinity()},
        {" 1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"12x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // NaN never compares equal, so NaN expectations are matched with isnan. An absent expectation
    // means the read must fail.
    const auto same = [](std::optional<double> want, const Result<double>& got) {
        if (!want) {
            return !got.has_value();
        }
        return got.has_value() && (std::isnan(*want) ? std::isnan(*got) : *got == *want);
    };
    for (const auto& c : cases) {
        // Four copies because each of the four reads consumes one field.
        const std::vector<std::string_view> fields(4, c.field);
        FieldReader r(fields);
        const auto i32 = r.int32();
        EXPECT_EQ(i32 ? std::optional<std::int64_t>(*i32) : std::nullopt, c.int32) << c.field;
        const auto i64 = r.int64();
        EXPECT_EQ(i64 ? std::optional<std::int64_t>(*i64) : std::nullopt, c.int64) << c.field;
        EXPECT_TRUE(same(c.number, r.number())) << c.field;
        EXPECT_TRUE(same(c.decimal, r.decimal())) << c.field;
    }
}

// A failed read past the last field still leaves the reader at its end.
TEST(TwsFields, AMessageThatEndsEarlyIsAnErrorNamingTheField) {
    const std::vector<std::string_view> fields{"1"};
    FieldReader r(fields);
    ASSERT_TRUE(r.int32());
    const auto missing = r.int32();
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, testing::HasSubstr("ends early"));
    EXPECT_TRUE(r.at_end());

    // The error gives the zero-based index of the field, here 1 after skipping field 0, and quotes
    // the ESC byte as \x1b so raw control bytes never reach the text.
    const std::vector<std::string_view> bad{"1", "\x1b[2J"};
    FieldReader quoted(bad);
    ASSERT_TRUE(quoted.skip());
    const auto text = quoted.int32();
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error().message,
                testing::HasSubstr("field 1 is not an integer: \"\\x1b[2J\""));
}

TEST(TwsFields, DecodesUnicodeEscapes) {
    const struct {
        std::string raw;
        std::string text;
    } cases[] = {
        {"CAF\\u00c9 INC", "CAF\xc3\x89 INC"},
        {"\\u20AC", "\xe2\x82\xac"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"\\ud83d!", "\xef\xbf\xbd!"},
        {"\\ude00", "\xef\xbf\xbd"},
        {"\\u0000", "\xef\xbf\xbd"},
        {"\\u00e", "\\u00e"},
        {"\\u00eg", "\\u00eg"},
        {"a\\b\\\\u", "a\\b\\\\u"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_unicode_escapes(c.raw), c.text) << c.raw;
        const std::vector<std::string_view> fields{c.raw};
        FieldReader r(fields);
        // text() applies the same decoding as decode_unicode_escapes.
        EXPECT_EQ(r.text().value(), c.text) << c.raw;
    }
}

TEST(TwsFields, PrintableTextReplacesControlCharacters) {
    // ESC, DEL and newline each become '?'. The printable "[31m" after ESC is kept, so a colour
    // sequence cannot take effect.
    EXPECT_EQ(printable_text("a\x1b[31mb\x7f\n"), "a?[31mb??");
    // A two-byte C1 control becomes a single '?', while other multibyte text is kept.
    EXPECT_EQ(printable_text("\xc2\x9b"
                             "1m \xc3\xa9"),
              "?1m \xc3\xa9");
}

}  // namespace
}  // namespace tessary::tws
