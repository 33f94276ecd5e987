/*
 * Runs the terminal screen. run_tui opens the terminal, hands it to run_tui_loop, and restores it
 * afterwards. The loop redraws the frame from the shared state, then waits up to 100 ms for an
 * event. Each key goes to handle_key together with a copy of the current settings and toggles. The
 * result gives the next mode, may store depth and toggles back into the shared atomics, may
 * trigger a save, or ends the loop with an outcome.
 */
#include "tui/run.hpp"

#include <chrono>

#include "tui/frame.hpp"
#include "tui/keys.hpp"
#include "widgets/buffer.hpp"

namespace tessary {

namespace {

constexpr std::chrono::milliseconds kInputWait{100};

}  // namespace

Result<RunOutcome> run_tui_loop(terminal::Backend& backend, const SharedState& state,
                                const std::function<void(const SavedSettings&)>& save) {
    UiMode mode = UiMode::Normal{};
    std::uint64_t last_update_count = 0;
    // These two are carried from one frame to the next through draw_frame's reference parameters.
    PressureSnapshot last_snapshot;
    widgets::Buffer frame(backend.size());
    while (true) {
        widgets::Rect area = backend.size();
        // The buffer is matched to the backend's current size before drawing, so a resize never
        // draws into the old bounds.
        if (frame.area() != area) frame.resize(area);
        draw_frame(frame, state, last_update_count, last_snapshot, mode);
        if (auto drawn = backend.draw(frame); !drawn) return tl::unexpected(drawn.error());

        auto event = backend.poll(kInputWait);
        if (!event) return tl::unexpected(event.error());
        // A timeout with no event goes straight back to drawing, so feed updates reach the screen
        // within about 100 ms even without input.
        if (!*event) continue;
        const auto* key = std::get_if<terminal::KeyEvent>(&**event);
        if (key == nullptr) continue;  // a resize: the next frame has the new size

        KeyContext context;
        context.display_depth = state.display_depth->load();
        context.max_depth = state.max_depth;
        context.chart_enabled = state.chart_enabled->load();
        context.luld_enabled = state.luld_enabled->load();
        context.host = state.host;
        context.port = state.port;
        context.api_key = state.api_key;
        KeyResult result = handle_key(mode, *key, context);
        mode = std::move(result.mode);
        if (result.display_depth) state.display_depth->store(*result.display_depth);
        if (result.chart_enabled) state.chart_enabled->store(*result.chart_enabled);
        if (result.luld_enabled) state.luld_enabled->store(*result.luld_enabled);
        if (result.save) save(*result.save);
        if (result.outcome) return *result.outcome;
    }
}

Result<RunOutcome> run_tui(SharedState state) {
    auto terminal = terminal::Terminal::open();
    if (!terminal) return tl::unexpected(terminal.error());
    // The terminal is given back on every way out: here for outcomes and errors, by its
    // destructor for exceptions, by its signal handlers for fatal signals.
    Result<RunOutcome> result = run_tui_loop(
        **terminal, state, [](const SavedSettings& saved) { (void)save_settings(saved); });
    // A failed restore replaces even a successful outcome, so the caller sees the terminal error.
    if (auto restored = (*terminal)->restore(); !restored) {
        result = tl::unexpected(restored.error());
    }
    // Releases the terminal object only after it has been restored.
    terminal->reset();
    return result;
}

}  // namespace tessary
