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

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class ChildProcess {
  public:
    // Starts argv[0] with argv; its standard output goes to a pipe read by the caller.
    explicit ChildProcess(std::vector<std::string> argv) {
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
            throw std::runtime_error("fork failed");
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
