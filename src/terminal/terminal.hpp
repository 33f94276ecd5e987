// The terminal backend on ncursesw: raw mode, alternate screen, key events, drawing a Buffer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "terminal/events.hpp"
#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"

namespace tessary::terminal {

// Sets the process's character type locale: the user's when it is UTF-8, else C.UTF-8, since
// the screen is drawn in UTF-8 (borders, bars, arrows) and typed text is read as it. Every other
// category stays "C". Call it once at start-up, before any other thread exists: setlocale is
// not thread-safe.
void set_up_locale();

// What the terminal loop needs of a terminal; tests put a scripted one in its place.
class Backend {
  public:
    virtual ~Backend() = default;
    // The whole screen, origin at the top left.
    virtual widgets::Rect size() const = 0;
    // Shows the buffer (its cells inside the screen) with the cursor hidden.
    virtual Result<void> draw(const widgets::Buffer& frame) = 0;
    // Waits up to `timeout` for one event; none when nothing came.
    virtual Result<std::optional<Event>> poll(std::chrono::milliseconds timeout) = 0;
};

// The process's terminal taken over through curses on the standard input and output. Only one
// exists at a time, and only the thread that opened it may use it. While it exists, SIGTERM,
// SIGHUP and SIGQUIT first give the terminal back (normal mode, normal screen, cursor shown) and
// then take their default action; one that was ignored when it opened stays ignored.
class Terminal final : public Backend {
  public:
    // Raw mode (no line editing, no echo, Ctrl+C and Ctrl+Q arrive as keys), the alternate
    // screen, the terminal object, a cleared screen. No mouse or paste reports are requested.
    // Nothing is written when the standard input is not a terminal. Expects set_up_locale().
    static Result<std::unique_ptr<Terminal>> open();

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Restores the terminal if restore() has not run.
    ~Terminal() override;

    widgets::Rect size() const override;
    Result<void> draw(const widgets::Buffer& frame) override;
    Result<std::optional<Event>> poll(std::chrono::milliseconds timeout) override;

    // Raw mode off, the normal screen back, the cursor shown, the terminal object released and
    // the signal handlers of before open() back in place. Runs once; later calls do nothing.
    Result<void> restore();

  private:
    struct State;
    explicit Terminal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tessary::terminal
