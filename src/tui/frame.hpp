// One frame of the screen drawn from the shared state.
#pragma once

#include <cstdint>

#include "model/stats.hpp"
#include "tui/state.hpp"
#include "widgets/buffer.hpp"

namespace tessary {

// Draws the main screen and the popup of `mode` into `frame` (over its whole area). Takes the
// state's locks in the documented order; feeds the pressure statistics once, and replaces
// `last_snapshot`, when the book's update count differs from `last_update_count`.
void draw_frame(widgets::Buffer& frame, const SharedState& state, std::uint64_t& last_update_count,
                PressureSnapshot& last_snapshot, const UiMode& mode);

}  // namespace tessary
