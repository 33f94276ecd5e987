// Waiting for a condition in tests: no sleep-and-hope, a deadline that only a failure reaches.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace tessary {

// Polls `condition` until it holds or `timeout` has passed; the last look is after the deadline.
// The pause between looks grows from 1 ms to 25 ms, so a quick condition is seen at once and an
// expensive one (a tmux screen capture) is not run in a tight loop.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
    return condition();
}

}  // namespace tessary
