/*
 * Runs a simulator binary as a ChildProcess and collects its stdout lines on a reader thread.
 * Lines are kept in lines_ under mutex_, and changed_ is notified after each batch and when output
 * ends. The waiting methods block on changed_ until their condition holds, the timeout passes, or
 * output_closed_ shows that no more lines can come. The destructor stops the child before joining
 * the reader, so the reader can reach the end of the output.
 */
#include "sim_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>

namespace tessary {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// The simulators' folder, which CMake names: this build's own, or the one
// TESSARY_SIMULATORS_DIR gives.
std::string binary_path(std::string_view program) {
    // TESSARY_SIM_DIR is a string literal joined at compile time: "relay-sim" becomes that folder
    // plus "/relay-sim".
    return std::string(TESSARY_SIM_DIR "/") + std::string(program);
}

}  // namespace

SimProcess::SimProcess(std::string_view program, std::vector<std::string> args) {
    // Only an element exactly equal to "--port" counts, so with {"--port=5"} the "--port", "0"
    // pair is still put in front.
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
        args.insert(args.begin(), {"--port", "0"});
    }
    std::vector<std::string> argv{binary_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        child_ = std::make_unique<ChildProcess>(std::move(argv));
    } catch (const std::exception& error) {
        // On failure child_ stays null and no reader starts, so the destructor skips the join and
        // exit_status() gives -1.
        ADD_FAILURE() << error.what();
        return;
    }
    reader_ = std::thread([this, fd = ::fileno(child_->output())] { read_lines(fd); });
}

SimProcess::~SimProcess() {
    kill();
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Keeps any partial line in `pending` across reads and publishes each read's complete lines in one
// batch under one lock.
void SimProcess::read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        std::size_t end;
        std::vector<std::string> complete;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            // The newline is dropped, but a "\r" before it stays in the line.
            complete.emplace_back(pending, start, end - start);
            start = end + 1;
        }
        // A chunk "ab\ncd" publishes "ab" and keeps "cd" for the next read.
        pending.erase(0, start);
        if (!complete.empty()) {
            std::lock_guard lock(mutex_);
            for (auto& line : complete) {
                lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
        // A last line without a newline is still published when the output ends.
        lines_.push_back(std::move(pending));
    }
    output_closed_ = true;
    changed_.notify_all();
}

std::size_t SimProcess::count_locked(std::string_view substring) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(),
        [&](const std::string& line) { return line.find(substring) != std::string::npos; }));
}

std::optional<std::size_t> SimProcess::find_locked(std::string_view substring,
                                                   std::size_t from) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(substring) != std::string::npos) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SimProcess::wait_for(std::string_view substring,
                                                std::chrono::milliseconds timeout,
                                                std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    // The predicate stores the match, so the line found while waiting is the one returned, without
    // searching lines_ again.
    changed_.wait_for(lock, timeout, [&] {
        found = find_locked(substring, from);
        return found || output_closed_;
    });
    if (!found) {
        found = find_locked(substring, from);
    }
    if (!found) {
        return std::nullopt;
    }
    // Returns a copy taken under the lock, because lines_ can grow once the lock is released.
    return lines_[*found];
}

bool SimProcess::wait_for_line(std::string_view substring, std::chrono::milliseconds timeout) {
    return wait_for(substring, timeout).has_value();
}

bool SimProcess::wait_for_count(std::string_view substring, std::size_t n,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // If the output closes with fewer than n matches, this gives false without waiting out the
    // timeout.
    changed_.wait_for(lock, timeout,
                      [&] { return output_closed_ || count_locked(substring) >= n; });
    return count_locked(substring) >= n;
}

std::size_t SimProcess::count(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    return count_locked(substring);
}

std::vector<std::string> SimProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t SimProcess::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> SimProcess::matching(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.find(substring) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::uint16_t SimProcess::wait_for_port(std::string_view prefix) const {
    // rfind(prefix, 0) == 0 tests for a prefix, so only lines beginning with `prefix` match, not
    // lines that merely contain it.
    const auto starts = [&](const std::string& line) { return line.rfind(prefix, 0) == 0; };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kStartTimeout, [&] {
        return output_closed_ || std::any_of(lines_.begin(), lines_.end(), starts);
    });
    const auto line = std::find_if(lines_.begin(), lines_.end(), starts);
    if (line == lines_.end()) {
        return 0;
    }
    const auto colon = line->rfind(':');
    unsigned value = 0;
    if (colon != std::string::npos) {
        std::from_chars(line->data() + colon + 1, line->data() + line->size(), value);
    }
    return static_cast<std::uint16_t>(value);
}

void SimProcess::kill() {
    if (child_) {
        child_->stop();
    }
}

int SimProcess::exit_status() const {
    // -1 also covers a simulator that was never started.
    return child_ ? child_->exit_status() : -1;
}

}  // namespace tessary
