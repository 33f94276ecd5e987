#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "widgets/block.hpp"
#include "widgets/buffer.hpp"
#include "widgets/chart.hpp"
#include "widgets/layout.hpp"
#include "widgets/paragraph.hpp"
#include "widgets/unicode.hpp"

namespace tessary::widgets {
namespace {

std::vector<std::string> rows(const Buffer& buffer) {
    std::vector<std::string> out;
    for (int y = buffer.area().y; y < buffer.area().bottom(); ++y)
        out.push_back(buffer.row_text(y));
    return out;
}

TEST(Buffer, WideCharactersTakeTwoCellsAndAreNotSplitAtTheEdge) {
    Buffer buffer(Rect{0, 0, 5, 1});
    int end = buffer.set_string(0, 0, "a漢b漢", Style::of(Color::Red));
    // "a" 1 cell, "漢" 2 cells, "b" 1 cell: the second "漢" would need columns 4 and 5.
    EXPECT_EQ(end, 4);
    EXPECT_EQ(buffer.cell(1, 0).ch, U'漢');
    EXPECT_TRUE(buffer.cell(2, 0).continuation());
    EXPECT_EQ(buffer.cell(3, 0).ch, U'b');
    EXPECT_EQ(buffer.cell(4, 0).ch, U' ');
    EXPECT_EQ(buffer.row_text(0), "a漢b ");

    // Overwriting the continuation half blanks the first half, not a stray half character.
    buffer.set_string(2, 0, "x", Style{});
    EXPECT_EQ(buffer.row_text(0), "a xb ");

    // Overwriting the first half with ASCII blanks the continuation, also through set_char.
    buffer.set_string(0, 0, "漢", Style{});
    buffer.set_string(0, 0, "y", Style{});
    EXPECT_EQ(buffer.row_text(0), "y xb ");
    buffer.set_string(0, 0, "漢", Style{});
    buffer.set_char(0, 0, U'z', Style{}, buffer.area());
    EXPECT_EQ(buffer.row_text(0), "z xb ");
}

// Drawing skips the wide-character checks below kFirstWideChar: no character there may be two
// cells wide, in the C library's tables or in the fallback.
TEST(Unicode, NoCharacterBelowTheFirstWideOneIsWide) {
    for (char32_t ch = 0; ch < kFirstWideChar; ++ch) {
        ASSERT_LT(char_width(printable(ch)), 2) << static_cast<unsigned>(ch);
    }
    EXPECT_EQ(char_width(kFirstWideChar), 2);
}

TEST(Buffer, ControlCharactersAndBadUtf8NeverReachACell) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a\x1b[2Jb", "a\uFFFD[2Jb"},  // an escape sequence stays inert text
        {"\t\r\n", "\uFFFD\uFFFD\uFFFD"},
        {"x\x7f", "x\uFFFD"},
        {"\xc2\x9b"
         "1",
         "\uFFFD"
         "1"},                                   // C1 control (CSI)
        {"\xff\xc3", "\uFFFD\uFFFD"},            // invalid and truncated UTF-8
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"e\u0301", "e"},                        // combining mark: zero width, dropped
    };
    for (const Case& c : cases) {
        Buffer buffer(Rect{0, 0, 8, 1});
        buffer.set_string(0, 0, c.text, Style{});
        std::string shown = buffer.row_text(0);
        shown.erase(shown.find_last_not_of(' ') + 1);
        EXPECT_EQ(shown, c.shown) << "input: " << c.text;
    }
}

TEST(Buffer, EverythingIsClippedToTheClipAndTheBuffer) {
    Buffer buffer(Rect{2, 1, 4, 2});
    buffer.set_string(0, 1, "abcdefgh", Style{});  // starts left of the buffer
    buffer.set_string(3, 2, "xyz", Style{}, Rect{3, 2, 2, 1});
    buffer.set_string(2, 5, "below", Style{});  // outside: ignored
    EXPECT_EQ(rows(buffer), (std::vector<std::string>{"cdef", " xy "}));
}

TEST(Layout, PercentSplitsRoundDownAndLeaveNoGap) {
    struct Case {
        int total;
        std::vector<int> percentages;
        std::vector<int> sizes;
    };
    const std::vector<Case> cases = {
        {80, {65, 35}, {52, 28}}, {120, {65, 35}, {78, 42}}, {101, {65, 35}, {65, 36}},
        {7, {50, 50}, {3, 4}},    {1, {50, 50}, {0, 1}},     {0, {65, 35}, {0, 0}},
        {10, {80, 80}, {8, 2}},
    };
    for (const Case& c : cases) {
        auto parts = split_horizontal(Rect{3, 4, c.total, 9}, c.percentages);
        auto stacked = split_vertical(Rect{3, 4, 9, c.total}, c.percentages);
        ASSERT_EQ(parts.size(), c.sizes.size());
        int x = 3;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i], (Rect{x, 4, c.sizes[i], 9})) << c.total << " part " << i;
            EXPECT_EQ(stacked[i], (Rect{3, x + 1, 9, c.sizes[i]})) << c.total << " part " << i;
            x += c.sizes[i];
        }
    }
}

TEST(Block, BorderOnFourSidesAndTitleCutAtTheCorner) {
    Buffer buffer(Rect{0, 0, 8, 3});
    Block block{Line(Span(" Long title ")), Style::of(Color::Gray),
                Style::of(Color::White).with_bold()};
    block.render(buffer.area(), buffer);
    EXPECT_EQ(rows(buffer), (std::vector<std::string>{"┌ Long ┐", "│      │", "└──────┘"}));
    EXPECT_EQ(buffer.cell(0, 0).style, Style::of(Color::Gray));
    EXPECT_EQ(buffer.cell(7, 1).style, Style::of(Color::Gray));
    EXPECT_EQ(buffer.cell(2, 0).style, Style::of(Color::White).with_bold());
    EXPECT_EQ(Block::inner(buffer.area()), (Rect{1, 1, 6, 1}));
}

TEST(Block, TinyAreasDrawWhatFitsWithoutOverflow) {
    for (Rect area : {Rect{0, 0, 1, 1}, Rect{0, 0, 2, 1}, Rect{0, 0, 1, 3}, Rect{0, 0, 0, 0}}) {
        Buffer buffer(Rect{0, 0, 3, 3});
        Block{Line(Span("T")), {}, {}}.render(area, buffer);
        EXPECT_TRUE(Block::inner(area).empty());
    }
    Buffer buffer(Rect{0, 0, 2, 2});
    Block{}.render(buffer.area(), buffer);
    EXPECT_EQ(rows(buffer), (std::vector<std::string>{"┌┐", "└┘"}));
}

TEST(Paragraph, LinesAreCutAtTheRightAndBottomInsideTheBlock) {
    Buffer buffer(Rect{0, 0, 6, 4});
    Paragraph paragraph;
    paragraph.lines = {
        Line({Span("ab", Style::of(Color::Green)), Span("cdef", Style::of(Color::Red))}), Line(),
        Line(Span("hidden"))};
    paragraph.block = Block{};
    paragraph.render(buffer.area(), buffer);
    EXPECT_EQ(rows(buffer), (std::vector<std::string>{"┌────┐", "│abcd│", "│    │", "└────┘"}));
    EXPECT_EQ(buffer.cell(2, 1).style, Style::of(Color::Green));
    EXPECT_EQ(buffer.cell(3, 1).style, Style::of(Color::Red));
    EXPECT_EQ(buffer.cell(4, 1).style, Style::of(Color::Red));
}

TEST(Clear, BlanksCellsAndStylesIncludingACutWideCharacter) {
    Buffer buffer(Rect{0, 0, 4, 1});
    buffer.set_string(0, 0, "a漢b", Style::of(Color::Cyan).with_bold());
    Clear{}.render(Rect{2, 0, 2, 1}, buffer);
    EXPECT_EQ(buffer.row_text(0), "a   ");
    EXPECT_EQ(buffer.cell(3, 0), Cell{});
}

TEST(Chart, AxesLabelsAndADiagonalLineOfBrailleDots) {
    // Inner area 6 x 4 inside the block: labels 1 column, y axis at column 2, x axis at row 4.
    Buffer buffer(Rect{0, 0, 8, 6});
    Chart chart;
    chart.points = {{0.0, 0.0}, {1.0, 1.0}};
    chart.series_style = Style::of(Color::Cyan);
    chart.x_axis = Axis{0.0, 1.0, Style::of(Color::Gray), {}};
    chart.y_axis = Axis{0.0,
                        1.0,
                        Style::of(Color::Gray),
                        {Span("L", Style::of(Color::Gray)), Span("H", Style::of(Color::Gray))}};
    chart.block = Block{};
    chart.render(buffer.area(), buffer);
    // Plot: 4 columns x 3 rows = 8 x 12 dots; the line runs from the bottom left dot to the top
    // right dot.
    std::vector<std::string> shown = rows(buffer);
    EXPECT_EQ(shown[1].substr(0, 7), "│H│");
    EXPECT_EQ(buffer.cell(1, 3).ch, U'L');
    EXPECT_EQ(buffer.cell(2, 4).ch, U'└');
    EXPECT_EQ(buffer.row_text(4), "│ └────│");
    EXPECT_EQ(buffer.cell(1, 3).style, Style::of(Color::Gray));
    // Bottom-left plot cell has the lowest left dot, top-right plot cell the highest right dot.
    char32_t bottom_left = buffer.cell(3, 3).ch;
    char32_t top_right = buffer.cell(6, 1).ch;
    EXPECT_GE(bottom_left, U'\u2800');
    EXPECT_NE((bottom_left - U'\u2800') & 0x40, 0u);
    EXPECT_NE((top_right - U'\u2800') & 0x08, 0u);
    EXPECT_EQ(buffer.cell(3, 3).style, Style::of(Color::Cyan));
    // Every plot cell the line passes through has dots; the opposite corners have none.
    EXPECT_EQ(buffer.cell(6, 3).ch, U' ');
    EXPECT_EQ(buffer.cell(3, 1).ch, U' ');
}

// Steep lines set one dot per dot row, in runs down a column: a zigzag between the bottom and
// the top over a plot of 2 x 3 cells (4 x 12 dots), where each point lands on a whole dot.
TEST(Chart, SteepLinesSetEveryDotOfTheirRuns) {
    Buffer buffer(Rect{0, 0, 3, 4});
    Chart chart;
    chart.points = {{0.0, 0.0}, {1.0, 11.0}, {2.0, 0.0}, {3.0, 11.0}};
    chart.x_axis = Axis{0.0, 3.0, {}, {}};
    chart.y_axis = Axis{0.0, 11.0, {}, {}};
    chart.render(buffer.area(), buffer);
    // Dots as Bresenham sets them from (0, 11) to (1, 0), (2, 11) and (3, 0), top row first.
    const char32_t expected[3] = {U'\u28b8', U'\u285c', U'\u2847'};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(buffer.cell(1, row).ch, expected[row]);
        EXPECT_EQ(buffer.cell(2, row).ch, expected[row]);
    }
}

TEST(Chart, NonFinitePointsBreakTheLineAndOutOfRangePointsAreClipped) {
    Buffer buffer(Rect{0, 0, 6, 3});
    Chart chart;
    chart.points = {{0.0, 0.5}, {1.0, std::nan("")}, {2.0, 0.5}, {3.0, 50.0}};
    chart.x_axis = Axis{0.0, 3.0, {}, {}};
    chart.y_axis = Axis{0.0, 1.0, {}, {}};
    chart.render(buffer.area(), buffer);  // plot 5 x 2 cells = 10 x 8 dots, no labels
    EXPECT_EQ(buffer.row_text(2), "└─────");
    // Nothing for x 0..2 (both segments touch the NaN). From (2, 0.5) to (3, 50) the line
    // leaves the top almost vertically: x dot 6 (plot column 3) only, so column 4 stays empty.
    for (int x = 1; x <= 3; ++x) {
        EXPECT_EQ(buffer.cell(x, 0).ch, U' ') << x;
        EXPECT_EQ(buffer.cell(x, 1).ch, U' ') << x;
    }
    EXPECT_NE(buffer.cell(4, 0).ch, U' ');
    EXPECT_NE(buffer.cell(4, 1).ch, U' ');
    EXPECT_EQ(buffer.cell(5, 0).ch, U' ');

    chart.y_axis = Axis{0.0, std::numeric_limits<double>::infinity(), {}, {}};
    chart.render(buffer.area(), buffer);  // no UB, no crash
}

TEST(Chart, BrailleCharMapsRowsAndColumnsToUnicodeDots) {
    EXPECT_EQ(braille_char(0), U'\u2800');
    EXPECT_EQ(braille_char(1u << 0), U'\u2801');  // row 0 left: dot 1
    EXPECT_EQ(braille_char(1u << 1), U'\u2808');  // row 0 right: dot 4
    EXPECT_EQ(braille_char(1u << 6), U'\u2840');  // row 3 left: dot 7
    EXPECT_EQ(braille_char(1u << 7), U'\u2880');  // row 3 right: dot 8
    EXPECT_EQ(braille_char(0xFF), U'\u28FF');
}

TEST(Unicode, WidthsDoNotDependOnTheProcessLocale) {
    EXPECT_EQ(text_width("abc"), 3);
    EXPECT_EQ(text_width("漢字"), 4);
    EXPECT_EQ(text_width("─│┼█▲▼⚠"), 7);
    EXPECT_EQ(text_width("\x01"), 1);  // drawn as U+FFFD
}

}  // namespace
}  // namespace tessary::widgets
