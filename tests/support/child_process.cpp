#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessary {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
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
        throw std::runtime_error("cannot start " + argv[0] + ": pipe: " + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        const int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec. Default signal handling and an
        // empty mask, whatever the parent's threads have set.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(words[0], words.data(), environ);
        ::_exit(127);
    }
    // Set here too, so that the group exists before either side goes on.
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
}

ChildProcess::~ChildProcess() {
    stop();
    if (out_ != nullptr) {
        std::fclose(out_);
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(-pid_, SIGTERM);
    // Waits without reaping: while the leader is unreaped its id cannot name another group, so
    // the SIGKILL below reaches only what it left behind (or the leader itself, if it lingers).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid_ && WIFEXITED(status)) {
        exit_status_ = WEXITSTATUS(status);
    }
    pid_ = -1;
}

}  // namespace tessary
