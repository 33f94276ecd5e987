// Keeps every log line of every target at every level in memory while it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far as "LEVEL target: message", the level right-aligned in five columns.
    std::vector<std::string> lines() const;
    // Waits until some line contains `substring`; false when the timeout passed first.
    bool wait_for(std::string_view substring, std::chrono::milliseconds timeout) const;
    // The number of lines that contain `substring`.
    std::size_t count(std::string_view substring) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::uint64_t tap_ = 0;
};

}  // namespace tessary
