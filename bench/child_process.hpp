// A child process of a benchmark that cannot outlive it. It runs in its own process group with
// PR_SET_PDEATHSIG, so the kernel kills it when the thread that started it ends, whatever way the
// benchmark goes (a crash or an exit() included); the destructor ends it normally (SIGTERM to its
// group, then SIGKILL). Start it from the thread that lives longest, the main thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A simulator a benchmark starts: the build's own, or the one in $TESSARY_PEER_DIR.
inline std::string peer_path(const std::string& name) {
    const char* dir = std::getenv("TESSARY_PEER_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : TESSARY_BINARY_DIR) + "/" + name;
}

// A benchmark's main: an exception ends it with a line on stderr and status 1. Left to escape
// main, it would abort the program without unwinding, so no destructor would end the children.
template <class Body>
int run_main(const char* name, Body body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name, error.what());
        return 1;
    }
}

class ChildProcess {
  public:
    // Starts argv[0] with argv; its standard output goes to a pipe read by the caller.
    // Throws std::runtime_error, naming the program, when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv) {
        // A failed exec shows in the child only; a program that is not there is told here.
        if (::access(argv.at(0).c_str(), X_OK) != 0) {
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
        }
        std::vector<char*> words;
        for (auto& word : argv) {
            words.push_back(word.data());
        }
        words.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("cannot start " + argv[0] + ": fork failed");
        }
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            ::setpgid(0, 0);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(words[0], words.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(out[1]);
        out_ = ::fdopen(out[0], "r");
    }
    ~ChildProcess() {
        stop();
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    FILE* output() const { return out_; }
    pid_t pid() const { return pid_; }

    // SIGTERM to the group, up to 5 s, then SIGKILL. Idempotent. The output stream stays open
    // until the destructor, so a reader thread sees its end and can be joined first.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        pid_t done = 0;
        while ((done = ::waitpid(pid_, nullptr, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace bench
