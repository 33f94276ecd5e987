// The end-to-end tests' terminal: one program in a tmux pane of a tmux server of our own (its
// own socket), driven with send-keys and read back with capture-pane. The pane's shell runs a
// script: `prelude` (environment changes, signal dispositions), the terminal modes before, the
// command, its exit status, the terminal modes after; then it stays open so the screen can
// still be read. Files of the run live in a directory of its own, removed with the pane.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessary {

// The pane's size in cells.
struct PaneSize {
    int width = 120;
    int height = 40;
};

class TmuxPane {
  public:
    using Size = PaneSize;
    // The command line to run, given the pane's directory (for a log file, say).
    using Command = std::function<std::string(const std::string& dir)>;

    explicit TmuxPane(const Command& command, Size size = {}, const std::string& prelude = "");
    ~TmuxPane();
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    static bool tmux_installed();

    // A tmux command on this pane's server; what it printed (stderr included).
    std::string tmux(const std::string& args) const;
    void keys(const std::string& keys) const;

    std::string screen() const;
    std::vector<std::string> screen_lines() const;
    bool shows_now(const std::string& text) const;
    // Waits until the screen shows `text`.
    bool shows(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // "1" while the program is on the alternate screen, "0" when it is not.
    std::string alternate_on() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::string file(const std::string& name) const;
    bool has_file(const std::string& name) const;
    // The program's log, when its command writes it to DIR/viewer.log.
    std::string log() const { return file("viewer.log"); }
    // Waits until the log holds `text`.
    bool logged(const std::string& text) const;
    std::size_t log_count(const std::string& text) const;

    // The command ended and the modes after were recorded; exited() waits up to 20 s for it.
    bool finished() const { return has_file("after"); }
    bool exited() const;
    std::string status() const { return file("status"); }
    bool modes_restored() const { return file("before") == file("after"); }
    std::string dump() const { return "screen:\n" + screen() + "\nlog:\n" + log(); }

  private:
    std::filesystem::path dir_;
    std::string socket_;
    static inline int counter_ = 0;
};

}  // namespace tessary
