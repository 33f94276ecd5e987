// The popups over the main screen: key help, settings dialog, symbol dialog.
#pragma once

#include <string>

#include "tui/state.hpp"
#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"

namespace tessary {

// A width x height rectangle centred in `area`, shrunk to it when the area is smaller.
widgets::Rect popup_rect(const widgets::Rect& area, int width, int height);

void render_help(widgets::Buffer& frame);
// The API key is shown only as one asterisk per character.
void render_settings_dialog(widgets::Buffer& frame, const UiMode::Settings& settings);
void render_symbol_dialog(widgets::Buffer& frame, const std::string& text);

}  // namespace tessary
