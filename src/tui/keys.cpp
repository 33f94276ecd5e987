/*
 * Turns one key press into a KeyResult without touching shared state. handle_key dispatches on the
 * mode to one handler per mode. Each handler copies the mode, edits the copy, and returns the next
 * mode with any depth, toggle, settings to save or loop outcome. Text fields are edited by code
 * point, and texts are trimmed of Unicode white space before use.
 */
#include "tui/keys.hpp"

#include <string>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tessary {

using terminal::KeyCode;
using terminal::KeyEvent;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// ASCII white space plus the Unicode spaces and the line and paragraph separators. U+200B lies
// outside the 2000 to 200A range and is not matched.
bool is_white_space(char32_t ch) {
    switch (ch) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return ch >= 0x2000 && ch <= 0x200A;
    }
}

KeyResult normal_key(const KeyEvent& key, const KeyContext& context) {
    KeyResult result = KeyResult::in(UiMode::Normal{});
    if (key.code != KeyCode::Char) return result;
    bool ctrl = (key.modifiers & terminal::kCtrl) != 0;
    switch (key.ch) {
        case U'+':
        case U'=':
            // Depth stays within 1 to max_depth: at 1, - does nothing, and at max_depth, + does
            // nothing.
            if (context.display_depth < context.max_depth) {
                result.display_depth = context.display_depth + 1;
            }
            break;
        case U'-':
            if (context.display_depth >= 2) result.display_depth = context.display_depth - 1;
            break;
        case U'/':
        case U's':
            result.mode = UiMode::SymbolEntry{};
            break;
        case U'?':
        case U'h':
            result.mode = UiMode::Help{};
            break;
        case U'c':
            // Plain c toggles the chart, and c with exactly Ctrl quits. c with Ctrl and any other
            // modifier does nothing.
            if (!ctrl) {
                result.chart_enabled = !context.chart_enabled;
            } else if (key.modifiers == terminal::kCtrl) {
                result.outcome = RunOutcome::Quit{};
            }
            break;
        case U'l':
            result.luld_enabled = !context.luld_enabled;
            break;
        case U'o':
            // The dialog starts from the current settings, with the port as decimal text and the
            // focus on the host field.
            result.mode = UiMode::Settings{std::string(context.host), std::to_string(context.port),
                                           std::string(context.api_key), SettingsField::Host};
            break;
        case U'q':
            if (!ctrl) result.outcome = RunOutcome::Quit{};
            break;
        default:
            break;
    }
    return result;
}

KeyResult symbol_key(const UiMode::SymbolEntry& entry, const KeyEvent& key) {
    UiMode::SymbolEntry next = entry;
    switch (key.code) {
        case KeyCode::Backspace:
            drop_last_code_point(next.text);
            break;
        case KeyCode::Enter: {
            std::string symbol = to_upper_unicode(trim_text(next.text));
            // A blank entry closes the dialog without switching.
            if (symbol.empty()) return KeyResult::in(UiMode::Normal{});
            KeyResult result = KeyResult::in(std::move(next));
            result.outcome = RunOutcome::SwitchSymbol{std::move(symbol)};
            return result;
        }
        case KeyCode::Char:
            // The limit counts bytes before the append, so a 9-byte text can still take a 4-byte
            // character and reach 13.
            if (next.text.size() < 10) {
                // Only ASCII letters are upper-cased as typed; the rest are upper-cased on Enter.
                char32_t ch = key.ch >= U'a' && key.ch <= U'z' ? key.ch - U'a' + U'A' : key.ch;
                append_utf8(next.text, ch);
            }
            break;
        case KeyCode::Esc:
            return KeyResult::in(UiMode::Normal{});
        default:
            break;
    }
    return KeyResult::in(std::move(next));
}

std::string& focused_text(UiMode::Settings& settings) {
    switch (settings.focus) {
        case SettingsField::Host:
            return settings.host;
        case SettingsField::Port:
            return settings.port;
        case SettingsField::ApiKey:
            return settings.api_key;
    }
    // Reached only for a focus value outside the three enumerators.
    return settings.host;
}

KeyResult settings_key(const UiMode::Settings& settings, const KeyEvent& key) {
    UiMode::Settings next = settings;
    switch (key.code) {
        case KeyCode::Backspace:
            drop_last_code_point(focused_text(next));
            break;
        case KeyCode::Tab:
            next.focus = next_field(next.focus);
            break;
        case KeyCode::BackTab:
            next.focus = previous_field(next.focus);
            break;
        case KeyCode::Char: {
            std::string& text = focused_text(next);
            // As with the symbol, the limit is on bytes before the append, so a field can reach 67
            // bytes.
            if (text.size() <= 63) append_utf8(text, key.ch);
            break;
        }
        case KeyCode::Enter: {
            std::optional<std::uint16_t> port = parse_port_text(next.port);
            // An unparsable port keeps the dialog open with its text as typed.
            if (!port) break;
            SavedSettings saved;
            std::string host = trim_text(next.host);
            std::string api_key = trim_text(next.api_key);
            // A host or key that is blank after trimming stays unset in SavedSettings; the port is
            // always stored.
            if (!host.empty()) saved.host = std::move(host);
            saved.port = *port;
            if (!api_key.empty()) saved.api_key = std::move(api_key);
            KeyResult result = KeyResult::in(std::move(next));
            result.save = std::move(saved);
            result.outcome = RunOutcome::ReloadSettings{};
            return result;
        }
        case KeyCode::Esc:
            return KeyResult::in(UiMode::Normal{});
        default:
            break;
    }
    return KeyResult::in(std::move(next));
}

}  // namespace

// Any key closes the help popup.
KeyResult handle_key(const UiMode& mode, const KeyEvent& key, const KeyContext& context) {
    return std::visit(
        Overloaded{
            [&](const UiMode::Normal&) { return normal_key(key, context); },
            [&](const UiMode::SymbolEntry& entry) { return symbol_key(entry, key); },
            [&](const UiMode::Help&) { return KeyResult::in(UiMode::Normal{}); },
            [&](const UiMode::Settings& settings) { return settings_key(settings, key); },
        },
        mode.value);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    // The empty check comes after the + is removed, so "+" alone is rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value stays below 655360 and cannot overflow. Example:
        // 65536 fails at its last digit, and 0080 gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string trim_text(std::string_view text) {
    // Copied into a string because trim_code_points returns a view into text.
    return std::string(trim_code_points(text, is_white_space));
}

}  // namespace tessary
