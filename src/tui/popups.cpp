/*
 * Draws the three popups that sit over the main screen. Each builder fills a vector of lines and
 * hands it to draw_popup. draw_popup centres a fixed-size rectangle with popup_rect, wipes the
 * cells under it, and renders the lines as a paragraph framed by a block in that popup's colour
 * and title. The settings dialog marks the focused field and shows the key only masked.
 */
#include "tui/popups.hpp"

#include <algorithm>
#include <vector>

#include "text/utf8.hpp"
#include "widgets/paragraph.hpp"
#include "widgets/unicode.hpp"

namespace tessary {

using widgets::Color;
using widgets::Line;
using widgets::Span;
using widgets::Style;

namespace {

void draw_popup(widgets::Buffer& frame, int width, int height, const std::string& title,
                Color colour, std::vector<Line> lines) {
    widgets::Rect rect = popup_rect(frame.area(), width, height);
    // Wiping the cells first keeps the main screen, drawn earlier in this frame, from showing
    // through cells that the paragraph leaves empty.
    widgets::Clear{}.render(rect, frame);
    widgets::Paragraph paragraph;
    paragraph.lines = std::move(lines);
    paragraph.block =
        widgets::Block{Line(Span(title)), Style::of(colour), Style::of(colour).with_bold()};
    paragraph.render(rect, frame);
}

// One asterisk per character (not per byte) of the key.
std::string masked(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The loop relies on decode_utf8 moving pos past one whole encoded character, so a
        // three-byte character still yields a single asterisk.
        decode_utf8(text, pos);
        out.push_back('*');
    }
    return out;
}

}  // namespace

widgets::Rect popup_rect(const widgets::Rect& area, int width, int height) {
    // Example: a 52x11 dialog on an 80x24 area lands at x+14, y+6. On a 40-wide area it shrinks to
    // 40 wide at x+0.
    int w = std::min(width, area.width);
    int h = std::min(height, area.height);
    return widgets::Rect{area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

void render_help(widgets::Buffer& frame) {
    const Style cyan = Style::of(Color::Cyan);
    const Style white = Style::of(Color::White);
    // Each row pairs the key column, drawn cyan, with its description, drawn white. With the blank
    // lines and the closing hint, that gives 12 text lines inside the 36x17 popup.
    static const char* const kKeys[][2] = {
        {"  /  s", "    Change symbol"},      {"  +  =", "    Increase depth"},
        {"  -   ", "    Decrease depth"},     {"  l   ", "    Toggle LULD bands"},
        {"  c   ", "    Toggle price chart"}, {"  o   ", "    Settings"},
        {"  ?  h", "    This help"},          {"  q   ", "    Quit"},
    };
    std::vector<Line> lines;
    lines.emplace_back();
    for (const auto& key : kKeys)
        lines.emplace_back(std::vector<Span>{Span(key[0], cyan), Span(key[1], white)});
    lines.emplace_back();
    lines.emplace_back(Span("    Press any key to close", Style::of(Color::Gray)));
    lines.emplace_back();
    draw_popup(frame, 36, 17, " Keybindings ", Color::Cyan, std::move(lines));
}

void render_settings_dialog(widgets::Buffer& frame, const UiMode::Settings& settings) {
    const Style gray = Style::of(Color::Gray);
    // Builds one label-value line. The focused field gets a trailing underscore as its cursor and
    // is drawn yellow; the others are drawn white.
    auto field = [&](const char* label, SettingsField which, std::string shown) {
        bool focused = settings.focus == which;
        if (focused) shown += "_";
        return Line({Span(label, gray),
                     Span(std::move(shown), Style::of(focused ? Color::Yellow : Color::White))});
    };
    std::vector<Line> lines;
    lines.emplace_back();
    lines.push_back(field("  IBKR Host  ", SettingsField::Host, settings.host));
    lines.emplace_back();
    lines.push_back(field("  IBKR Port  ", SettingsField::Port, settings.port));
    lines.emplace_back();
    // The key goes through masked, so its characters are never drawn, though its length in
    // characters still shows.
    lines.push_back(field("  API Key    ", SettingsField::ApiKey, masked(settings.api_key)));
    lines.emplace_back();
    lines.emplace_back(
        Span("  Tab: next field   Enter: save   Esc: cancel", Style::of(Color::DarkGray)));
    lines.emplace_back();
    draw_popup(frame, 52, 11, " Settings ", Color::Yellow, std::move(lines));
}

void render_symbol_dialog(widgets::Buffer& frame, const std::string& text) {
    std::vector<Line> lines;
    // The entered text is followed by an underscore that acts as the cursor.
    lines.emplace_back(Span(" Symbol: " + text + "_ ", Style::of(Color::White)));
    draw_popup(frame, 34, 3, " Change Symbol ", Color::Yellow, std::move(lines));
}

}  // namespace tessary
