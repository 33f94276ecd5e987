// Input events as the terminal backend reports them, independent of the backend.
#pragma once

#include <cstdint>
#include <variant>

namespace tessary::terminal {

enum class KeyCode { Char, Enter, Esc, Backspace, Tab, BackTab, Other };

enum Modifier : std::uint8_t { kNoModifier = 0, kCtrl = 1, kAlt = 2, kShift = 4 };

// A key press. For KeyCode::Char, `ch` is the character: a control byte is reported as its
// letter with kCtrl (Ctrl+C is 'c' + kCtrl), and ESC before a character as that character with
// kAlt (Alt+q is 'q' + kAlt). Upper-case letters come as themselves, without kShift.
struct KeyEvent {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;
    std::uint8_t modifiers = kNoModifier;

    static KeyEvent character(char32_t c, std::uint8_t mods = kNoModifier) {
        return KeyEvent{KeyCode::Char, c, mods};
    }
    static KeyEvent of(KeyCode code) { return KeyEvent{code, 0, kNoModifier}; }
    bool operator==(const KeyEvent&) const = default;
};

// The terminal changed size; the next frame is drawn at the new size.
struct ResizeEvent {
    bool operator==(const ResizeEvent&) const = default;
};

using Event = std::variant<KeyEvent, ResizeEvent>;

}  // namespace tessary::terminal
