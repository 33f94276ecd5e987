/*
 * Writes simulator event lines to standard output under one mutex, and escapes peer text into
 * printable ASCII.
 */
#include "events.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace relay_sim {

namespace {
std::mutex output_mutex;
}

void emit_event(std::string_view line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Backslash is escaped too, so a literal \x in peer text can't pass for an escape.
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace relay_sim
