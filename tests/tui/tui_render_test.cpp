/*
 * Tests the drawing code by rendering into an in-memory widgets::Buffer and reading back row text
 * and cell styles. Screen holds a SharedState plus the last_count and PressureSnapshot that
 * draw_frame reads and updates between frames; its helpers insert book levels and trades before
 * each draw. The text formatters, the book block, the side panel with its tape and chart, the
 * layout at several sizes and the popups are each checked against exact rows, columns and colours.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "tui/frame.hpp"
#include "tui/main_view.hpp"
#include "tui/popups.hpp"
#include "tui/side_panel.hpp"
#include "tui/state.hpp"
#include "tui/text.hpp"
#include "widgets/buffer.hpp"

namespace tessary {
namespace {

using widgets::Buffer;
using widgets::Color;
using widgets::Rect;
using widgets::Style;

// On an all-blank string find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string
// is erased.
std::string rstrip(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Rows of the buffer between columns x0 and x1, trailing blanks removed.
std::vector<std::string> rows(const Buffer& buffer, int x0, int x1, int y0, int y1) {
    std::vector<std::string> out;
    for (int y = y0; y < y1; ++y) out.push_back(rstrip(buffer.row_text(y, x0, x1)));
    return out;
}

// The column of the first cell of `needle` in row y (counting cells, not bytes).
int find_column(const Buffer& buffer, int y, const std::string& needle) {
    for (int x = buffer.area().x; x < buffer.area().right(); ++x) {
        // rfind from position 0 can only match at the start of the slice, so this is a prefix test
        // at column x.
        if (buffer.row_text(y, x, buffer.area().right()).rfind(needle, 0) == 0) return x;
    }
    return -1;
}

// Each box-drawing dash is one cell but several UTF-8 bytes, so it is appended n times instead of
// using std::string(n, c).
std::string dashes(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "─";
    return out;
}

// A popup row: the text inside the side borders of a popup `width` columns wide (ASCII text).
std::string boxed(const std::string& text, int width) {
    // Padding counts bytes, so only ASCII text lines up. The width minus the two borders gives the
    // inner space: boxed("", 36) is a border, 34 blanks and a border.
    return "│" + text + std::string(width - 2 - text.size(), ' ') + "│";
}

// Keeps draw_frame's state between frames. last_count is the book update count at the last
// statistics sample, and snapshot is the pressure line shown, so a test can draw twice and see
// whether a new sample was taken.
struct Screen {
    SharedState state;
    std::uint64_t last_count = 0;
    PressureSnapshot snapshot;

    // Connected defaults to true so the status line shows book figures rather than DISCONNECTED.
    explicit Screen(bool connected = true, bool luld = false, bool chart = false) {
        SharedStateOptions options;
        options.symbol = "ABAT";
        options.host = "127.0.0.1";
        options.port = 7497;
        options.luld_enabled = luld;
        options.chart_enabled = chart;
        state = make_shared_state(options, std::make_shared<std::atomic<bool>>(connected));
    }

    // Each call inserts one level, and the status line's Updates figure counts these calls: two
    // rows give Updates: 2.
    void row(BookSide side, int position, double price, std::int64_t size,
             std::string exchange = "NSDQ") {
        state.order_book->lock()->apply_update(
            DepthUpdate{std::move(exchange), price, size, position, side, DepthOperation::Insert});
    }
    // A trade goes both to the tape and to the price history that the chart plots.
    void trade(double price, std::int64_t size = 100, std::string exchange = "ARCA") {
        state.trades->lock()->push_back(TradePrint{"09:30:01", std::move(exchange), price, size});
        state.price_history->lock()->push_back(price);
    }

    // Draws into a fresh buffer of the given size. last_count and snapshot are passed as members,
    // so the updates draw_frame makes to them carry over to the next draw.
    Buffer draw(int width, int height, const UiMode& mode = UiMode::Normal{}) {
        Buffer buffer(Rect{0, 0, width, height});
        draw_frame(buffer, state, last_count, snapshot, mode);
        return buffer;
    }
};

// The book block's inner text rows at 120 x 40 (block columns 0..77).
std::vector<std::string> book_rows(const Buffer& buffer) {
    // Columns 1 to 77 and rows 1 to height-1 leave out the book block's borders.
    return rows(buffer, 1, 77, 1, buffer.area().height - 1);
}

// Prices of 1 or more get two decimals and smaller ones, negatives included, get four. Signed
// texts always carry a sign, and -0.0 prints as +0.00. Volumes of 1000 and up use K with no
// decimal and M with one, so 12345 gives 12K and 1234567 gives 1.2M.
TEST(Text, PriceSignedAndVolumeTexts) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::vector<Case> cases = {
        {price_text(0.5), "0.5000"},
        {price_text(12.5), "12.50"},
        {price_text(1.0), "1.00"},
        {price_text(0.0), "0.0000"},
        {price_text(-1.5), "-1.5000"},
        {price_text(0.125), "0.1250"},
        {price_text(2.125), "2.12"},
        {price_text(2.375), "2.38"},  // exact ties to even
        {price_text(1234567.891), "1234567.89"},
        {signed_text(0.0, 2), "+0.00"},
        {signed_text(-0.0, 2), "+0.00"},
        {signed_text(1.26, 1), "+1.3"},
        {signed_text(-0.3, 1), "-0.3"},
        {volume_text(1234567), "1.2M"},
        {volume_text(12345), "12K"},
        {volume_text(999), "999"},
        {volume_text(0), "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The first inner row of the book is the status line. A disconnected feed shows DISCONNECTED even
// when it has data, and a connected empty book shows that it is waiting. The spread uses the price
// formatting, so 0.05 shows four decimals and 1.50 shows two, and a crossed book gives a negative
// spread.
TEST(BookView, StatusLineVariants) {
    struct Case {
        const char* name;
        bool connected;
        std::vector<std::pair<BookSide, double>> rows;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"disconnected with data", false, {{BookSide::Bid, 10.0}}, " ABAT L2 | DISCONNECTED"},
        {"connected, empty", true, {}, " ABAT L2 | Waiting for data..."},
        {"bids only",
         true,
         {{BookSide::Bid, 10.0}},
         " ABAT L2 | Depth: 15 | Spread: -- | Updates: 1"},
        {"spread below 1",
         true,
         {{BookSide::Bid, 10.0}, {BookSide::Ask, 10.05}},
         " ABAT L2 | Depth: 15 | Spread: $0.0500 | Updates: 2"},
        {"spread above 1",
         true,
         {{BookSide::Bid, 10.0}, {BookSide::Ask, 11.5}},
         " ABAT L2 | Depth: 15 | Spread: $1.50 | Updates: 2"},
        {"crossed",
         true,
         {{BookSide::Bid, 10.0}, {BookSide::Ask, 9.9}},
         " ABAT L2 | Depth: 15 | Spread: $-0.1000 | Updates: 2"},
    };
    for (const Case& c : cases) {
        Screen screen(c.connected);
        int position = 0;
        for (auto [side, price] : c.rows) screen.row(side, position++, price, 100);
        Buffer buffer = screen.draw(120, 40);
        EXPECT_EQ(book_rows(buffer)[0], c.status) << c.name;
        EXPECT_EQ(buffer.cell(1, 1).style, Style::of(Color::White).with_bold()) << c.name;
        // The corner and title take 15 cells; with 62 dashes and the closing corner they fill the
        // book block's 78 columns.
        EXPECT_EQ(
            rstrip(buffer.row_text(0, 0, 78)), "┌ ABAT L2 Book " +
                                                   [] {
                                                       std::string border;
                                                       for (int i = 0; i < 62; ++i) border += "─";
                                                       return border + "┐";
                                                   }())
            << c.name;
    }
}

// Checks every line of the block in order: status, depth status, contract, pressure, volume,
// bands, a blank line, the column header, the levels, another blank and the key footer.
TEST(BookView, WholeBlockOfATypicalBook) {
    Screen screen(true, /*luld=*/true);
    screen.row(BookSide::Bid, 0, 10.00, 500, "NSDQ");
    screen.row(BookSide::Bid, 1, 9.99, 1, "ARCA");
    screen.row(BookSide::Ask, 0, 10.01, 250, "EDGX");
    screen.state.volume->set(1234567);
    screen.state.vwap->set(0.5);
    screen.state.depth_status->set("limited");
    screen.state.contract->set(ContractSummary{"Acme Battery Corp", "Energy", "Batteries"});
    Buffer buffer = screen.draw(120, 40);
    std::vector<std::string> book = book_rows(buffer);
    // Only the first 13 rows are compared. The pressure values come from the first sample of this
    // book, so that row is compared on its label only.
    book.resize(13);
    const std::vector<std::string> want = {
        " ABAT L2 | Depth: 15 | Spread: $0.0100 | Updates: 3",
        " ⚠ Depth: limited",
        " Acme Battery Corp | Energy / Batteries",
        " Pressure: " + rstrip(book[3].substr(11)),
        " Vol: 1.2M  VWAP: 0.5000",
        " LULD: connecting...",
        "",
        "     Size  Bar          Price │ Price          Bar  Size",
        " ─────────────────────────────┼──────────────────────────────",
        "      500 ██████████    10.00 │ 10.01    █████      250",
        "        1 █              9.99 │",
        "",
        " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit",
    };
    EXPECT_EQ(book, want);

    // Colours: bid size and bar green, prices white, ask bar and size red, separators gray.
    int y = 10;
    EXPECT_EQ(buffer.cell(7, y).style, Style::of(Color::Green));   // "500"
    EXPECT_EQ(buffer.cell(11, y).style, Style::of(Color::Green));  // bar
    EXPECT_EQ(buffer.cell(26, y).style, Style::of(Color::White));  // "10.00"
    EXPECT_EQ(buffer.cell(31, y).style, Style::of(Color::Gray));   // "│"
    EXPECT_EQ(buffer.cell(33, y).style, Style::of(Color::White));  // "10.01"
    EXPECT_EQ(buffer.cell(42, y).style, Style::of(Color::Red));    // bar
    EXPECT_EQ(buffer.cell(53, y).style, Style::of(Color::Red));    // "250"
    EXPECT_EQ(buffer.cell(2, 2).style, Style::of(Color::Yellow));  // depth status
    EXPECT_EQ(buffer.cell(3, 3).style, Style::of(Color::Yellow));  // long name
    EXPECT_EQ(buffer.cell(find_column(buffer, 3, "| Energy"), 3).style, Style::of(Color::Gray));
    EXPECT_EQ(buffer.cell(7, 5).style, Style::of(Color::Cyan));   // volume
    EXPECT_EQ(buffer.cell(2, 6).style, Style::of(Color::Gray));   // LULD waiting
    EXPECT_EQ(buffer.cell(3, 13).style, Style::of(Color::Gray));  // footer
}

// Bars are ten cells long at the largest size on either side, and they round up. With 500 as the
// largest, 250 gives 5 cells, 1 gives 0.02 rounded up to 1, and 251 gives 6.
TEST(BookView, BarsScaleToTheLargestLevelOnEitherSide) {
    Screen screen;
    screen.row(BookSide::Bid, 0, 10.00, 500);
    screen.row(BookSide::Bid, 1, 9.99, 1);
    screen.row(BookSide::Bid, 2, 9.98, 251);
    screen.row(BookSide::Ask, 0, 10.01, 250);
    std::vector<std::string> book = book_rows(screen.draw(120, 40));
    EXPECT_EQ(book[5], "      500 ██████████    10.00 │ 10.01    █████      250");
    EXPECT_EQ(book[6], "        1 █              9.99 │");
    EXPECT_EQ(book[7], "      251 ██████         9.98 │");  // ceil(5.02) = 6

    Screen single;  // one level of size 1: scale 1, full bar
    single.row(BookSide::Ask, 0, 0.5, 1, "");
    EXPECT_EQ(book_rows(single.draw(120, 40))[5],
              "                              │ 0.5000   ██████████ 1");
}

// After the three bids run out, the bid half of each row is blank up to the separator. At depth 6
// the asks still fill six rows. A price or size wider than its column pushes the rest of the row
// right instead of being cut.
TEST(BookView, MissingSideIsTwentyNineBlanksAndWideTextsPushTheLine) {
    Screen screen;
    for (int i = 0; i < 3; ++i) screen.row(BookSide::Bid, i, 10.0 - i * 0.01, 100);
    for (int i = 0; i < 5; ++i) screen.row(BookSide::Ask, i, 10.01 + i * 0.01, 100);
    screen.row(BookSide::Ask, 9, 123456.0, 1234567890);
    screen.state.display_depth->store(6);
    std::vector<std::string> book = book_rows(screen.draw(120, 40));
    // Scaled to the 1234567890 level, 100 still gets one block.
    EXPECT_EQ(book[8], "                              │ 10.04    █          100");
    EXPECT_EQ(book[9], "                              │ 10.05    █          100");
    EXPECT_EQ(book[10], "                              │ 123456.00 ██████████ 1234567890");
    EXPECT_EQ(book[0], " ABAT L2 | Depth: 6 | Spread: $0.0100 | Updates: 9");
}

// Levels on one side with the same price are merged into one row with their total. A detail row
// follows for each source, largest first, and an empty source name shows as L1 padded to four
// cells. A level with one source gets no detail rows. With 600 as the largest, 100 at 10.02 gives
// 1.67 cells, rounded up to 2.
TEST(BookView, DetailLinesListTheSourcesOfMultiSourceLevels) {
    Screen screen;
    screen.row(BookSide::Bid, 0, 10.00, 200, "ARCA");
    screen.row(BookSide::Bid, 1, 10.00, 300, "NSDQ");
    screen.row(BookSide::Bid, 2, 10.00, 100, "");
    screen.row(BookSide::Ask, 0, 10.01, 50, "EDGX");
    screen.row(BookSide::Bid, 3, 9.99, 10, "IEX");
    screen.row(BookSide::Ask, 1, 10.02, 70, "BATS");
    screen.row(BookSide::Ask, 2, 10.02, 30, "MEMX");
    Buffer buffer = screen.draw(120, 40);
    std::vector<std::string> book = book_rows(buffer);
    const std::vector<std::string> want = {
        "      600 ██████████    10.00 │ 10.01    █          50",
        "      300 [NSDQ]              │",
        "      200 [ARCA]              │",
        "      100 [L1  ]              │",
        "       10 █              9.99 │ 10.02    ██         100",
        "                              │               [BATS] 70",
        "                              │               [MEMX] 30",
        "",
    };
    EXPECT_EQ(std::vector<std::string>(book.begin() + 5, book.begin() + 13), want);
    // Detail rows are gray on both the bid and the ask side.
    EXPECT_EQ(buffer.cell(8, 7).style, Style::of(Color::Gray));
    EXPECT_EQ(buffer.cell(48, 11).style, Style::of(Color::Gray));
}

// Each case sets a snapshot and checks the pressure text and the colour of cells found by text
// plus an offset. A ratio above 1 is green, below 1 red and exactly 1 white. Z is coloured only
// past 0.5 either way, so +0.51 is green and +0.50 white. Cumulative values are green, red or, at
// zero, white. Up ticks are green, the slash gray and down ticks red. A default snapshot shows Z
// as --.
TEST(BookView, PressureLineTextsAndColours) {
    struct Case {
        PressureSnapshot snapshot;
        std::string text;
        // Cells found by a text and an offset into it, with their colour.
        std::vector<std::tuple<std::string, int, Color>> colours;
    };
    const Color g = Color::Green, r = Color::Red, w = Color::White;
    const std::vector<Case> cases = {
        {PressureSnapshot{},
         " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
         {{"1.00", 0, w}, {"--", 0, w}, {"+0.0/", 0, w}}},
        {PressureSnapshot{0.0, 1.5, 1.26, -0.3, 0.0, 7, 3},
         " Pressure: 1.50  Z: +0.00  Cum100/20/5: +1.3/-0.3/+0.0  Ticks: 7/3",
         {{"1.50", 0, g},
          {"+0.00", 0, w},
          {"+1.3", 0, g},
          {"-0.3", 0, r},
          {"+0.0  ", 0, w},
          {"7/3", 0, g},
          {"7/3", 1, Color::Gray},
          {"7/3", 2, r}}},
        {PressureSnapshot{-0.51, 0.8, -2.0, 0.04, -0.3, 0, 12},
         " Pressure: 0.80  Z: -0.51  Cum100/20/5: -2.0/+0.0/-0.3  Ticks: 0/12",
         {{"0.80", 0, r}, {"-0.51", 0, r}, {"-2.0", 0, r}, {"+0.0/", 0, g}, {"-0.3  ", 0, r}}},
        {PressureSnapshot{0.51, 1.0, 0.0, 0.0, 0.0, 0, 0},
         " Pressure: 1.00  Z: +0.51  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
         {{"1.00", 0, w}, {"+0.51", 0, g}}},
        {PressureSnapshot{0.5, 1.0, 0.0, 0.0, 0.0, 0, 0},
         " Pressure: 1.00  Z: +0.50  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
         {{"+0.50", 0, w}}},
    };
    for (const Case& c : cases) {
        Screen screen;
        screen.row(BookSide::Bid, 0, 10.0, 100);
        screen.last_count = 1;  // no new sample: the given snapshot is shown
        screen.snapshot = c.snapshot;
        Buffer buffer = screen.draw(120, 40);
        EXPECT_EQ(book_rows(buffer)[1], c.text);
        EXPECT_EQ(buffer.cell(2, 2).style, Style::of(Color::Gray));
        for (const auto& [needle, offset, colour] : c.colours) {
            int x = find_column(buffer, 2, needle);
            ASSERT_GE(x, 0) << needle;
            EXPECT_EQ(buffer.cell(x + offset, 2).style, Style::of(colour))
                << c.text << " at " << needle << "+" << offset;
        }
    }
}

// The bands row is empty when bands are disabled. When enabled it shows the values only with a
// connection and a lower band other than 0; otherwise it shows connecting...
TEST(BookView, BandsLineOnlyWithBothBandsAndTheConnection) {
    struct Case {
        bool enabled;
        double upper;
        double lower;
        bool connected;
        std::string line;  // book row 1 (the book is empty, so no pressure line)
    };
    const std::vector<Case> cases = {
        {true, 10.5, 0.95, true, " LULD: ▲10.50 / ▼0.9500"},
        {true, 10.5, 0.0, true, " LULD: connecting..."},
        {true, 10.5, 9.5, false, " LULD: connecting..."},
        {false, 10.5, 9.5, true, ""},
    };
    for (const Case& c : cases) {
        Screen screen(true, c.enabled);
        screen.state.luld_upper->set(c.upper);
        screen.state.luld_lower->set(c.lower);
        screen.state.luld_connected->store(c.connected);
        Buffer buffer = screen.draw(120, 40);
        EXPECT_EQ(book_rows(buffer)[1], c.line);
        // The band values are magenta and the separator between them gray.
        if (c.line.find("▲") != std::string::npos) {
            EXPECT_EQ(buffer.cell(8, 2).style, Style::of(Color::Magenta));
            EXPECT_EQ(buffer.cell(15, 2).style, Style::of(Color::Gray));
        }
    }
}

// draw_frame samples the pressure statistics only when the book's update count differs from
// last_count. It then stores the new count and snapshot; an unchanged count reuses the old
// snapshot.
TEST(Frame, StatisticsAreSampledOncePerChangedBook) {
    Screen screen;
    screen.row(BookSide::Bid, 0, 10.0, 100);
    screen.row(BookSide::Ask, 0, 10.1, 300);
    screen.draw(120, 40);
    EXPECT_EQ(screen.last_count, 2u);
    EXPECT_EQ(screen.state.pressure->lock()->last_bid(), 10.0);

    // Unchanged book: the statistics are not touched and the old snapshot is shown again.
    screen.snapshot.ratio = 42.0;
    screen.state.pressure->lock()->update({}, {}, 77.0);  // marks what a new sample would change
    Buffer buffer = screen.draw(120, 40);
    // The 77 is still there, so the second draw took no sample.
    EXPECT_EQ(screen.state.pressure->lock()->last_bid(), 77.0);
    EXPECT_EQ(book_rows(buffer)[1].substr(0, 16), " Pressure: 42.00");

    // Changed book: one new sample replaces the snapshot.
    screen.row(BookSide::Bid, 1, 10.05, 100);
    buffer = screen.draw(120, 40);
    EXPECT_EQ(screen.last_count, 3u);
    EXPECT_EQ(screen.state.pressure->lock()->last_bid(), 10.05);
    EXPECT_NE(book_rows(buffer)[1].substr(0, 16), " Pressure: 42.00");
}

// Depth 2 leaves book rows 5 and 6 for levels, then row 7 blank and the footer on row 8.
TEST(Frame, DisplayDepthCutsBothSides) {
    Screen screen;
    for (int i = 0; i < 5; ++i) {
        screen.row(BookSide::Bid, i, 10.0 - i * 0.01, 100);
        screen.row(BookSide::Ask, i, 10.01 + i * 0.01, 100);
    }
    screen.state.display_depth->store(2);
    std::vector<std::string> book = book_rows(screen.draw(120, 40));
    EXPECT_EQ(book[7], "");  // after two rows, the empty line and the footer
    EXPECT_EQ(book[8].substr(0, 10), " +/- depth");
}

TEST(SidePanel, TapeIsNewestFirstColouredByTick) {
    Screen screen;
    for (double price : {10.00, 10.01, 10.01, 10.00, 10.000001}) screen.trade(price);
    // The first tape rows are the header and a rule, then the five trades, then a blank row.
    Buffer buffer = screen.draw(120, 40);  // tape: columns 78..119, the whole height
    std::vector<std::string> tape = rows(buffer, 79, 119, 1, 9);
    EXPECT_EQ(tape[0], " Time     Price     Size    Exch");
    EXPECT_EQ(tape[2], " 09:30:01    10.00     100  ARCA");
    EXPECT_EQ(tape.size(), 8u);
    EXPECT_EQ(tape[7], "");
    // Newest first: 10.000001 (move under 1e-5: white), 10.00 red, 10.01 white, 10.01 green,
    // 10.00 white (the oldest).
    const Color want[] = {Color::White, Color::Red, Color::White, Color::Green, Color::White};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(buffer.cell(80, 3 + i).style, Style::of(want[i])) << i;
        EXPECT_EQ(buffer.cell(95, 3 + i).style, Style::of(want[i])) << i;
        EXPECT_EQ(buffer.cell(106, 3 + i).style, Style::of(Color::Gray)) << i;  // exchange
    }
    // The title breaks the tape's top border at its left edge, column 78.
    EXPECT_EQ(buffer.row_text(0, 78, 85), "┌ T&S ─");
}

// The tape shows the height minus five trades: 12 shows 7, 6 shows 1, and 5 or less shows none.
// Trade rows are counted by their left border and the time text.
TEST(SidePanel, TapeRowLimit) {
    struct Case {
        int height;
        int trades_shown;
    };
    for (Case c : {Case{12, 7}, Case{4, 0}, Case{5, 0}, Case{6, 1}}) {
        std::deque<TradePrint> trades;
        for (int i = 0; i < 20; ++i) trades.push_back(TradePrint{"t", "X", 10.0 + i, i});
        Buffer buffer(Rect{0, 0, 40, c.height});
        render_time_and_sales(buffer, buffer.area(), trades);
        int shown = 0;
        for (int y = 0; y < c.height; ++y)
            shown += buffer.row_text(y).rfind("│ t ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(shown, c.trades_shown) << c.height;
    }
    // With no trades, the header rule is still drawn and the row below it stays blank.
    std::deque<TradePrint> empty;
    Buffer buffer(Rect{0, 0, 40, 12});
    render_time_and_sales(buffer, buffer.area(), empty);
    EXPECT_EQ(rstrip(buffer.row_text(3, 1, 39)), "");
    EXPECT_EQ(rstrip(buffer.row_text(2, 1, 39)), " ─────────────────────────────────");
}

// Control characters in exchange names are drawn as U+FFFD, so escape sequences reach the buffer
// as plain text. The full-screen loop checks that no cell holds a C0, DEL or C1 control.
TEST(SidePanel, ControlCharactersFromPeersAreDrawnInert) {
    Screen screen;
    screen.row(BookSide::Bid, 0, 10.0, 100, "N\x1b]0;x\x07");
    screen.row(BookSide::Bid, 1, 10.0, 50, "A");
    screen.trade(10.0, 5, "E\x1b[2J");
    Buffer buffer = screen.draw(120, 40);
    EXPECT_EQ(book_rows(buffer)[6], "      100 [N\uFFFD]0;x\uFFFD]              │");
    EXPECT_EQ(rstrip(buffer.row_text(3, 79, 119)), " 09:30:01    10.00       5  E\uFFFD[2J");
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 120; ++x) {
            char32_t ch = buffer.cell(x, y).ch;
            // Code point 0 is allowed; every other code point must lie outside C0, DEL and C1.
            EXPECT_FALSE(ch != 0 && (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0)));
        }
    }
}

// x_max is the last index, at least 1: one price gives 1, three give 2 and four give 3. The y
// range is widened on each side by 5% of high minus low, so 1.0 gives 0.05, or by 0.01 when all
// prices are equal. NaN is skipped when finding low and high.
TEST(SidePanel, ChartBoundsAndLabels) {
    struct Case {
        std::deque<double> prices;
        ChartBounds bounds;
    };
    const std::vector<Case> cases = {
        {{10.0}, {1.0, 9.99, 10.01, 10.0, 10.0}},
        {{9.5, 10.5, 10.0}, {2.0, 9.45, 10.55, 9.5, 10.5}},
        {{5.0, std::nan(""), 5.0, 5.0}, {3.0, 4.99, 5.01, 5.0, 5.0}},
    };
    for (const Case& c : cases) {
        ChartBounds got = price_chart_bounds(c.prices);
        EXPECT_DOUBLE_EQ(got.x_max, c.bounds.x_max);
        EXPECT_NEAR(got.y_min, c.bounds.y_min, 1e-12);
        EXPECT_NEAR(got.y_max, c.bounds.y_max, 1e-12);
        EXPECT_EQ(got.low, c.bounds.low);
        EXPECT_EQ(got.high, c.bounds.high);
    }
    // chart_points pairs each price with its index.
    EXPECT_EQ(chart_points({3.0, 4.0}), (std::vector<std::pair<double, double>>{{0, 3}, {1, 4}}));

    // Chart on at 120 x 40: the chart in the upper half (rows 0..19), the tape below.
    Screen screen(true, false, true);
    for (double price : {0.5, 0.75, 0.6}) screen.trade(price);
    Buffer buffer = screen.draw(120, 40);
    EXPECT_EQ(buffer.row_text(0, 78, 88), "┌ Price ──");
    EXPECT_EQ(buffer.row_text(20, 78, 86), "┌ T&S ──");
    EXPECT_EQ(buffer.row_text(17, 79, 86), "0.5000│");  // lowest label at the plot's bottom
    EXPECT_EQ(buffer.row_text(1, 79, 86), "0.7500│");   // highest at its top
    EXPECT_EQ(buffer.cell(79, 17).style, Style::of(Color::Gray));
    // The six-cell label fills columns 79 to 84 and its axis line sits at 85, where the x axis
    // starts with its corner.
    EXPECT_EQ(buffer.row_text(18, 85, 88), "└──");
    int dots = 0;
    for (int y = 1; y < 18; ++y) {
        for (int x = 86; x < 119; ++x) {
            const auto& cell = buffer.cell(x, y);
            // Plot cells are Braille patterns from U+2801 through U+28FF and must be cyan; more
            // than 20 of them shows that the prices were plotted.
            if (cell.ch >= U'\u2801' && cell.ch <= U'\u28FF') {
                ++dots;
                EXPECT_EQ(cell.style, Style::of(Color::Cyan));
            }
        }
    }
    EXPECT_GT(dots, 20);
}

// An empty history shows a gray waiting line in the chart. Turning the chart off gives the tape
// the panel's full height, with its top border on row 0 and its bottom border on row 39.
TEST(SidePanel, EmptyChartWaitsAndChartOffGivesTheTapeTheFullHeight) {
    Screen screen(true, false, true);
    Buffer buffer = screen.draw(120, 40);
    EXPECT_EQ(rstrip(buffer.row_text(1, 79, 119)), " Waiting for trades...");
    EXPECT_EQ(buffer.cell(80, 1).style, Style::of(Color::Gray));
    screen.state.chart_enabled->store(false);
    buffer = screen.draw(120, 40);
    EXPECT_EQ(buffer.row_text(0, 78, 84), "┌ T&S ");
    EXPECT_EQ(buffer.row_text(39, 78, 79), "└");
}

// At 80 x 24 the book takes columns 0 to 51 and the panel 52 to 79, and the status line still
// fits. Tiny and zero sizes, even with the settings popup open, must draw and keep the buffer's
// size.
TEST(Layout, EightyByTwentyFourAndTinyScreens) {
    Screen screen;
    screen.row(BookSide::Bid, 0, 10.0, 100);
    Buffer buffer = screen.draw(80, 24);
    EXPECT_EQ(buffer.row_text(0, 51, 53), "┐┌");  // book 0..51, panel 52..79
    EXPECT_EQ(rstrip(buffer.row_text(1, 1, 51)), " ABAT L2 | Depth: 15 | Spread: -- | Updates: 1");
    EXPECT_EQ(buffer.row_text(23, 0, 1), "└");
    for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {3, 1}, {10, 3}, {0, 0}}) {
        Buffer tiny = screen.draw(w, h, UiMode::Settings{"h", "1", "k", SettingsField::Host});
        EXPECT_EQ(tiny.area().width, w);
    }
}

// popup_rect centres the box, rounding down, and clips it to the area. On 80 x 24, 80-36=44 gives
// x 22 and 24-17=7 gives y 3. A 30-wide area gives width 30 at x 0, and a 10-high area gives
// height 10 at y 0. At 81 x 25, y moves to 4 and x stays 22.
TEST(Popups, RectanglesOnEightyByTwentyFourAndSmallScreens) {
    struct Case {
        Rect area;
        int width;
        int height;
        Rect want;
    };
    const std::vector<Case> cases = {
        {{0, 0, 80, 24}, 36, 17, {22, 3, 36, 17}}, {{0, 0, 80, 24}, 52, 11, {14, 6, 52, 11}},
        {{0, 0, 80, 24}, 34, 3, {23, 10, 34, 3}},  {{0, 0, 30, 24}, 36, 17, {0, 3, 30, 17}},
        {{0, 0, 80, 10}, 36, 17, {22, 0, 36, 10}}, {{0, 0, 81, 25}, 36, 17, {22, 4, 36, 17}},
    };
    for (const Case& c : cases) EXPECT_EQ(popup_rect(c.area, c.width, c.height), c.want);
}

// The help box is 36 x 17 at 22,3 on 80 x 24. Its border is cyan with a bold title, keys are cyan,
// descriptions white and the closing hint gray. Cells inside are cleared to the default style, and
// the main screen stays around the box.
TEST(Popups, HelpDrawsOverTheMainScreen) {
    Screen screen;
    Buffer buffer = screen.draw(80, 24, UiMode::Help{});
    std::vector<std::string> help = rows(buffer, 22, 58, 3, 20);
    EXPECT_EQ(help[0], "┌ Keybindings " + dashes(21) + "┐");
    EXPECT_EQ(help[1], boxed("", 36));
    EXPECT_EQ(help[2], boxed("  /  s    Change symbol", 36));
    EXPECT_EQ(help[3], boxed("  +  =    Increase depth", 36));
    EXPECT_EQ(help[5], boxed("  l       Toggle LULD bands", 36));
    EXPECT_EQ(help[9], boxed("  q       Quit", 36));
    EXPECT_EQ(help[11], boxed("    Press any key to close", 36));
    EXPECT_EQ(help[16], "└" + dashes(34) + "┘");
    EXPECT_EQ(buffer.cell(22, 3).style, Style::of(Color::Cyan));
    EXPECT_EQ(buffer.cell(24, 3).style, Style::of(Color::Cyan).with_bold());
    EXPECT_EQ(buffer.cell(25, 5).style, Style::of(Color::Cyan));   // "/"
    EXPECT_EQ(buffer.cell(32, 5).style, Style::of(Color::White));  // "Change"
    EXPECT_EQ(buffer.cell(27, 14).style, Style::of(Color::Gray));
    EXPECT_EQ(buffer.cell(50, 8).style, Style{});  // cleared: no colour
    EXPECT_EQ(buffer.row_text(1, 0, 2), "│ ");     // main screen around it stays

    // On 30 x 10 the box is clipped to the whole screen. Lines past the eighth are dropped, and
    // the bottom border still closes the box.
    Buffer small = screen.draw(30, 10, UiMode::Help{});
    std::vector<std::string> cut = rows(small, 0, 30, 0, 10);
    EXPECT_EQ(cut[0], "┌ Keybindings " + dashes(15) + "┐");
    EXPECT_EQ(cut[8], boxed("  ?  h    This help", 30));  // the eighth line is the last shown
    EXPECT_EQ(cut[9], "└" + dashes(28) + "┘");
}

// The settings dialog is 52 x 11 at 14,6. The focused field is yellow with a _ after it, and the
// others are white. The key shows one * per character, and no row may contain its plain text.
TEST(Popups, SettingsDialogMasksTheKeyAndMarksTheFocus) {
    Screen screen;
    const std::string long_host(40, 'h');
    UiMode::Settings settings{"127.0.0.1", "7497", std::string(20, 'k'), SettingsField::Host};
    Buffer buffer = screen.draw(80, 24, settings);
    std::vector<std::string> dialog = rows(buffer, 14, 66, 6, 17);
    EXPECT_EQ(dialog[0], "┌ Settings ────────────────────────────────────────┐");
    EXPECT_EQ(dialog[2], "│  IBKR Host  127.0.0.1_                           │");
    EXPECT_EQ(dialog[4], "│  IBKR Port  7497                                 │");
    EXPECT_EQ(dialog[6], "│  API Key    ********************                 │");
    EXPECT_EQ(dialog[8], "│  Tab: next field   Enter: save   Esc: cancel     │");
    EXPECT_EQ(buffer.cell(14, 6).style, Style::of(Color::Yellow));
    EXPECT_EQ(buffer.cell(16, 6).style, Style::of(Color::Yellow).with_bold());
    EXPECT_EQ(buffer.cell(17, 8).style, Style::of(Color::Gray));
    EXPECT_EQ(buffer.cell(28, 8).style, Style::of(Color::Yellow));  // focused host
    EXPECT_EQ(buffer.cell(28, 10).style, Style::of(Color::White));  // port
    EXPECT_EQ(buffer.cell(17, 14).style, Style::of(Color::DarkGray));

    settings.focus = SettingsField::Port;
    settings.host = long_host;
    settings.api_key = "";
    buffer = screen.draw(80, 24, settings);
    dialog = rows(buffer, 14, 66, 6, 17);
    // Only 37 of the 40 characters fit: the label takes 13 of the 50 inner columns.
    EXPECT_EQ(dialog[2], "│  IBKR Host  " + std::string(37, 'h') + "│");
    EXPECT_EQ(dialog[4], "│  IBKR Port  7497_                                │");
    EXPECT_EQ(dialog[6], "│  API Key                                         │");
    EXPECT_EQ(buffer.cell(28, 8).style, Style::of(Color::White));
    EXPECT_EQ(buffer.cell(28, 10).style, Style::of(Color::Yellow));

    settings.focus = SettingsField::ApiKey;
    // A key of six characters in seven bytes gives six stars, so masking counts characters rather
    // than bytes.
    settings.api_key = "sécret";  // six characters, seven bytes
    buffer = screen.draw(80, 24, settings);
    EXPECT_EQ(rows(buffer, 14, 66, 12, 13)[0],
              "│  API Key    ******_                              │");
    for (int y = 0; y < 24; ++y) EXPECT_EQ(buffer.row_text(y).find("cret"), std::string::npos);
}

// The symbol dialog is 34 x 3 at 23,10 on 80 x 24, with the text in white followed by _ and a
// yellow border. On 12 x 2 the box keeps only its two border rows, so the text row and part of the
// title are lost.
TEST(Popups, SymbolDialogShowsTheTextAndTheCursorMark) {
    Screen screen;
    Buffer buffer = screen.draw(80, 24, UiMode::SymbolEntry{});
    std::vector<std::string> dialog = rows(buffer, 23, 57, 10, 13);
    EXPECT_EQ(dialog[0], "┌ Change Symbol ─────────────────┐");
    EXPECT_EQ(dialog[1], "│ Symbol: _                      │");
    EXPECT_EQ(dialog[2], "└────────────────────────────────┘");
    EXPECT_EQ(buffer.cell(25, 11).style, Style::of(Color::White));
    EXPECT_EQ(buffer.cell(23, 11).style, Style::of(Color::Yellow));
    buffer = screen.draw(80, 24, UiMode::SymbolEntry{"ABC"});
    EXPECT_EQ(rows(buffer, 23, 57, 11, 12)[0], "│ Symbol: ABC_                   │");
    Buffer tiny = screen.draw(12, 2, UiMode::SymbolEntry{"ABC"});
    EXPECT_EQ(rows(tiny, 0, 12, 0, 2), (std::vector<std::string>{"┌ Change Sy┐", "└──────────┘"}));
}

}  // namespace
}  // namespace tessary
