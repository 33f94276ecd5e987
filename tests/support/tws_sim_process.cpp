#include "tws_sim_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

extern char** environ;

namespace tessary {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr std::string_view kListening = "listening tws ";

// The build directory holds the test programs and tws-sim side by side. This library is compiled
// without the tests' TESSARY_BINARY_DIR, so the directory comes from the running program.
std::string tws_sim_binary() {
#ifdef TESSARY_BINARY_DIR
    return TESSARY_BINARY_DIR "/tws-sim";
#else
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "tws-sim";
    }
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "tws-sim";
#endif
}

}  // namespace

TwsSimProcess::TwsSimProcess(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
        args.insert(args.begin(), {"--port", "0"});
    }
    args.insert(args.begin(), {"--parent-pid", std::to_string(getpid())});
    const std::string binary = tws_sim_binary();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // A group of its own, so kill() reaches everything it may start; default signal handling
    // and an empty mask, whatever the test's threads have set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
        return;
    }
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    const auto line = wait_for(kListening, kStartTimeout);
    if (!line || line->rfind(kListening, 0) != 0) {
        ADD_FAILURE() << "tws-sim did not report its port";
        return;
    }
    const auto colon = line->rfind(':');
    unsigned value = 0;
    if (colon != std::string::npos) {
        std::from_chars(line->data() + colon + 1, line->data() + line->size(), value);
    }
    port_ = static_cast<std::uint16_t>(value);
}

TwsSimProcess::~TwsSimProcess() {
    kill();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void TwsSimProcess::read_lines(int fd) {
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
            complete.emplace_back(pending, start, end - start);
            start = end + 1;
        }
        pending.erase(0, start);
        if (!complete.empty()) {
            std::lock_guard lock(mutex_);
            for (auto& line : complete) {
                lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
        lines_.push_back(std::move(pending));
    }
    output_closed_ = true;
    changed_.notify_all();
}

std::size_t TwsSimProcess::count_locked(std::string_view substring) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(),
        [&](const std::string& line) { return line.find(substring) != std::string::npos; }));
}

std::optional<std::size_t> TwsSimProcess::find_locked(std::string_view substring,
                                                      std::size_t from) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(substring) != std::string::npos) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> TwsSimProcess::wait_for(std::string_view substring,
                                                   std::chrono::milliseconds timeout,
                                                   std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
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
    return lines_[*found];
}

bool TwsSimProcess::wait_for_line(std::string_view substring, std::chrono::milliseconds timeout) {
    return wait_for(substring, timeout).has_value();
}

bool TwsSimProcess::wait_for_count(std::string_view substring, std::size_t n,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout,
                      [&] { return output_closed_ || count_locked(substring) >= n; });
    return count_locked(substring) >= n;
}

std::size_t TwsSimProcess::count(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    return count_locked(substring);
}

std::vector<std::string> TwsSimProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t TwsSimProcess::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> TwsSimProcess::matching(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.find(substring) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::uint16_t TwsSimProcess::port() const {
    return port_;
}

std::string TwsSimProcess::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void TwsSimProcess::kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(-pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        ::kill(-pid_, SIGKILL);
        done = waitpid(pid_, &status, 0);
    }
    if (done == pid_ && WIFEXITED(status)) {
        exit_status_ = WEXITSTATUS(status);
    }
    pid_ = -1;
}

int TwsSimProcess::exit_status() const {
    return exit_status_;
}

}  // namespace tessary
