/*
 * Checks the UTF-8 helpers against one table of inputs. For each input, the validity test, the
 * first fault, the replaced text and step-by-step decoding must all agree, and well-formed input
 * must re-encode to the same bytes. Further tests cover a fault after ASCII runs of every length
 * from 0 to 19, each encoded length of append_utf8, dropping the last code point, and trimming by
 * a predicate.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

// One row per input: what every operation of the module makes of it.
struct Case {
    const char* name;
    std::string text;
    // In the table, the second value is 0 for a sequence cut off by the end of the text. Otherwise
    // it counts the bytes taken as bad: 1 for a bad lead, an overlong start or a stray
    // continuation byte, and 2 or 3 for a sequence broken by a foreign byte.
    std::optional<Utf8Fault> fault;  // nothing: well-formed
    // Each byte that is not part of a well-formed sequence decodes on its own to kReplacementChar,
    // so a three-byte surrogate gives three of them.
    std::vector<char32_t> decoded;   // decode_utf8 from the start to the end
    std::string replaced;            // replace_invalid_utf8
};

// R holds the replacement character's three UTF-8 bytes, so expected strings can be built with +,
// for example "a" + R + R.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

const std::vector<Case>& cases() {
    // The function-local static builds the table once, on the first call.
    static const std::vector<Case> table = {
        {"empty", "", std::nullopt, {}, ""},
        {"ASCII past the eight-byte steps",
         "ABCDEFGHIJ",
         std::nullopt,
         {U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J'},
         "ABCDEFGHIJ"},
        {"NUL and DEL are ASCII",
         std::string("a\0\x7f", 3),
         std::nullopt,
         {U'a', 0, 0x7F},
         std::string("a\0\x7f", 3)},
        {"two bytes, lowest", "\xC2\x80", std::nullopt, {0x80}, "\xC2\x80"},
        {"three bytes", "x\xE2\x82\xAC", std::nullopt, {U'x', 0x20AC}, "x\xE2\x82\xAC"},
        {"three bytes, last before the surrogates",
         "\xED\x9F\xBF",
         std::nullopt,
         {0xD7FF},
         "\xED\x9F\xBF"},
        {"three bytes, first after the surrogates",
         "\xEE\x80\x80",
         std::nullopt,
         {0xE000},
         "\xEE\x80\x80"},
        {"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", std::nullopt, {0x10FFFF}, "\xF4\x8F\xBF\xBF"},
        {"four bytes after eight ASCII",
         "12345678\xF0\x9F\x93\x88",
         std::nullopt,
         {U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', 0x1F4C8},
         "12345678\xF0\x9F\x93\x88"},
        // Overlong forms.
        {"overlong two bytes C0",
         "\xC0\xAF",
         Utf8Fault{0, 1},
         {kReplacementChar, kReplacementChar},
         R + R},
        {"overlong two bytes C1",
         "a\xC1\xBF",
         Utf8Fault{1, 1},
         {U'a', kReplacementChar, kReplacementChar},
         "a" + R + R},
        {"overlong three bytes",
         "\xE0\x80\xAF",
         Utf8Fault{0, 1},
         {kReplacementChar, kReplacementChar, kReplacementChar},
         R + R + R},
        {"overlong four bytes",
         "\xF0\x8F\xBF\xBF",
         Utf8Fault{0, 1},
         {kReplacementChar, kReplacementChar, kReplacementChar, kReplacementChar},
         R + R + R + R},
        // Surrogates.
        {"high surrogate",
         "\xED\xA0\x80",
         Utf8Fault{0, 1},
         {kReplacementChar, kReplacementChar, kReplacementChar},
         R + R + R},
        {"low surrogate after text",
         "ok\xED\xBF\xBF",
         Utf8Fault{2, 1},
         {U'o', U'k', kReplacementChar, kReplacementChar, kReplacementChar},
         "ok" + R + R + R},
        // Above U+10FFFF.
        {"U+110000",
         "\xF4\x90\x80\x80",
         Utf8Fault{0, 1},
         {kReplacementChar, kReplacementChar, kReplacementChar, kReplacementChar},
         R + R + R + R},
        {"lead F5",
         "\xF5\x80\x80\x80",
         Utf8Fault{0, 1},
         {kReplacementChar, kReplacementChar, kReplacementChar, kReplacementChar},
         R + R + R + R},
        {"lead FF", "\xFF", Utf8Fault{0, 1}, {kReplacementChar}, R},
        // Truncated sequences: at the end they are incomplete, before another byte invalid.
        {"lead alone at the end",
         "ab\xE2",
         Utf8Fault{2, 0},
         {U'a', U'b', kReplacementChar},
         "ab" + R},
        {"three bytes cut after two",
         "\xE2\x82",
         Utf8Fault{0, 0},
         {kReplacementChar, kReplacementChar},
         R + R},
        {"four bytes cut after three",
         "\xF0\x9F\x93",
         Utf8Fault{0, 0},
         {kReplacementChar, kReplacementChar, kReplacementChar},
         R + R + R},
        {"cut sequence followed by ASCII",
         "\xE2\x82x",
         Utf8Fault{0, 2},
         {kReplacementChar, kReplacementChar, U'x'},
         R + R + "x"},
        {"four bytes, third byte wrong",
         "\xF0\x9F\x41",
         Utf8Fault{0, 2},
         {kReplacementChar, kReplacementChar, U'A'},
         R + R + "A"},
        {"four bytes, fourth byte wrong",
         "\xF0\x9F\x93\xC3\xA9",
         Utf8Fault{0, 3},
         {kReplacementChar, kReplacementChar, kReplacementChar, 0xE9},
         R + R + R + "\xC3\xA9"},
        {"lone continuation byte", "a\x80", Utf8Fault{1, 1}, {U'a', kReplacementChar}, "a" + R},
        {"first fault wins",
         "\xC3\xA9\xFF\xE2",
         Utf8Fault{2, 1},
         {0xE9, kReplacementChar, kReplacementChar},
         "\xC3\xA9" + R + R},
    };
    return table;
}

TEST(Utf8, EveryOperationAgreesOnTheTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Validity must match the absence of a fault, for every row.
        EXPECT_EQ(is_valid_utf8(c.text), !c.fault.has_value());
        EXPECT_EQ(first_utf8_fault(c.text), c.fault);
        EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced);

        // Decodes by hand, advancing pos through decode_utf8. The step check below also guarantees
        // progress, so the loop ends.
        std::vector<char32_t> decoded;
        std::size_t pos = 0;
        while (pos < c.text.size()) {
            const std::size_t before = pos;
            // utf8_sequence_length reads the position before decoding moves it, and 0 marks a
            // sequence that is not well-formed. For "\xE2\x82x" it gives 0, 0, then 1, and each
            // step advances one byte.
            const std::size_t length = utf8_sequence_length(c.text, pos);
            decoded.push_back(decode_utf8(c.text, pos));
            // A well-formed sequence is taken whole, anything else one byte at a time.
            EXPECT_EQ(pos - before, length == 0 ? 1 : length);
        }
        EXPECT_EQ(decoded, c.decoded);

        // The round trip is checked only for valid rows: replacement characters cannot re-encode
        // to the original bad bytes.
        if (!c.fault) {
            std::string encoded;
            for (const char32_t code : decoded) append_utf8(encoded, code);
            EXPECT_EQ(encoded, c.text);
        }
    }
}

TEST(Utf8, AFaultAfterAnAsciiRunIsFoundWherePrefixLengthsVary) {
    // The eight-byte steps must not step over a bad byte, wherever it sits.
    for (std::size_t prefix = 0; prefix < 20; ++prefix) {
        SCOPED_TRACE(prefix);
        // The prefix of 'a' is followed by a 0xFF byte and then nine 'b', so ASCII continues
        // beyond any eight-byte step. The expected fault sits at the prefix length, for example
        // {11, 1} for prefix 11.
        std::string text(prefix, 'a');
        text += "\xFF";
        text += std::string(9, 'b');
        EXPECT_FALSE(is_valid_utf8(text));
        EXPECT_EQ(first_utf8_fault(text), (Utf8Fault{prefix, 1}));
    }
}

TEST(Utf8, AppendWritesEachLength) {
    // These pairs sit on the length boundaries: 0x7F and 0x80 between one and two bytes, 0x7FF and
    // 0x800 between two and three, then 0x10000 for four bytes, and 0x10FFFF as the highest.
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [code, bytes] : cases) {
        // Starting from "x" checks that append_utf8 adds to the end of the string rather than
        // replacing it.
        std::string out = "x";
        append_utf8(out, code);
        // The code point is printed as a number on failure.
        EXPECT_EQ(out, "x" + bytes) << static_cast<unsigned>(code);
    }
}

TEST(Utf8, DropLastCodePoint) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", ""},
        {"ab", "a"},
        {"a\xC3\xA9", "a"},
        {"a\xF0\x9F\x93\x88", "a"},
        {"\xE2\x82\xAC", ""},
        {"ab\xE2\x82", "ab"},  // a cut sequence goes whole
        {"\x80\x80", ""},      // stray continuation bytes with nothing before them
    };
    for (const auto& [text, after] : cases) {
        // drop_last_code_point edits its argument in place, so each case works on a copy.
        std::string edited = text;
        drop_last_code_point(edited);
        EXPECT_EQ(edited, after) << text;
    }
}

// The trim predicate accepts ASCII space and U+3000, whose encoding E3 80 80 is three bytes. The
// trim tests therefore check that whole sequences are removed.
bool is_blank(char32_t ch) {
    return ch == U' ' || ch == 0x3000;
}

TEST(Utf8, TrimDropsMatchingCodePointsAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {"  AB C ", "AB C"},
        {"\xE3\x80\x80"
         "AB\xE3\x80\x80",
         "AB"},                        // ideographic space, three bytes
        {" \xFF ", "\xFF"},            // a bad byte is kept and stops the trimming
        {"A \xE3\x80", "A \xE3\x80"},  // a cut space at the end is not a space
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_code_points(text, is_blank), trimmed) << text;
    }
}

}  // namespace
}  // namespace tessary
