// The simulator's event lines on standard output: one line per event, flushed at once, so that
// a test reading the pipe sees each event as it happens.
#pragma once

#include <string>
#include <string_view>

namespace relay_sim {

// Writes one line (a line feed is added). Safe from any thread.
void emit_event(std::string_view line);

// A peer's text made safe for one event line: control characters, backslashes and bytes that
// are not printable ASCII are written as \xNN.
std::string printable(std::string_view text);

}  // namespace relay_sim
