// The relay simulator as a child process of a test: started with --port 0 (unless the
// arguments name a port), its event lines collected by a reader thread, ended by the
// destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary {

class RelaySimProcess {
  public:
    // Starts relay-sim of the build directory with `args` and waits (up to 10 s) for its
    // "listening ws" line; a test failure is recorded when it does not come.
    explicit RelaySimProcess(std::vector<std::string> args);
    // Ends the simulator (SIGTERM, then SIGKILL if it lingers) and joins the reader. The kernel
    // kills it should the test die first (it is started with PR_SET_PDEATHSIG, in its own group).
    ~RelaySimProcess();
    RelaySimProcess(const RelaySimProcess&) = delete;
    RelaySimProcess& operator=(const RelaySimProcess&) = delete;

    // The port of the "listening ws HOST:PORT" line; 0 if there was none.
    std::uint16_t port() const;
    // The port of the "listening quic HOST:PORT" line, waiting up to 10 s for it; 0 if none.
    std::uint16_t quic_port() const;

    // Waits until some event line contains `substring`; false when the timeout passed first
    // or the simulator ended without such a line.
    bool wait_for_line(std::string_view substring, std::chrono::milliseconds timeout);
    // Waits until `n` event lines contain `substring`.
    bool wait_for_count(std::string_view substring, std::size_t n,
                        std::chrono::milliseconds timeout);
    std::size_t count(std::string_view substring) const;
    std::vector<std::string> lines() const;

    // SIGTERM, a wait of up to 5 s, then SIGKILL. Idempotent.
    void kill();
    // After kill() or the simulator's own end: its exit status (-1: ended by a signal or still
    // running).
    int exit_status() const;

  private:
    void read_lines(int fd);
    std::uint16_t port_of(std::string_view prefix) const;
    std::size_t count_locked(std::string_view substring) const;

    pid_t pid_ = -1;
    int exit_status_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;
    std::uint16_t port_ = 0;
    std::thread reader_;
};

}  // namespace tessary
