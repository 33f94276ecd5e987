/*
 * Records log lines through a tap registered in the constructor and removed in the destructor. The
 * tap appends under the mutex and wakes waiters, and every reader takes the same mutex.
 */
#include "log_capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"

namespace tessary {

LogCapture::LogCapture() {
    tap_ = add_log_tap(
        [this](spdlog::level::level_enum level, std::string_view target, std::string_view message) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(fmt::format("{} {}: {}", level_label(level), target, message));
            }
            // Notifying after the lock is released lets a woken wait_for take the mutex without
            // blocking on it again.
            changed_.notify_all();
        });
}

LogCapture::~LogCapture() {
    // The tap captures this, so it has to be removed before the members it writes to are
    // destroyed.
    remove_log_tap(tap_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::wait_for(std::string_view substring, std::chrono::milliseconds timeout) const {
    const auto found = [&] {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(substring) != std::string::npos;
        });
    };
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait, so a line captured earlier returns true at once.
    return changed_.wait_for(lock, timeout, found);
}

std::size_t LogCapture::count(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(),
        [&](const std::string& line) { return line.find(substring) != std::string::npos; }));
}

}  // namespace tessary
