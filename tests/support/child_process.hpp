// A child process of a test or a benchmark that cannot outlive it. It runs in a process group of
// its own with PR_SET_PDEATHSIG, so the kernel kills it when the thread that started it ends,
// whatever way the parent goes (a crash or an exit() included); the destructor ends the whole
// group (SIGTERM, then SIGKILL), so nothing it started is left behind. Start it from the thread
// that lives longest.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tessary {

class ChildProcess {
  public:
    // Starts argv[0] with argv; its standard output goes to a pipe the caller reads (output()).
    // Throws std::runtime_error "cannot start PROGRAM: REASON" when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The read end of the child's standard output. It stays open until the destructor, so a
    // reader thread sees its end after stop() and can be joined first.
    FILE* output() const { return out_; }
    pid_t pid() const { return pid_; }

    // SIGTERM to the group, a wait of up to 5 s, then SIGKILL. Idempotent.
    void stop();
    // After stop(): the exit status (-1: ended by a signal, or never started).
    int exit_status() const { return exit_status_; }

  private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace tessary
