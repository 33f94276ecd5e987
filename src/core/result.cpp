/*
 * Renders an Error as its message, then a blank line, "Caused by:" and each cause indented four
 * spaces.
 */
#include "core/result.hpp"

namespace tessary {

std::string describe(const Error& error) {
    std::string text = error.message;
    if (!error.causes.empty()) {
        text += "\n\nCaused by:";
        for (const auto& cause : error.causes) {
            text += "\n    ";
            text += cause;
        }
    }
    return text;
}

}  // namespace tessary
