// test label: concurrent
// Mode runs against the relay simulator, in one process: the WebSocket feed, the forwarders, the
// band client and the frame drawing all run together (this file also runs under ThreadSanitizer).
// The terminal is replaced by a backend that types keys once the screen shows what a step waits
// for.
#include "mode_run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/settings.hpp"
#include "log_capture.hpp"
#include "relay_sim_process.hpp"
#include "tui/run.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using terminal::KeyCode;
using terminal::KeyEvent;

// Each row is searched on its own, so a text only matches if it fits within one row of the frame.
bool screen_has(const widgets::Buffer& frame, std::string_view text) {
    for (int y = 0; y < frame.area().height; ++y) {
        if (frame.row_text(y).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// One step: once every text in `wait_for` is on the screen, the keys are typed.
struct Step {
    // All of these must be on the most recently drawn frame at the same time; an empty list is met
    // by the first frame drawn.
    std::vector<std::string> wait_for;
    // These are typed after the condition is met, one key per later poll, before the next step is
    // looked at.
    std::vector<KeyEvent> keys;
};

// A terminal that follows a script across the runs of one mode-run loop. It fails the run when
// a step waits longer than the deadline, so a feed that never fills the screen ends the test.
class ScriptBackend : public terminal::Backend {
  public:
    explicit ScriptBackend(std::deque<Step> steps) : steps_(std::move(steps)) {}

    // The screen is a fixed 140 × 45, so the texts the scripts wait for come from the same layout
    // on every run.
    widgets::Rect size() const override { return widgets::Rect{0, 0, 140, 45}; }
    // Drawing only keeps a copy of the frame; poll checks the steps against it, and last() exposes
    // it to the test.
    Result<void> draw(const widgets::Buffer& frame) override {
        last_ = frame;
        return {};
    }
    Result<std::optional<terminal::Event>> poll(std::chrono::milliseconds timeout) override {
        // Keys still pending from a met step go out first, so all of a step's keys are delivered
        // before the next step's condition is checked.
        if (!pending_.empty()) {
            KeyEvent key = pending_.front();
            pending_.pop_front();
            return std::optional<terminal::Event>{key};
        }
        // With the script used up, poll fails. The loop under test then ends with this error, as
        // the last test checks with an empty script.
        if (steps_.empty()) {
            return make_error("script ended");
        }
        // A default time point marks a step whose wait has not started. It is set on the step's
        // first poll and cleared when the step is met.
        if (step_started_ == std::chrono::steady_clock::time_point{}) {
            step_started_ = std::chrono::steady_clock::now();
        }
        // No step is ready before a frame has been drawn.
        bool ready = last_.has_value();
        for (const auto& text : steps_.front().wait_for) {
            ready = ready && screen_has(*last_, text);
        }
        if (ready) {
            // The keys are queued rather than returned, and this call itself returns no event.
            pending_.assign(steps_.front().keys.begin(), steps_.front().keys.end());
            steps_.pop_front();
            ++steps_done_;
            if (on_step_) {
                on_step_(steps_done_);
            }
            step_started_ = {};
            return std::optional<terminal::Event>{};
        }
        // Each step gets twenty seconds. The error carries every row of the last frame, so a
        // failed run shows what was on screen.
        if (std::chrono::steady_clock::now() - step_started_ > 20s) {
            std::string screen;
            for (int y = 0; last_ && y < last_->area().height; ++y) {
                screen += last_->row_text(y) + "\n";
            }
            return make_error("timed out waiting for the screen:\n" + screen);
        }
        // Sleeping at most 10 ms, and never longer than the caller's timeout, keeps this poll from
        // spinning while the feed fills the screen.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 10ms));
        return std::optional<terminal::Event>{};
    }

    const std::optional<widgets::Buffer>& last() const { return last_; }
    // Called on the terminal's thread after each step's condition was met.
    void on_step(std::function<void(int)> hook) { on_step_ = std::move(hook); }

  private:
    // This is set through on_step and called with the count of steps met so far, starting at 1.
    std::function<void(int)> on_step_;
    int steps_done_ = 0;
    std::deque<Step> steps_;
    std::deque<KeyEvent> pending_;
    std::optional<widgets::Buffer> last_;
    std::chrono::steady_clock::time_point step_started_{};
};

std::vector<KeyEvent> typed(std::string_view text) {
    std::vector<KeyEvent> keys;
    for (char c : text) {
        // The cast to unsigned char keeps bytes above 127 from becoming negative values.
        keys.push_back(KeyEvent::character(static_cast<unsigned char>(c)));
    }
    return keys;
}

// Joins two key sequences, so a step can read typed("/msft") + kEnter.
std::vector<KeyEvent> operator+(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<KeyEvent> kEnter{KeyEvent::of(KeyCode::Enter)};
const std::vector<KeyEvent> kTab{KeyEvent::of(KeyCode::Tab)};
const std::vector<KeyEvent> kQuit = typed("q");

Args args_for(const RelaySimProcess& sim) {
    Args args;
    // Both feeds point at the simulator's port, on its l2 and luld paths. Bands and the chart are
    // on unless a test turns them off.
    args.remote = "ws://127.0.0.1:" + std::to_string(sim.port()) + "/api/ws/l2";
    args.luld_ws_url = "ws://127.0.0.1:" + std::to_string(sim.port()) + "/api/ws/luld";
    args.luld_enabled = true;
    args.chart = true;
    return args;
}

ModeRunHooks hooks_for(ScriptBackend& backend) {
    ModeRunHooks hooks;
    // The terminal loop runs on the script backend, captured by reference, so the backend must
    // outlive run_mode_loop_with. Settings are saved for real, into the HOME that TempHome sets.
    hooks.run_tui = [&backend](SharedState state) {
        return run_tui_loop(backend, state, [](const SavedSettings& s) { save_settings(s); });
    };
    // Short delays keep reconnects and band polling fast enough for the per-step deadline.
    hooks.ws.reconnect_delay = 200ms;
    hooks.luld.poll_interval = 50ms;
    hooks.luld.reconnect_delay = 200ms;
    return hooks;
}

// A HOME of its own, so the settings file of the test is a fresh one.
class TempHome {
  public:
    TempHome() {
        // mkdtemp replaces the X's in the array with a unique name and creates the directory.
        char pattern[] = "/tmp/tessary-home-XXXXXX";
        path_ = mkdtemp(pattern);
        const char* old = getenv("HOME");
        old_ = old ? std::optional<std::string>(old) : std::nullopt;
        // HOME is overwritten before the run starts, so settings read and written during the test
        // go to the new directory.
        setenv("HOME", path_.c_str(), 1);
    }
    // The earlier HOME is put back, or unset if there was none, and the directory is removed with
    // everything the run saved.
    ~TempHome() {
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

long thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Only the "Threads:" line counts. substr(8) drops the 8-character label, and stol skips
        // the spaces before the number; -1 means no such line was found.
        if (line.rfind("Threads:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return -1;
}

TEST(ModeRun, TheScreenFillsFromTheSimulatorAndQuitEndsTheLoop) {
    TempHome home;
    RelaySimProcess sim({"--rate", "400", "--luld-interval-ms", "100"});
    Runtime runtime(2);
    // The first step waits until the status line shows depth, spread, updates, volume, VWAP, LULD
    // bands and pressure, so the L2 feed, the band client and the forwarders have all delivered.
    // The second step then quits on the next frame.
    ScriptBackend backend({
        Step{{"ABAT L2 | Depth: 15 | Spread: $", "Updates: ", " Vol: ", "  VWAP: ", " LULD: ▲",
              " Pressure: "},
             {}},
        Step{{}, kQuit},
    });
    Args args = args_for(sim);
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::WebSocket, hooks_for(backend)));

    ASSERT_TRUE(backend.last());
    const auto& screen = *backend.last();
    EXPECT_TRUE(screen_has(screen, " ABAT L2 Book "));
    EXPECT_TRUE(screen_has(screen, " T&S "));
    EXPECT_TRUE(screen_has(screen, " Price "));
    // The simulator's own output shows the subscription and, after the loop returned, that both
    // connections were closed.
    EXPECT_TRUE(sim.wait_for_line("l2 subscribe symbol=ABAT", 5s));
    // The run's connections close once it has ended.
    EXPECT_TRUE(sim.wait_for_line("l2 close", 10s));
    EXPECT_TRUE(sim.wait_for_line("luld close", 10s));
}

TEST(ModeRun, SwitchingSymbolStartsAFreshRunForTheNewSymbol) {
    TempHome home;
    LogCapture log;
    RelaySimProcess sim({"--rate", "200"});
    Runtime runtime(2);
    // Typed in lower case, the symbol is shown and logged as MSFT. Switching again to the same
    // symbol still counts as a switch, as the two log counts below check.
    ScriptBackend backend({
        Step{{"ABAT L2 | Depth:"}, typed("/msft") + kEnter},
        Step{{"MSFT L2 | Depth:"}, typed("/msft") + kEnter},
        Step{{"MSFT L2 |"}, kQuit},
    });
    Args args = args_for(sim);
    // Bands are off, so only the L2 connection is involved.
    args.luld_enabled = false;
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::WebSocket, hooks_for(backend)));

    EXPECT_EQ(log.count("INFO tessary_tui: Switching symbol: ABAT -> MSFT"), 1u);
    EXPECT_EQ(log.count("INFO tessary_tui: Switching symbol: MSFT -> MSFT"), 1u);
    EXPECT_TRUE(sim.wait_for_line("l2 subscribe symbol=MSFT", 5s));
    EXPECT_TRUE(sim.wait_for_line("l2 close", 10s));
}

TEST(ModeRun, SavedSettingsReachTheNextRunsConnections) {
    TempHome home;
    LogCapture log;
    RelaySimProcess sim({"--rate", "100"});
    Runtime runtime(2);
    // o opens the dialog on the host; two Tabs reach the API key field.
    ScriptBackend backend({
        Step{{"ABAT L2 | Depth:"}, typed("o") + kTab + kTab + typed("k3y&x") + kEnter},
        // The bands on screen: the band client of this run has connected with the new key.
        Step{{"ABAT L2 | Depth:", " LULD: ▲"}, kQuit},
    });
    Args args = args_for(sim);
    // The typed text is appended to this key, so the saved key becomes "firstk3y&x".
    args.api_key = "first";
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::WebSocket, hooks_for(backend)));

    // Saving with Enter ends the run with a reload, logged once, and the loop starts the next run
    // with the new key.
    EXPECT_EQ(log.count("INFO tessary_tui: Settings reloaded"), 1u);
    std::ifstream file(home.path() / ".config/quorvanta/tessary-tui.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file must hold exactly the default host and port of Args and the new key, with the &
    // written as is.
    EXPECT_EQ(text, "{\n  \"host\": \"" + Args().host + "\",\n  \"port\": " +
                        std::to_string(Args().port) + ",\n  \"api_key\": \"firstk3y&x\"\n}");
    // The old key is used on the first connection, and the new one on the next run's L2 and band
    // connections.
    EXPECT_TRUE(sim.wait_for_line("l2 connect api_key=first", 5s));
    EXPECT_TRUE(sim.wait_for_line("l2 connect api_key=firstk3y&x", 5s));
    EXPECT_TRUE(sim.wait_for_line("luld connect api_key=firstk3y&x", 5s));
    // The key must not appear in any log line.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("firstk3y"), std::string::npos) << line;
    }
}

TEST(ModeRun, ManySwitchesLeaveNoTasksOfEarlierRuns) {
    TempHome home;
    RelaySimProcess sim({"--rate", "200", "--luld-interval-ms", "100"});
    Runtime runtime(2);
    std::deque<Step> steps;
    constexpr int kSwitches = 50;
    // Step i waits for the symbol switched to in step i − 1 (ABAT for step 0) and types /S<i>. The
    // extra step waits for S49 and quits, making 51 steps in all.
    for (int i = 0; i < kSwitches; ++i) {
        const std::string shown = i == 0 ? "ABAT" : "S" + std::to_string(i - 1);
        steps.push_back(
            Step{{" " + shown + " L2 | Depth:"}, typed("/S" + std::to_string(i)) + kEnter});
    }
    steps.push_back(Step{{" S49 L2 | Depth:"}, kQuit});
    ScriptBackend backend(std::move(steps));
    // Counted once the first runs are under way (the resolver's thread exists by then).
    long threads_early = -1;
    long threads_late = -1;
    // Step 3 is met once ABAT, S0 and S1 have been shown; step 51 is the last step's condition,
    // with S49 on screen. The two thread counts must match, so runs that ended left no thread
    // behind.
    backend.on_step([&](int step) {
        if (step == 3) {
            threads_early = thread_count();
        }
        if (step == kSwitches + 1) {
            threads_late = thread_count();
        }
    });
    Args args = args_for(sim);
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::WebSocket, hooks_for(backend)));

    // Once the closes complete the simulator holds no connection of this viewer, and no task of
    // an earlier run started a thread.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A connection counts as ended when the simulator logged either a close or a disconnect for
    // it.
    const auto ended = [&](const std::string& endpoint) {
        return sim.count(endpoint + " close") + sim.count(endpoint + " disconnect");
    };
    // Waits up to 20 s for every connect of both endpoints to have a matching end.
    while (std::chrono::steady_clock::now() < deadline &&
           (ended("l2") < sim.count("l2 connect") || ended("luld") < sim.count("luld connect"))) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ended("l2"), sim.count("l2 connect"));
    EXPECT_EQ(ended("luld"), sim.count("luld connect"));
    EXPECT_GE(sim.count("l2 subscribe symbol=S"), 1u);
    EXPECT_GT(threads_early, 0);
    EXPECT_EQ(threads_late, threads_early);
}

TEST(ModeRun, TheQuicRelayFillsTheScreenToo) {
    TempHome home;
    // TESSARY_SOURCE_DIR is pasted in front of the literal at compile time, giving the directory
    // of the test certificates.
    const std::string data = TESSARY_SOURCE_DIR "/tests/data/quic/";
    // Port 0 leaves the choice of QUIC port to the simulator; quic_port() reports the one it got.
    RelaySimProcess sim({"--rate", "300", "--quic-port", "0", "--quic-send", "both", "--quic-cert",
                         data + "server.pem", "--quic-key", data + "server.key"});
    Runtime runtime(2);
    ScriptBackend backend({
        Step{{"ABAT L2 | Depth: 15 | Spread: $", " Vol: ", " ABAT Holdings Inc."}, kQuit},
    });
    Args args = args_for(sim);
    args.protocol = "quic";
    args.quic_url = "quic://localhost:" + std::to_string(sim.quic_port());
    args.api_key = "quic-key";
    ModeRunHooks hooks = hooks_for(backend);
    // The client is given the test CA so it accepts the simulator's certificate.
    hooks.quic.extra_ca_file = data + "ca.pem";
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::Quic, hooks));

    EXPECT_TRUE(sim.wait_for_line("quic auth api_key=quic-key", 5s));
    EXPECT_TRUE(sim.wait_for_line("quic subscribe symbol=ABAT", 5s));
    EXPECT_TRUE(sim.wait_for_line("quic close code=0 reason=shutdown", 10s));
    // In QUIC mode no WebSocket L2 connection is made.
    EXPECT_EQ(sim.count("l2 connect"), 0u);
}

TEST(ModeRun, ATerminalErrorEndsTheLoopWithThatError) {
    RelaySimProcess sim({"--rate", "10"});
    Runtime runtime(2);
    // With no steps the first poll fails with "script ended", and run_mode_loop_with returns that
    // error unchanged.
    ScriptBackend backend({});  // the first poll fails
    Args args = args_for(sim);
    auto result =
        run_mode_loop_with(runtime, args, "ABAT", FeedMode::WebSocket, hooks_for(backend));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "script ended");
}

}  // namespace
}  // namespace tessary
