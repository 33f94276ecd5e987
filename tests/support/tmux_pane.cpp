/*
 * Runs one command in a detached tmux session on a private server socket and reads its results
 * back. The constructor makes a temporary directory and writes a shell script there. The script
 * records the stty modes, runs the command, records its exit status and the modes again, then
 * sleeps so the pane stays readable. Every other method either goes through tmux() with this
 * object's socket or reads files from that directory. The destructor kills the server and removes
 * the directory.
 */
#include "tmux_pane.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell.hpp"
#include "wait.hpp"

namespace tessary {

namespace fs = std::filesystem;

namespace {

// Every pane command addresses session "app", the one the constructor creates.
constexpr const char* kTarget = " -t app";

// Written whole under a temporary name first: the test may read the file at any moment.
std::string recorded(const std::string& command, const std::string& file) {
    // A rename within one directory swaps the name in one step, so readers never see half-written
    // output. For example, recorded("echo $?", D + "/status") gives "echo $? > D/status.tmp; mv
    // D/status.tmp D/status".
    return command + " > " + file + ".tmp; mv " + file + ".tmp " + file;
}

}  // namespace

TmuxPane::TmuxPane(const Command& command, Size size, const std::string& prelude) {
    char name[] = "/tmp/tessary-e2e-XXXXXX";
    dir_ = ::mkdtemp(name);
    // The PID plus a per-process counter gives separate tmux servers both to panes in one test run
    // and to test processes running in parallel.
    socket_ = "tessary-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    const std::string d = dir_.string();
    // ulimit -c 0 turns off core dumps, and HOME points into the pane directory. Status is
    // recorded before "after", so once finished() sees "after" the status file already exists. The
    // final sleep keeps the pane open for capture.
    const std::string script = prelude + "\nulimit -c 0; export HOME=" + d + "; stty -a > " + d +
                               "/before; " + command(d) + "; " +
                               recorded("echo $?", d + "/status") + "; " +
                               recorded("stty -a", d + "/after") + "; exec sleep 600";
    std::ofstream(dir_ / "script.sh") << script << "\n";
    tmux("new-session -d -x " + std::to_string(size.width) + " -y " + std::to_string(size.height) +
         " -s app 'sh " + d + "/script.sh'");
}

TmuxPane::~TmuxPane() {
    // Because tmux() passes -L with this pane's socket, kill-server ends only this pane's own
    // server.
    tmux("kill-server");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool TmuxPane::tmux_installed() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

std::string TmuxPane::tmux(const std::string& args) const {
    // 2>&1 folds tmux's error messages into the returned text.
    return run_command("tmux -L " + socket_ + " " + args + " 2>&1");
}

void TmuxPane::keys(const std::string& keys) const {
    tmux(std::string("send-keys") + kTarget + " " + keys);
}

std::string TmuxPane::screen() const {
    return tmux(std::string("capture-pane -p") + kTarget);
}

std::vector<std::string> TmuxPane::screen_lines() const {
    std::vector<std::string> lines;
    std::stringstream text(screen());
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool TmuxPane::shows_now(const std::string& text) const {
    return screen().find(text) != std::string::npos;
}

bool TmuxPane::shows(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return shows_now(text); }, timeout);
}

std::string TmuxPane::alternate_on() const {
    const std::string value =
        tmux(std::string("display-message -p") + kTarget + " '#{alternate_on}'");
    // display-message prints the value followed by a newline, and keeping the text before it
    // yields the bare "1" or "0".
    return value.substr(0, value.find('\n'));
}

std::string TmuxPane::file(const std::string& name) const {
    return read_file(dir_ / name);
}

bool TmuxPane::has_file(const std::string& name) const {
    return fs::exists(dir_ / name);
}

bool TmuxPane::logged(const std::string& text) const {
    return wait_until([&] { return log().find(text) != std::string::npos; });
}

std::size_t TmuxPane::log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    // Each search restarts one byte past the last hit, so overlapping matches count: "aa" in "aaa"
    // counts 2.
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
        ++n;
    }
    return n;
}

bool TmuxPane::exited() const {
    return wait_until([&] { return finished(); });
}

}  // namespace tessary
