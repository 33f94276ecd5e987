// The TWS simulator as a child process of a test: started with --port 0 (unless the arguments
// name a port), its event lines collected by a reader thread, ended by the destructor. The child
// is in a process group of its own and ends with the thread that started it (PR_SET_PDEATHSIG),
// so a crashed or killed test leaves no simulator behind: construct it on the test's own thread.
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

class TwsSimProcess {
  public:
    // Starts tws-sim of the build directory with `args` and waits (up to 10 s) for its
    // "listening tws" line; a test failure is recorded when it does not come.
    explicit TwsSimProcess(std::vector<std::string> args = {});
    // Ends the simulator (SIGTERM to its group, then SIGKILL if it lingers) and joins the reader.
    ~TwsSimProcess();
    TwsSimProcess(const TwsSimProcess&) = delete;
    TwsSimProcess& operator=(const TwsSimProcess&) = delete;

    // The port of the "listening tws HOST:PORT" line; 0 if there was none.
    std::uint16_t port() const;
    // "127.0.0.1:PORT", the address text the client connects to.
    std::string address() const;

    // Waits until some event line at index `from` or later contains `substring` and returns it;
    // nullopt when the timeout passed first or the simulator ended without such a line.
    std::optional<std::string> wait_for(std::string_view substring,
                                        std::chrono::milliseconds timeout, std::size_t from = 0);
    // The same, as a yes/no.
    bool wait_for_line(std::string_view substring, std::chrono::milliseconds timeout);
    // Waits until `n` event lines contain `substring`.
    bool wait_for_count(std::string_view substring, std::size_t n,
                        std::chrono::milliseconds timeout);
    std::size_t count(std::string_view substring) const;
    std::vector<std::string> lines() const;
    // The number of lines so far: a `from` for wait_for that looks only at what comes next.
    std::size_t line_count() const;
    // The lines that contain `substring`, in order.
    std::vector<std::string> matching(std::string_view substring) const;

    // SIGTERM, a wait of up to 5 s, then SIGKILL. Idempotent.
    void kill();
    // After kill() or the simulator's own end: its exit status (-1: ended by a signal or still
    // running).
    int exit_status() const;

  private:
    void read_lines(int fd);
    std::size_t count_locked(std::string_view substring) const;
    std::optional<std::size_t> find_locked(std::string_view substring, std::size_t from) const;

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
