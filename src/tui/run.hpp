// The terminal loop of one mode run.
#pragma once

#include <functional>

#include "config/settings.hpp"
#include "core/result.hpp"
#include "terminal/terminal.hpp"
#include "tui/state.hpp"

namespace tessary {

// Takes over the terminal, draws a frame after every event and at least every 100 ms, handles
// keys, and gives the terminal back before it returns the outcome or the terminal's error.
// Blocks the calling thread (the main thread) until the user ends the run. The settings
// dialog's Enter writes the settings file with save_settings.
Result<RunOutcome> run_tui(SharedState state);

// The loop itself over any backend; `save` is called with the settings dialog's record (its
// result is not looked at).
Result<RunOutcome> run_tui_loop(terminal::Backend& backend, const SharedState& state,
                                const std::function<void(const SavedSettings&)>& save);

}  // namespace tessary
