#include "terminal/terminal.hpp"

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Curses last: its names must not reach the headers above.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace tessary::terminal {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr int kEscape = 27;
// ESC [ Z: BackTab on terminals whose description has no key for it (vt100).
constexpr char kBackTabFinal = 'Z';
// How long the rest of an escape sequence may take to arrive after its first bytes.
constexpr int kSequenceWaitMs = 25;
// Longer parameter runs are not a key; they are dropped all the same.
constexpr std::size_t kMaxSequenceBytes = 32;

// The text of a failed call with the system's reason, when the call left one in errno (curses
// calls often do not).
tl::unexpected<Error> failure(std::string what) {
    const int error = errno;
    if (error != 0) what += std::string(": ") + std::strerror(error);
    return make_error(std::move(what));
}

bool utf8_character_type() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// What a fatal signal needs to give the terminal back: only async-signal-safe calls use it.
struct SignalRestore {
    std::atomic<bool> armed{false};
    int fd = -1;
    bool have_termios = false;
    termios original{};
    char bytes[512] = {};
    std::size_t length = 0;
    struct sigaction previous[std::size(kSignals)] = {};
};

SignalRestore g_restore;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void restore_and_reraise(int signal_number) {
    int saved_errno = errno;
    if (g_restore.armed.exchange(false)) {
        std::size_t written = 0;
        while (written < g_restore.length) {
            ssize_t n =
                ::write(g_restore.fd, g_restore.bytes + written, g_restore.length - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        if (g_restore.have_termios) ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.original);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    errno = saved_errno;
    // Blocked while this handler runs; delivered with the default action as it returns.
    ::raise(signal_number);
}

void append_capability(std::string& out, const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    if (value != nullptr && value != reinterpret_cast<char*>(-1)) out += value;
}

short colour_number(widgets::Color colour, bool sixteen, bool& bright) {
    bright = false;
    switch (colour) {
        case widgets::Color::Reset:
            return -1;
        case widgets::Color::White:
            if (sixteen) return 15;
            bright = true;
            return COLOR_WHITE;
        case widgets::Color::Gray:
            return COLOR_WHITE;
        case widgets::Color::DarkGray:
            if (sixteen) return 8;
            bright = true;
            return COLOR_BLACK;
        case widgets::Color::Green:
            return COLOR_GREEN;
        case widgets::Color::Red:
            return COLOR_RED;
        case widgets::Color::Yellow:
            return COLOR_YELLOW;
        case widgets::Color::Cyan:
            return COLOR_CYAN;
        case widgets::Color::Magenta:
            return COLOR_MAGENTA;
    }
    return -1;
}

constexpr int kColourCount = 9;

}  // namespace

struct Terminal::State {
    SCREEN* screen = nullptr;
    int tty_fd = -1;
    int input_fd = -1;
    bool explicit_alternate = false;
    bool restored = false;
    bool colours = false;
    // Per colour of widgets::Color: the pair and the extra attribute (bright on 8 colours).
    short pairs[kColourCount] = {};
    attr_t extra[kColourCount] = {};
};

void set_up_locale() {
    if (std::setlocale(LC_CTYPE, "") != nullptr && utf8_character_type()) return;
    // The screen is drawn in UTF-8 whatever the user's character type is (C, POSIX, a locale
    // that is not installed): without it curses draws every non-ASCII cell blank.
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        if (std::setlocale(LC_CTYPE, name) != nullptr && utf8_character_type()) return;
    }
}

Terminal::Terminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

Terminal::~Terminal() {
    (void)restore();
}

Result<std::unique_ptr<Terminal>> Terminal::open() {
    auto state = std::make_unique<State>();
    state->input_fd = STDIN_FILENO;
    state->tty_fd = ::isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDIN_FILENO;

    // Raw mode comes first and needs a terminal on the input. Curses writes the alternate
    // screen sequence as it starts, before its raw mode could fail: check here, so that a
    // pipe on the output receives nothing.
    termios input_modes{};
    if (::tcgetattr(state->input_fd, &input_modes) != 0) {
        return failure("Failed to switch the terminal to raw mode");
    }

    // Kept before curses changes anything, for the signal path.
    g_restore.have_termios = ::tcgetattr(state->tty_fd, &g_restore.original) == 0;
    g_restore.fd = state->tty_fd;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], nullptr, &g_restore.previous[i]);
    }

    std::fflush(stdout);
    errno = 0;
    state->screen = newterm(nullptr, stdout, stdin);
    if (state->screen == nullptr) {
        const char* term = std::getenv("TERM");
        return failure(term == nullptr || *term == '\0'
                           ? std::string("Failed to initialise the terminal: TERM is not set")
                           : "Failed to initialise the terminal for TERM=" + std::string(term));
    }
    set_term(state->screen);
    std::unique_ptr<Terminal> terminal(new Terminal(std::move(state)));
    State& s = *terminal->state_;

    errno = 0;
    if (raw() == ERR || noecho() == ERR || nonl() == ERR) {
        return failure("Failed to switch the terminal to raw mode");
    }
    keypad(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    set_escdelay(25);

    // Curses enters the alternate screen itself when the terminal description says how;
    // otherwise ask for it directly.
    std::string enter;
    append_capability(enter, "smcup");
    if (enter.empty()) {
        s.explicit_alternate = true;
        std::fputs("\x1b[?1049h", stdout);
    }
    errno = 0;
    if (std::fflush(stdout) != 0) return failure("Failed to enter the alternate screen");

    if (has_colors() && start_color() != ERR) {
        s.colours = true;
        use_default_colors();
        bool sixteen = COLORS >= 16;
        for (int i = 1; i < kColourCount; ++i) {
            bool bright = false;
            short number = colour_number(static_cast<widgets::Color>(i), sixteen, bright);
            if (init_pair(static_cast<short>(i), number, -1) != ERR)
                s.pairs[i] = static_cast<short>(i);
            s.extra[i] = bright ? A_BOLD : A_NORMAL;
        }
    }
    curs_set(0);

    // The bytes that undo all of this, for a fatal signal: attributes off, cursor shown,
    // keypad off, normal screen.
    std::string leave;
    append_capability(leave, "sgr0");
    append_capability(leave, "cnorm");
    append_capability(leave, "rmkx");
    append_capability(leave, "rmcup");
    if (s.explicit_alternate) leave += "\x1b[?1049l";
    g_restore.length = std::min(leave.size(), sizeof g_restore.bytes);
    std::memcpy(g_restore.bytes, leave.data(), g_restore.length);
    g_restore.armed.store(true);
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        // A signal ignored from the start (nohup) stays ignored: it would not have ended the
        // program, so it must not end it now.
        const struct sigaction& before = g_restore.previous[i];
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(kSignals[i], &action, nullptr);
    }

    errno = 0;
    if (wclear(stdscr) == ERR || wrefresh(stdscr) == ERR) {
        return failure("Failed to clear the terminal");
    }
    return terminal;
}

Result<void> Terminal::restore() {
    State& s = *state_;
    if (s.restored) return {};
    s.restored = true;
    g_restore.armed.store(false);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &g_restore.previous[i], nullptr);
    }

    Result<void> result;
    set_term(s.screen);
    // endwin switches raw mode off (the modes saved at start), shows the cursor and leaves
    // the alternate screen.
    errno = 0;
    if (endwin() == ERR) {
        result = failure("Failed to restore the terminal");
    }
    if (s.explicit_alternate) std::fputs("\x1b[?1049l", stdout);
    errno = 0;
    if (std::fflush(stdout) != 0 && result) {
        result = failure("Failed to leave the alternate screen");
    }
    if (g_restore.have_termios) ::tcsetattr(s.tty_fd, TCSANOW, &g_restore.original);
    delscreen(s.screen);
    s.screen = nullptr;
    return result;
}

widgets::Rect Terminal::size() const {
    return widgets::Rect{0, 0, std::max(0, COLS), std::max(0, LINES)};
}

Result<void> Terminal::draw(const widgets::Buffer& frame) {
    const State& s = *state_;
    widgets::Rect area = frame.area().intersection(size());
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            const widgets::Cell& cell = frame.cell(x, y);
            if (cell.continuation()) continue;
            int index = static_cast<int>(cell.style.fg);
            attr_t attributes = cell.style.bold ? A_BOLD : A_NORMAL;
            short pair = 0;
            if (s.colours && index > 0 && index < kColourCount) {
                pair = s.pairs[index];
                attributes |= s.extra[index];
            }
            wchar_t text[2] = {static_cast<wchar_t>(cell.ch), L'\0'};
            cchar_t out;
            setcchar(&out, text, attributes, pair, nullptr);
            // Writing the bottom-right cell reports ERR (no room to move on) but still draws.
            mvwadd_wch(stdscr, y, x, &out);
        }
    }
    errno = 0;
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) {
        return failure("Failed to draw to the terminal");
    }
    return {};
}

namespace {

KeyEvent translate_char(wint_t ch) {
    switch (ch) {
        case L'\r':
        case L'\n':
            return KeyEvent::of(KeyCode::Enter);
        case L'\t':
            return KeyEvent::of(KeyCode::Tab);
        case 8:
        case 127:
            return KeyEvent::of(KeyCode::Backspace);
        case kEscape:
            return KeyEvent::of(KeyCode::Esc);
        case 0:
            return KeyEvent::character(U' ', kCtrl);
        default:
            break;
    }
    if (ch >= 1 && ch <= 26) return KeyEvent::character(U'a' + (ch - 1), kCtrl);
    if (ch >= 28 && ch <= 31) return KeyEvent::character(U'4' + (ch - 28), kCtrl);
    return KeyEvent::character(static_cast<char32_t>(ch));
}

Event translate_code(wint_t code) {
    switch (code) {
        case KEY_RESIZE:
            return ResizeEvent{};
        case KEY_BACKSPACE:
            return KeyEvent::of(KeyCode::Backspace);
        case KEY_ENTER:
            return KeyEvent::of(KeyCode::Enter);
        case KEY_BTAB:
            return KeyEvent::of(KeyCode::BackTab);
        default:
            return KeyEvent::of(KeyCode::Other);
    }
}

// The character after an ESC that curses did not take as a known sequence, if one is waiting.
int read_now(wint_t& ch) {
    wtimeout(stdscr, 0);
    return wget_wch(stdscr, &ch);
}

// The next byte of a sequence already begun: it may still be on its way.
int read_soon(wint_t& ch) {
    wtimeout(stdscr, kSequenceWaitMs);
    return wget_wch(stdscr, &ch);
}

void give_back(int rc, wint_t ch) {
    if (rc == KEY_CODE_YES) {
        ungetch(static_cast<int>(ch));
    } else if (rc != ERR) {
        unget_wch(static_cast<wchar_t>(ch));
    }
}

// The rest of a CSI (ESC [) or SS3 (ESC O) sequence that the terminal description does not
// know (Ctrl+Left under TERM=vt100, say): parameter and intermediate bytes up to the final
// byte. ESC [ Z is BackTab; every other sequence is a key that does nothing, so that none of
// its bytes is taken as typed text. Nothing when no sequence follows the introducer: then it
// was Alt with "[" or "O".
std::optional<KeyEvent> read_sequence(wint_t introducer) {
    std::size_t length = 0;
    for (;;) {
        wint_t ch = 0;
        const int rc = read_soon(ch);
        if (rc == OK && ch >= 0x40 && ch <= 0x7E) {
            if (introducer == L'[' && length == 0 && ch == static_cast<wint_t>(kBackTabFinal)) {
                return KeyEvent::of(KeyCode::BackTab);
            }
            return KeyEvent::of(KeyCode::Other);
        }
        if (rc == OK && ch >= 0x20 && ch <= 0x3F) {
            if (++length > kMaxSequenceBytes) return KeyEvent::of(KeyCode::Other);
            continue;
        }
        // Anything else ends the sequence unfinished; what broke it off is a key of its own.
        give_back(rc, ch);
        if (length == 0) return std::nullopt;
        return KeyEvent::of(KeyCode::Other);
    }
}

}  // namespace

Result<std::optional<Event>> Terminal::poll(std::chrono::milliseconds wait) {
    wint_t ch = 0;
    int rc = read_now(ch);
    if (rc == ERR) {
        pollfd input{state_->input_fd, POLLIN, 0};
        int ready = ::poll(&input, 1, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) return std::optional<Event>{};  // e.g. a resize signal
            return failure("Failed to wait for terminal input");
        }
        if (ready == 0) return std::optional<Event>{};
        if ((input.revents & POLLIN) == 0) {
            return make_error("Terminal input closed");
        }
        rc = read_now(ch);
        if (rc == ERR) return std::optional<Event>{};
    }
    if (rc == KEY_CODE_YES) return std::optional<Event>{translate_code(ch)};
    if (ch != kEscape) return std::optional<Event>{translate_char(ch)};

    // ESC alone is Esc; ESC before a key is that key with Alt; ESC [ or ESC O begins a
    // sequence the terminal description does not know.
    wint_t next = 0;
    int next_rc = read_now(next);
    if (next_rc == ERR) return std::optional<Event>{KeyEvent::of(KeyCode::Esc)};
    if (next_rc == KEY_CODE_YES) {
        Event event = translate_code(next);
        if (auto* key = std::get_if<KeyEvent>(&event)) key->modifiers |= kAlt;
        return std::optional<Event>{event};
    }
    if (next == L'[' || next == L'O') {
        if (auto sequence = read_sequence(next)) return std::optional<Event>{Event{*sequence}};
    }
    KeyEvent key = translate_char(next);
    key.modifiers |= kAlt;
    return std::optional<Event>{Event{key}};
}

}  // namespace tessary::terminal
