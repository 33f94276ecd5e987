// A simulator (relay-sim, tws-sim) as a child process of a test: its event lines collected by a
// reader thread, ended by the destructor. It is a ChildProcess, so a crashed or killed test leaves
// no simulator behind: construct it on the test's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace tessary {

class SimProcess {
  public:
    // Ends the simulator (SIGTERM to its group, then SIGKILL if it lingers) and joins the reader.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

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

  protected:
    // Starts `program` of the build directory with `args` ("--port 0" first unless they name a
    // port); a test failure is recorded when it cannot be started.
    SimProcess(std::string_view program, std::vector<std::string> args);

    // The port of the first "PREFIX HOST:PORT" line, waiting up to 10 s for it; 0 if none came.
    std::uint16_t wait_for_port(std::string_view prefix) const;

  private:
    void read_lines(int fd);
    std::size_t count_locked(std::string_view substring) const;
    std::optional<std::size_t> find_locked(std::string_view substring, std::size_t from) const;

    std::unique_ptr<ChildProcess> child_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;
    std::thread reader_;
};

}  // namespace tessary
