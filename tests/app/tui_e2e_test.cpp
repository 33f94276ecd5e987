// End to end: run_tui in a real terminal (a tmux pane), driven by tmux send-keys and read back
// with capture-pane. The test binary re-executes itself with --tui-fixture inside the pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell.hpp"
#include "terminal/terminal.hpp"
#include "tmux_pane.hpp"
#include "tui/run.hpp"
#include "tui/state.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The text is written to a temporary name and then renamed. A reader polling the path therefore
// sees either no file or the whole text, because rename replaces within one directory in a single
// step.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path.string() + ".tmp");
    out << text;
    out.close();
    fs::rename(path.string() + ".tmp", path);
}

// ---- The fixture: what runs inside the pane. ----------------------------------------------

std::string describe_outcome(const Result<RunOutcome>& result) {
    // Gives each outcome the text the tests compare. Any result that is neither an error, Quit nor
    // SwitchSymbol is reported as ReloadSettings.
    if (!result) return "error: " + result.error().message;
    if (std::holds_alternative<RunOutcome::Quit>(result->value)) return "Quit";
    if (const auto* s = std::get_if<RunOutcome::SwitchSymbol>(&result->value)) {
        return "SwitchSymbol " + s->symbol;
    }
    return "ReloadSettings";
}

// Runs inside the pane. It writes its pid so the driver can signal it, fills the state with fixed
// values (symbol E2E, depth 5, port 7497, a known key) and runs run_tui. The outcome file is
// written only when run_tui returns, so a process killed by a signal leaves none.
int run_fixture(const fs::path& dir) {
    // As the program does at start-up, before any thread exists.
    terminal::set_up_locale();
    write_file(dir / "pid", std::to_string(::getpid()));
    SharedStateOptions options;
    options.symbol = "E2E";
    options.host = "127.0.0.1";
    options.port = 7497;
    options.api_key = "e2e-secret";
    options.depth = 5;
    options.ibkr_rows = 10;
    SharedState state = make_shared_state(options, std::make_shared<std::atomic<bool>>(true));
    {
        // The braces release the book's lock before run_tui takes the state.
        auto book = state.order_book->lock();
        // One bid of 500 at 10.00 and one ask of 250 at 10.02 make the row the first end-to-end
        // test finds on the screen.
        book->apply_update(
            DepthUpdate{"NSDQ", 10.00, 500, 0, BookSide::Bid, DepthOperation::Insert});
        book->apply_update(
            DepthUpdate{"ARCA", 10.02, 250, 0, BookSide::Ask, DepthOperation::Insert});
    }
    // A single print gives the tape a known row with time 09:30:00, price 10.01, size 100 and
    // venue IEX.
    state.trades->lock()->push_back(TradePrint{"09:30:00", "IEX", 10.01, 100});
    write_file(dir / "outcome", describe_outcome(run_tui(std::move(state))));
    return 0;
}

// Runs before gtest: the fixture mode takes over the process when its argument is present.
const bool kFixtureMode = [] {
    // The initializer runs during static initialization, before main and so before gtest.
    // /proc/self/cmdline holds the arguments separated by NUL bytes.
    std::ifstream cmdline("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    // Given --tui-fixture and a directory, the process runs the fixture and exits with its result,
    // so gtest never starts inside the pane.
    if (args.size() >= 3 && args[1] == "--tui-fixture") std::exit(run_fixture(args[2]));
    return false;
}();

// ---- The driver. ---------------------------------------------------------------------------

bool have_tmux() {
    // Tests that need a pane skip when tmux is missing.
    return TmuxPane::tmux_installed();
}

// The fixture in a 100 x 30 pane; `prelude` is shell commands (the environment, signal
// dispositions) run before it.
class Pane : public TmuxPane {
  public:
    explicit Pane(const std::string& prelude = "")
        : TmuxPane(
              [](const std::string& d) {
                  // The binary re-runs itself through /proc/self/exe, with the path single-quoted
                  // for the shell and the directory d given by TmuxPane.
                  return "'" + fs::read_symlink("/proc/self/exe").string() + "' --tui-fixture " + d;
              },
              {100, 30}, prelude) {}
};

std::size_t display_width(const std::string& line) {
    std::size_t cells = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a three-byte box
    // character counts as one cell.
    for (unsigned char c : line) cells += (c & 0xC0) != 0x80 ? 1 : 0;
    return cells;
}

TEST(TuiEndToEnd, DrawsAtTheTerminalSizeActsOnKeysAndRestoresTheTerminal) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Pane pane;
    ASSERT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 5 "); })) << pane.screen();
    // "1" means the pane is on the alternate screen while the program runs.
    EXPECT_EQ(pane.alternate_on(), "1");
    std::vector<std::string> screen = pane.screen_lines();
    ASSERT_EQ(screen.size(), 30u);
    // Book block over columns 0..64 (65 % of 100), the tape over 65..99.
    EXPECT_EQ(screen[0].rfind("┌ E2E L2 Book ", 0), 0u) << screen[0];
    EXPECT_EQ(display_width(screen[0]), 100u) << screen[0];
    // The book's right corner is followed straight away by the tape's left corner and title.
    EXPECT_NE(screen[0].find("┐┌ T&S "), std::string::npos) << screen[0];
    EXPECT_EQ(screen[29].rfind("└", 0), 0u);
    // One rendered row holds the bid and ask seeded by the fixture, with size bars on each side of
    // the separator.
    EXPECT_TRUE(pane.shows_now("      500 ██████████    10.00 │ 10.02    █████      250"));
    EXPECT_TRUE(pane.shows_now(" 09:30:00    10.01     100  IEX"));

    // "+" raises the depth from 5 to 6, which shows in the status line.
    pane.keys("+");
    EXPECT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 6 "); }));
    pane.keys("c");
    EXPECT_TRUE(wait_until([&] { return pane.shows_now("┌ Price "); }));
    pane.keys("?");
    EXPECT_TRUE(wait_until([&] { return pane.shows_now("┌ Keybindings "); }));
    pane.keys("x");
    EXPECT_TRUE(wait_until([&] { return !pane.shows_now("Keybindings"); }));
    // The settings dialog shows the key masked, and the fixture's key text must not appear
    // anywhere.
    pane.keys("o");
    EXPECT_TRUE(wait_until([&] { return pane.shows_now("  API Key    **********"); }));
    EXPECT_FALSE(pane.shows_now("e2e-secret"));
    pane.keys("Escape");
    EXPECT_TRUE(wait_until([&] { return !pane.shows_now("API Key"); }));
    pane.keys("q");

    ASSERT_TRUE(wait_until([&] { return pane.finished(); }));
    EXPECT_EQ(pane.file("outcome"), "Quit");
    // The status file holds the shell's exit status, 0 after a normal quit.
    EXPECT_EQ(pane.file("status"), "0\n");
    EXPECT_EQ(pane.alternate_on(), "0");
    // The after file must equal the before one and show icanon and echo, so canonical mode and
    // echo are back on.
    EXPECT_EQ(pane.file("after"), pane.file("before"));
    EXPECT_NE(pane.file("after").find(" icanon"), std::string::npos);
    EXPECT_NE(pane.file("after").find(" echo"), std::string::npos);
}

TEST(TuiEndToEnd, EndingKeysGiveTheirOutcome) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        std::vector<std::string> keys;
        std::string outcome;
    };
    // Each case starts a fresh pane. An entry after "-l" is sent literally and carries its own
    // shell quoting: "' abc'" types a leading space, and the outcome ABC shows the symbol is
    // trimmed and upper-cased. The settings case tabs to the port, erases its four digits and
    // types the new port.
    const std::vector<Case> cases = {
        {{"C-c"}, "Quit"},  // raw mode: Ctrl+C is a key, not SIGINT
        {{"M-q"}, "Quit"},
        {{"/", "-l", "' abc'", "Enter"}, "SwitchSymbol ABC"},
        {{"o", "Tab", "BSpace", "BSpace", "BSpace", "BSpace", "-l", "+8080", "Enter"},
         "ReloadSettings"},
    };
    for (const Case& c : cases) {
        Pane pane;
        ASSERT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 5 "); }));
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            if (c.keys[i] == "-l") {
                // ++i consumes the entry after "-l", so the loop skips it on the next pass.
                pane.keys("-l " + c.keys[++i]);
            } else {
                pane.keys(c.keys[i]);
            }
        }
        ASSERT_TRUE(wait_until([&] { return pane.finished(); })) << c.outcome;
        EXPECT_EQ(pane.file("outcome"), c.outcome);
        EXPECT_EQ(pane.alternate_on(), "0") << c.outcome;
        EXPECT_EQ(pane.file("after"), pane.file("before")) << c.outcome;
        // Only the settings case writes the file, and the saved host must still be the fixture's
        // 127.0.0.1.
        if (c.outcome == "ReloadSettings") {
            std::string saved = pane.file(".config/quorvanta/tessary-tui.json");
            EXPECT_NE(saved.find("8080"), std::string::npos) << saved;
            EXPECT_NE(saved.find("\"127.0.0.1\""), std::string::npos) << saved;
        }
    }
}

// Keys as the terminal sends them, read by the backend: where the terminal description knows
// the sequence (TERM=screen, as tmux sets it) and where it does not (vt100 has no BackTab;
// neither knows Ctrl+Left, which tmux sends as ESC [ 1 ; 5 D).
TEST(TuiEndToEnd, BackendKeyTable) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        std::string name;
        std::string term;  // empty: as tmux sets it
        std::vector<std::string> keys;
        std::string outcome;
        std::string saved_host;  // the host in the saved settings, for ReloadSettings
    };
    // The settings dialog opens on the host; its port field holds 7497.
    const std::vector<std::string> port_8080 = {"BSpace", "BSpace", "BSpace", "BSpace",
                                                "-l",     "8080",   "Enter"};
    // Appends the keys that erase the four digits of 7497, type 8080 and press Enter.
    auto with_port = [&](std::vector<std::string> keys) {
        keys.insert(keys.end(), port_8080.begin(), port_8080.end());
        return keys;
    };
    // One Tab moves from the host to the port and two reach the key, so two BackTabs from the host
    // wrap round through the key to the port. Ctrl+Q and the unknown sequences must neither end
    // the program nor type stray characters, since the text and Enter after them still give
    // exactly X or AB.
    const std::vector<Case> cases = {
        {"BackTab twice reaches the port", "", with_port({"o", "BTab", "BTab"}), "ReloadSettings",
         "127.0.0.1"},
        {"BackTab as ESC [ Z", "vt100", with_port({"o", "BTab", "BTab"}), "ReloadSettings",
         "127.0.0.1"},
        {"Ctrl+Q does not quit", "", {"C-q", "/", "-l", "x", "Enter"}, "SwitchSymbol X", ""},
        {"Ctrl+L types L in the symbol dialog", "", {"/", "C-l", "Enter"}, "SwitchSymbol L", ""},
        {"unknown CSI in the symbol dialog",
         "",
         {"/", "C-Left", "-l", "ab", "Enter"},
         "SwitchSymbol AB",
         ""},
        {"unknown CSI in the symbol dialog, vt100",
         "vt100",
         {"/", "C-Right", "-l", "ab", "Enter"},
         "SwitchSymbol AB",
         ""},
        {"unknown SS3 in the symbol dialog",
         "",
         {"/", "-H", "1b 4f 35 50", "-l", "ab", "Enter"},
         "SwitchSymbol AB",
         ""},
        {"unknown CSI in the settings dialog", "vt100", with_port({"o", "C-Left", "Tab"}),
         "ReloadSettings", "127.0.0.1"},
        {"Alt+[ alone still types [", "", {"/", "M-[", "Enter"}, "SwitchSymbol [", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty term leaves TERM as tmux sets it; otherwise the prelude exports the named one
        // before the fixture starts.
        Pane pane(c.term.empty() ? "" : "export TERM=" + c.term);
        ASSERT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 5 "); }))
            << pane.screen();
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            if (c.keys[i] == "-l") {
                // Here the loop adds the single quotes, so the entries after "-l" are plain text.
                pane.keys("-l '" + c.keys[++i] + "'");
            } else if (c.keys[i] == "-H") {
                pane.keys("-H " + c.keys[++i]);  // one byte per hexadecimal word
            } else {
                pane.keys(c.keys[i]);
            }
        }
        ASSERT_TRUE(wait_until([&] { return pane.finished(); })) << pane.screen();
        EXPECT_EQ(pane.file("outcome"), c.outcome);
        // Only ReloadSettings cases give a host, and then the file must hold it along with the new
        // port.
        if (!c.saved_host.empty()) {
            std::string saved = pane.file(".config/quorvanta/tessary-tui.json");
            EXPECT_NE(saved.find("\"host\": \"" + c.saved_host + "\""), std::string::npos) << saved;
            EXPECT_NE(saved.find("8080"), std::string::npos) << saved;
        }
    }
}

// Without a terminal on the input, set-up fails before anything reaches the output, and the
// error says why.
TEST(TuiEndToEnd, InputThatIsNotATerminalWritesNothing) {
    char name[] = "/tmp/tessary-e2e-XXXXXX";
    const fs::path dir = ::mkdtemp(name);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // No tmux is used here. The shell runs the fixture with /dev/null as input and both output
    // streams going to one file.
    const std::string command = "TERM=xterm '" + self + "' --tui-fixture " + dir.string() +
                                " < /dev/null > " + dir.string() + "/stdout 2>&1";
    // run_fixture returns 0 whatever run_tui returned, so the shell's status is 0 and the failure
    // shows only in the outcome file.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The message ends with the system's text for ENOTTY, raised when switching a non-terminal
    // input to raw mode.
    EXPECT_EQ(read_file(dir / "outcome"),
              "error: Failed to switch the terminal to raw mode: Inappropriate ioctl for device");
    // Nothing, not even an escape sequence, may have been written before the failure.
    EXPECT_EQ(read_file(dir / "stdout"), "");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Started with SIGHUP ignored (as nohup does), the program keeps it ignored; SIGTERM still
// restores the terminal and kills.
TEST(TuiEndToEnd, AnIgnoredHangUpStaysIgnored) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    // trap '' HUP makes the shell ignore SIGHUP, and the fixture starts with it still ignored.
    Pane pane("trap '' HUP");
    ASSERT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 5 "); }));
    // The fixture itself writes the pid file before run_tui.
    ASSERT_TRUE(wait_until([&] { return pane.has_file("pid"); }));
    const pid_t pid = std::stoi(pane.file("pid"));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    // Still there and still reading keys.
    pane.keys("+");
    ASSERT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 6 "); })) << pane.screen();
    EXPECT_FALSE(pane.finished());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return pane.finished(); }));
    // A shell reports death by signal n as 128 + n, so this is SIGTERM's default action, taken
    // after the terminal was restored.
    EXPECT_EQ(pane.file("status"), std::to_string(128 + SIGTERM) + "\n");
    EXPECT_EQ(pane.alternate_on(), "0");
    EXPECT_EQ(pane.file("after"), pane.file("before"));
}

TEST(TuiEndToEnd, FatalSignalsRestoreTheTerminalThenKill) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        Pane pane;
        ASSERT_TRUE(wait_until([&] { return pane.shows_now(" E2E L2 | Depth: 5 "); }));
        ASSERT_TRUE(wait_until([&] { return pane.has_file("pid"); }));
        pid_t pid = std::stoi(pane.file("pid"));
        ASSERT_EQ(::kill(pid, signal_number), 0);
        ASSERT_TRUE(wait_until([&] { return pane.finished(); })) << signal_number;
        // Killed before run_tui returned, the fixture never writes its outcome.
        EXPECT_FALSE(pane.has_file("outcome"));
        // The shell reports death by the signal: the default action was taken.
        EXPECT_EQ(pane.file("status"), std::to_string(128 + signal_number) + "\n");
        EXPECT_EQ(pane.alternate_on(), "0") << signal_number;
        EXPECT_EQ(pane.file("after"), pane.file("before")) << signal_number;
    }
}

}  // namespace
}  // namespace tessary
