#include "tui/main_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tui/side_panel.hpp"
#include "tui/text.hpp"
#include "widgets/layout.hpp"
#include "widgets/paragraph.hpp"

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

const std::string kBlankSide(29, ' ');

Line status_line(const MainView& view) {
    const std::string& symbol = view.book.symbol;
    std::string text;
    if (!view.connected) {
        text = fmt::format(" {} L2 | DISCONNECTED", symbol);
    } else if (view.book.bids.empty() && view.book.asks.empty()) {
        text = fmt::format(" {} L2 | Waiting for data...", symbol);
    } else {
        std::optional<double> spread = view.book.spread();
        std::string spread_text =
            spread ? fmt::format("Spread: ${}", price_text(*spread)) : std::string("Spread: --");
        text = fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", symbol, view.display_depth,
                           spread_text, view.book.update_count);
    }
    return Line(Span(std::move(text), kWhite.with_bold()));
}

Style above_below(double value, double above, double below) {
    if (value > above) return kGreen;
    if (value < below) return kRed;
    return kWhite;
}

Line pressure_line(const PressureSnapshot& p) {
    std::vector<Span> spans;
    spans.emplace_back(" Pressure: ", kGray);
    spans.emplace_back(fmt::format("{:.2f}", p.ratio), above_below(p.ratio, 1.0, 1.0));
    spans.emplace_back("  Z: ", kGray);
    if (p.z_score) {
        spans.emplace_back(signed_text(*p.z_score, 2), above_below(*p.z_score, 0.5, -0.5));
    } else {
        spans.emplace_back("--", kWhite);
    }
    spans.emplace_back("  Cum100/20/5: ", kGray);
    spans.emplace_back(signed_text(p.cum_100, 1), above_below(p.cum_100, 0.0, 0.0));
    spans.emplace_back("/", kGray);
    spans.emplace_back(signed_text(p.cum_20, 1), above_below(p.cum_20, 0.0, 0.0));
    spans.emplace_back("/", kGray);
    spans.emplace_back(signed_text(p.cum_5, 1), above_below(p.cum_5, 0.0, 0.0));
    spans.emplace_back("  Ticks: ", kGray);
    spans.emplace_back(fmt::format("{}", p.up_ticks), kGreen);
    spans.emplace_back("/", kGray);
    spans.emplace_back(fmt::format("{}", p.down_ticks), kRed);
    return Line(std::move(spans));
}

Line bands_line(const MainView& view) {
    if (view.luld_upper > 0.0 && view.luld_lower > 0.0 && view.luld_connected) {
        return Line({Span(" LULD: ", kGray), Span("▲" + price_text(view.luld_upper), kMagenta),
                     Span(" / ", kGray), Span("▼" + price_text(view.luld_lower), kMagenta)});
    }
    return Line(Span(" LULD: connecting...", kGray));
}

// Ten columns: the filled cells, then blanks.
std::string bar_text(std::int64_t size, double divisor) {
    double cells = std::ceil(static_cast<double>(size) / divisor * 10.0);
    int filled = std::isnan(cells) ? 0 : static_cast<int>(std::clamp(cells, 0.0, 10.0));
    std::string text;
    for (int i = 0; i < filled; ++i) text += "█";
    text.append(static_cast<std::size_t>(10 - filled), ' ');
    return text;
}

const std::string& exchange_label(const std::string& exchange) {
    static const std::string kL1 = "L1";
    return exchange.empty() ? kL1 : exchange;
}

void ladder_lines(const MainView& view, std::vector<Line>& lines) {
    const auto& bids = view.bids;
    const auto& asks = view.asks;
    std::int64_t scale = 1;
    bool any = false;
    for (const auto* side : {&bids, &asks}) {
        for (const PriceLevel& level : *side) {
            scale = any ? std::max(scale, level.size) : level.size;
            any = true;
        }
    }
    double divisor = scale >= 2 ? static_cast<double>(scale) : 1.0;

    std::size_t rows = std::max(bids.size(), asks.size());
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<Span> spans;
        if (i < bids.size()) {
            const PriceLevel& level = bids[i];
            spans.emplace_back(fmt::format(" {:>8}", level.size), kGreen);
            spans.emplace_back(fmt::format(" {}", bar_text(level.size, divisor)), kGreen);
            spans.emplace_back(fmt::format(" {:>8}", price_text(level.price)), kWhite);
        } else {
            spans.emplace_back(kBlankSide);
        }
        spans.emplace_back(" │ ", kGray);
        if (i < asks.size()) {
            const PriceLevel& level = asks[i];
            spans.emplace_back(fmt::format("{:<8} ", price_text(level.price)), kWhite);
            spans.emplace_back(fmt::format("{} ", bar_text(level.size, divisor)), kRed);
            spans.emplace_back(fmt::format("{:<8}", level.size), kRed);
        } else {
            spans.emplace_back(kBlankSide);
        }
        lines.emplace_back(std::move(spans));

        const PriceLevel* bid = i < bids.size() && bids[i].sources.size() >= 2 ? &bids[i] : nullptr;
        const PriceLevel* ask = i < asks.size() && asks[i].sources.size() >= 2 ? &asks[i] : nullptr;
        std::size_t details =
            std::max(bid ? bid->sources.size() : 0, ask ? ask->sources.size() : 0);
        for (std::size_t j = 0; j < details; ++j) {
            std::string left = kBlankSide;
            if (bid && j < bid->sources.size()) {
                const LevelSource& source = bid->sources[j];
                left = fmt::format("{:>9} [{:<4}]             ", source.size,
                                   exchange_label(source.exchange));
            }
            std::string right;
            if (ask && j < ask->sources.size()) {
                const LevelSource& source = ask->sources[j];
                right = fmt::format("              [{:<4}] {}", exchange_label(source.exchange),
                                    source.size);
            }
            lines.emplace_back(std::vector<Span>{Span(std::move(left), kGray), Span(" │ ", kGray),
                                                 Span(std::move(right), kGray)});
        }
    }
}

}  // namespace

std::vector<Line> book_lines(const MainView& view) {
    std::vector<Line> lines;
    lines.push_back(status_line(view));
    if (!view.depth_status.empty()) {
        lines.emplace_back(Span(fmt::format(" ⚠ Depth: {}", view.depth_status), kYellow));
    }
    if (view.contract) {
        std::vector<Span> spans{Span(" " + view.contract->long_name, kYellow)};
        if (!view.contract->industry.empty() || !view.contract->category.empty()) {
            spans.emplace_back(
                fmt::format(" | {} / {}", view.contract->industry, view.contract->category), kGray);
        }
        lines.emplace_back(std::move(spans));
    }
    if (!view.book.bids.empty() || !view.book.asks.empty()) {
        lines.push_back(pressure_line(view.pressure));
    }
    if (view.volume > 0.0 || view.vwap > 0.0) {
        lines.emplace_back(
            std::vector<Span>{Span(" Vol: ", kGray), Span(volume_text(view.volume), kCyan),
                              Span("  VWAP: ", kGray), Span(price_text(view.vwap), kCyan)});
    }
    if (view.luld_enabled) lines.push_back(bands_line(view));
    lines.emplace_back();
    lines.emplace_back(std::vector<Span>{Span("     Size  Bar          Price", kGray),
                                         Span(" │ ", kGray),
                                         Span("Price          Bar  Size", kGray)});
    std::string separator = " ";
    for (int i = 0; i < 29; ++i) separator += "─";
    separator += "┼";
    for (int i = 0; i < 30; ++i) separator += "─";
    lines.emplace_back(Span(std::move(separator), kGray));
    ladder_lines(view, lines);
    lines.emplace_back();
    lines.emplace_back(
        Span(" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit", kGray));
    return lines;
}

void render_main(widgets::Buffer& frame, const MainView& view) {
    auto columns = widgets::split_horizontal(frame.area(), {65, 35});

    widgets::Paragraph book;
    book.lines = book_lines(view);
    book.block = main_block(fmt::format(" {} L2 Book ", view.book.symbol));
    book.render(columns[0], frame);

    if (view.chart_enabled) {
        auto halves = widgets::split_vertical(columns[1], {50, 50});
        render_price_chart(frame, halves[0], view.price_history);
        render_time_and_sales(frame, halves[1], view.trades);
    } else {
        render_time_and_sales(frame, columns[1], view.trades);
    }
}

}  // namespace tessary
