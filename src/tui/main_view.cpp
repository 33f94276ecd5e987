/*
 * Renders the main screen as a 65 to 35 split. The order-book block is on the left, and time and
 * sales is on the right, with the price chart above it when enabled. The book block is written
 * line by line through TextRows: status lines, column header, price ladder, then key help. Each
 * ladder row puts a bid level and an ask level side by side, with per-exchange rows under levels
 * that have two or more sources. Bar lengths are scaled against the largest size on either side.
 */
#include "tui/main_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "tui/rows.hpp"
#include "tui/side_panel.hpp"
#include "tui/text.hpp"
#include "widgets/block.hpp"
#include "widgets/layout.hpp"

namespace tessary {

using widgets::Color;
using widgets::Line;
using widgets::Span;
using widgets::Style;

namespace {

const Style kGray = Style::of(Color::Gray);
const Style kWhite = Style::of(Color::White);
const Style kGreen = Style::of(Color::Green);
const Style kRed = Style::of(Color::Red);
const Style kYellow = Style::of(Color::Yellow);
const Style kCyan = Style::of(Color::Cyan);
const Style kMagenta = Style::of(Color::Magenta);

// Width of a bid half: an 8-wide size, 11 columns of bar, and an 8-wide price, each with a leading
// space, give 9 + 11 + 9 columns. An empty half therefore keeps the separator in place.
constexpr std::string_view kBlankSide = "                             ";  // 29 blanks

void status_line(const MainView& view, TextRows& out) {
    const std::string& symbol = view.book.symbol;
    const Style style = kWhite.with_bold();
    out.line();
    // Disconnected wins even with data in the book, then an empty book. Otherwise the full line
    // shows, with the spread as -- when the book gives none.
    if (!view.connected) {
        out.part(style, " {} L2 | DISCONNECTED", symbol);
    } else if (view.book.bids.empty() && view.book.asks.empty()) {
        out.part(style, " {} L2 | Waiting for data...", symbol);
    } else {
        std::optional<double> spread = view.book.spread();
        Text spread_text;
        if (spread) {
            fmt::format_to(std::back_inserter(spread_text), "Spread: $");
            append_price(spread_text, *spread);
        } else {
            fmt::format_to(std::back_inserter(spread_text), "Spread: --");
        }
        out.part(style, " {} L2 | Depth: {} | {} | Updates: {}", symbol, view.display_depth,
                 view_of(spread_text), view.book.update_count);
    }
}

// Both bounds are strict, so with both at 1.0 a ratio of exactly 1.0 stays white.
Style above_below(double value, double above, double below) {
    if (value > above) return kGreen;
    if (value < below) return kRed;
    return kWhite;
}

void signed_part(TextRows& out, double value, int decimals, Style style) {
    // Adding 0.0 turns -0.0 into 0.0, so zero reads "+0.00" rather than "+-0.00".
    value += 0.0;
    // Only non-negative values get a sign added; negatives keep their own minus. Example: 3.14159
    // with 2 decimals reads +3.14.
    out.part(style, "{}{:.{}f}", value >= 0.0 ? "+" : "", value, decimals);
}

void pressure_line(const PressureSnapshot& p, TextRows& out) {
    out.line();
    out.part(" Pressure: ", kGray);
    out.part(above_below(p.ratio, 1.0, 1.0), "{:.2f}", p.ratio);
    out.part("  Z: ", kGray);
    if (p.z_score) {
        signed_part(out, *p.z_score, 2, above_below(*p.z_score, 0.5, -0.5));
    } else {
        out.part("--", kWhite);
    }
    out.part("  Cum100/20/5: ", kGray);
    signed_part(out, p.cum_100, 1, above_below(p.cum_100, 0.0, 0.0));
    out.part("/", kGray);
    signed_part(out, p.cum_20, 1, above_below(p.cum_20, 0.0, 0.0));
    out.part("/", kGray);
    signed_part(out, p.cum_5, 1, above_below(p.cum_5, 0.0, 0.0));
    out.part("  Ticks: ", kGray);
    out.part(kGreen, "{}", p.up_ticks);
    out.part("/", kGray);
    out.part(kRed, "{}", p.down_ticks);
}

void bands_line(const MainView& view, TextRows& out) {
    out.line();
    // Both bands must be positive and the feed connected; otherwise the line reads connecting,
    // even when connected.
    if (view.luld_upper > 0.0 && view.luld_lower > 0.0 && view.luld_connected) {
        Text upper;
        append_price(upper, view.luld_upper);
        Text lower;
        append_price(lower, view.luld_lower);
        out.part(" LULD: ", kGray);
        out.part(kMagenta, "▲{}", view_of(upper));
        out.part(" / ", kGray);
        out.part(kMagenta, "▼{}", view_of(lower));
    } else {
        out.part(" LULD: connecting...", kGray);
    }
}

// Ten columns: the filled cells, then blanks.
std::string_view bar_text(std::int64_t size, double divisor) {
    static constexpr std::string_view kBars[] = {
        "          ", "█         ", "██        ", "███       ", "████      ", "█████     ",
        "██████    ", "███████   ", "████████  ", "█████████ ", "██████████",
    };
    // Example: size 250 against 1000 gives 2.5, rounded up to 3 cells, so any positive size shows
    // at least one cell. Negative sizes and NaN show none.
    double cells = std::ceil(static_cast<double>(size) / divisor * 10.0);
    int filled = std::isnan(cells) ? 0 : static_cast<int>(std::clamp(cells, 0.0, 10.0));
    return kBars[filled];
}

std::string_view exchange_label(const std::string& exchange) {
    // The returned view points into exchange and must not outlive it.
    return exchange.empty() ? std::string_view("L1") : std::string_view(exchange);
}

void ladder_lines(const MainView& view, TextRows& out) {
    const auto& bids = view.bids;
    const auto& asks = view.asks;
    std::int64_t scale = 1;
    bool any = false;
    for (const auto* side : {&bids, &asks}) {
        for (const PriceLevel& level : *side) {
            // The first level seeds scale, so scale ends as the largest size over both sides; with
            // no levels it stays 1.
            scale = any ? std::max(scale, level.size) : level.size;
            any = true;
        }
    }
    // Below 2 the divisor is 1, which keeps it above zero. With a scale of 1, a size of 1 fills
    // all ten cells.
    double divisor = scale >= 2 ? static_cast<double>(scale) : 1.0;

    std::size_t rows = std::max(bids.size(), asks.size());
    // Rows run to the longer side, padding the shorter one. The ladder, source rows included,
    // stops once out.full() is true.
    for (std::size_t i = 0; i < rows && !out.full(); ++i) {
        out.line();
        if (i < bids.size()) {
            const PriceLevel& level = bids[i];
            Text price;
            append_price(price, level.price);
            out.part(kGreen, " {:>8}", level.size);
            out.part(kGreen, " {}", bar_text(level.size, divisor));
            out.part(kWhite, " {:>8}", view_of(price));
        } else {
            out.part(kBlankSide, Style{});
        }
        out.part(" │ ", kGray);
        if (i < asks.size()) {
            const PriceLevel& level = asks[i];
            Text price;
            append_price(price, level.price);
            out.part(kWhite, "{:<8} ", view_of(price));
            out.part(kRed, "{} ", bar_text(level.size, divisor));
            out.part(kRed, "{:<8}", level.size);
        } else {
            out.part(kBlankSide, Style{});
        }

        // Only levels with two or more sources get detail rows, as many as the larger source count
        // of the two sides.
        const PriceLevel* bid = i < bids.size() && bids[i].sources.size() >= 2 ? &bids[i] : nullptr;
        const PriceLevel* ask = i < asks.size() && asks[i].sources.size() >= 2 ? &asks[i] : nullptr;
        std::size_t details =
            std::max(bid ? bid->sources.size() : 0, ask ? ask->sources.size() : 0);
        for (std::size_t j = 0; j < details && !out.full(); ++j) {
            out.line();
            if (bid && j < bid->sources.size()) {
                const LevelSource& source = bid->sources[j];
                // Nine columns of size, a space, a six-column label in brackets and 13 blanks make
                // the 29 columns of kBlankSide.
                out.part(kGray, "{:>9} [{:<4}]             ", source.size,
                         exchange_label(source.exchange));
            } else {
                out.part(kBlankSide, kGray);
            }
            out.part(" │ ", kGray);
            if (ask && j < ask->sources.size()) {
                const LevelSource& source = ask->sources[j];
                // No padding follows, since the ask detail ends the line.
                out.part(kGray, "              [{:<4}] {}", exchange_label(source.exchange),
                         source.size);
            }
        }
    }
}

// The lines of the book block, in order, as far as they fit.
void book_text(const MainView& view, TextRows& out) {
    // Optional lines show only with content: the depth warning when depth_status is set, the
    // contract line when there is one, and pressure when either side has levels. Volume and VWAP
    // show when either is positive, and the bands when enabled.
    status_line(view, out);
    if (!view.depth_status.empty()) {
        out.line();
        out.part(kYellow, " ⚠ Depth: {}", view.depth_status);
    }
    if (view.contract) {
        out.line();
        out.part(kYellow, " {}", view.contract->long_name);
        if (!view.contract->industry.empty() || !view.contract->category.empty()) {
            out.part(kGray, " | {} / {}", view.contract->industry, view.contract->category);
        }
    }
    if (!view.book.bids.empty() || !view.book.asks.empty()) {
        pressure_line(view.pressure, out);
    }
    if (view.volume > 0.0 || view.vwap > 0.0) {
        Text vwap;
        append_price(vwap, view.vwap);
        out.line();
        out.part(" Vol: ", kGray);
        out.part(volume_text(view.volume), kCyan);
        out.part("  VWAP: ", kGray);
        out.part(view_of(vwap), kCyan);
    }
    if (view.luld_enabled) bands_line(view, out);
    // Two line() calls leave an empty line above the column header.
    out.line();
    out.line();
    out.part("     Size  Bar          Price", kGray);
    out.part(" │ ", kGray);
    out.part("Price          Bar  Size", kGray);
    out.line();
    out.part(" ─────────────────────────────┼──────────────────────────────", kGray);
    ladder_lines(view, out);
    out.line();
    out.line();
    out.part(" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit", kGray);
}

}  // namespace

void render_main(widgets::Buffer& frame, const MainView& view) {
    auto columns = widgets::split_horizontal(frame.area(), {65, 35});

    const widgets::Block book = main_block(fmt::format(" {} L2 Book ", view.book.symbol));
    book.render(columns[0], frame);
    // The text goes inside the block's border, in the inner area of the left column.
    TextRows text(frame, widgets::Block::inner(columns[0]));
    book_text(view, text);

    if (view.chart_enabled) {
        // Chart in the top half, trades in the bottom half of the right column.
        auto halves = widgets::split_vertical(columns[1], {50, 50});
        render_price_chart(frame, halves[0], view.price_history);
        render_time_and_sales(frame, halves[1], view.trades);
    } else {
        render_time_and_sales(frame, columns[1], view.trades);
    }
}

}  // namespace tessary
