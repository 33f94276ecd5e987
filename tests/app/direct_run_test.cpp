// test label: concurrent
// Direct mode runs against the TWS simulator, in one process: the client-id retry and its log
// lines, a failed connection that never reaches the terminal, the feed filling the run's state,
// and the release of the connection when a run ends. The terminal loop is replaced by a hook.
#include "direct_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "feed_test_support.hpp"
#include "log_capture.hpp"
#include "mode_run.hpp"
#include "scripted_tws_peer.hpp"
#include "tws_sim_process.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

Args direct_args(const TwsSimProcess& sim) {
    Args args;
    args.symbol = "ABAT";
    args.direct = true;
    args.host = "127.0.0.1";
    args.port = sim.port();
    // No band endpoint in these tests: the band display stays off.
    args.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";
    return args;
}

// The lines of the direct feed's targets, in order.
std::vector<std::string> ibkr_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        if (line.find(" tessary::ibkr: ") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> connect_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : ibkr_lines(logs)) {
        if (line.find("Connect") != std::string::npos ||
            line.find("Client ID") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// A terminal loop that only counts its runs and quits.
ModeRunHooks quitting_hooks(std::atomic<int>& runs) {
    ModeRunHooks hooks;
    hooks.run_tui = [&runs](SharedState) -> Result<RunOutcome> {
        ++runs;
        return RunOutcome{RunOutcome::Quit{}};
    };
    return hooks;
}

TEST(DirectConnect, RetriesTheNextIdsWhileTheyAreInUse) {
    TwsSimProcess sim({"--used-ids", "1100,1101"});
    Runtime runtime(2);
    LogCapture logs;
    Args args = direct_args(sim);
    std::atomic<int> runs{0};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::Direct, quitting_hooks(runs)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(runs.load(), 1);

    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    EXPECT_EQ(
        connect_lines(logs),
        (std::vector<std::string>{
            " INFO tessary::ibkr: Connecting to IBKR at " + at + " (client_id=1100)",
            " WARN tessary::ibkr: Client ID 1100 in use, trying 1101",
            " INFO tessary::ibkr: Connecting to IBKR at " + at + " (client_id=1101, retry 2/10)",
            " WARN tessary::ibkr: Client ID 1101 in use, trying 1102",
            " INFO tessary::ibkr: Connecting to IBKR at " + at + " (client_id=1102, retry 3/10)",
            " WARN tessary::ibkr: Connected with alternate client_id=1102 (original 1100 "
            "was in use)",
        }));
    EXPECT_TRUE(sim.wait_for_line("connect client_id=1102 version=178", kWait));
    // No pause between attempts: three connects and a run take far less than one second's wait.
    EXPECT_LT(took, 3s);
}

TEST(DirectConnect, TenClashesEndTheProgramBeforeTheTerminal) {
    TwsSimProcess sim({"--used-ids", "1100,1101,1102,1103,1104,1105,1106,1107,1108,1109"});
    Runtime runtime(2);
    LogCapture logs;
    Args args = direct_args(sim);
    std::atomic<int> runs{0};
    const auto result =
        run_mode_loop_with(runtime, args, "ABAT", FeedMode::Direct, quitting_hooks(runs));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, testing::StartsWith("TWS error 326: "));
    EXPECT_EQ(runs.load(), 0) << "the terminal loop must not run";

    const auto lines = connect_lines(logs);
    ASSERT_EQ(lines.size(), 19u);
    for (int i = 0; i < 10; ++i) {
        const std::string id = std::to_string(1100 + i);
        const std::string suffix = i == 0 ? "" : ", retry " + std::to_string(i + 1) + "/10";
        EXPECT_THAT(lines[2 * i], testing::EndsWith("(client_id=" + id + suffix + ")"));
        if (i < 9) {
            EXPECT_EQ(lines[2 * i + 1], " WARN tessary::ibkr: Client ID " + id +
                                            " in use, trying " + std::to_string(1101 + i));
        }
    }
    const auto accepted = sim.matching("connect client_id=");
    EXPECT_TRUE(std::none_of(accepted.begin(), accepted.end(),
                             [](const std::string& line) { return line.starts_with("connect "); }));
}

TEST(DirectConnect, AnotherErrorOnTheFirstAttemptIsNotRetried) {
    TwsSimProcess sim({"--force-version", "175"});
    Runtime runtime(2);
    LogCapture logs;
    Args args = direct_args(sim);
    std::atomic<int> runs{0};
    const auto result =
        run_mode_loop_with(runtime, args, "ABAT", FeedMode::Direct, quitting_hooks(runs));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, testing::HasSubstr("175"));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(ibkr_lines(logs),
              (std::vector<std::string>{" INFO tessary::ibkr: Connecting to IBKR at 127.0.0.1:" +
                                        std::to_string(sim.port()) + " (client_id=1100)"}));
}

TEST(DirectConnect, AHostNameHoldingTheClashCodeIsNoClash) {
    Runtime runtime(2);
    LogCapture logs;
    Args args;
    args.host = "tws326.invalid";
    args.port = 7497;
    std::atomic<int> runs{0};
    const auto result =
        run_mode_loop_with(runtime, args, "ABAT", FeedMode::Direct, quitting_hooks(runs));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Resolve);
    EXPECT_THAT(result.error().message,
                testing::StartsWith("Failed to resolve TWS host tws326.invalid: "));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(
        connect_lines(logs),
        (std::vector<std::string>{" INFO tessary::ibkr: Connecting to IBKR at tws326.invalid:7497 "
                                  "(client_id=1100)"}));
}

TEST(DirectConnect, TheProgramPrintsTheErrorAndLeavesTheTerminalAlone) {
    TwsSimProcess sim({"--used-ids", "1100,1101,1102,1103,1104,1105,1106,1107,1108,1109"});
    const auto dir =
        std::filesystem::temp_directory_path() / ("direct_run_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Standard input and output are files, not a terminal: had the program set the terminal up,
    // it would fail with a terminal error instead.
    const std::string command = "HOME=" + dir.string() +
                                " '" TESSARY_BINARY_DIR "/tessary-tui' abat " +
                                "--direct --host 127.0.0.1 --port " + std::to_string(sim.port()) +
                                " --log-file " + (dir / "log").string() + " </dev/null >" +
                                (dir / "out").string() + " 2>" + (dir / "err").string();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::stringstream err;
    err << std::ifstream(dir / "err").rdbuf();
    EXPECT_THAT(err.str(), testing::StartsWith("Error: TWS error 326: "));
    std::stringstream out;
    out << std::ifstream(dir / "out").rdbuf();
    EXPECT_EQ(out.str(), "");
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------

TEST(DirectRun, TheFeedFillsTheRunsStateAndTheReleaseEndsTheConnection) {
    TwsSimProcess sim({"--rate", "200", "--two-contract-records"});
    Runtime runtime(4);
    LogCapture logs;
    Args args = direct_args(sim);
    args.ibkr_rows = 7;
    args.api_key = "K3Y";

    std::shared_ptr<std::atomic<bool>> connected;
    std::vector<std::weak_ptr<Guarded<std::string>>> statuses;
    ModeRunHooks hooks;
    int runs = 0;
    hooks.run_tui = [&](SharedState state) -> Result<RunOutcome> {
        ++runs;
        connected = state.connected;
        statuses.push_back(state.depth_status);
        EXPECT_EQ(state.max_depth, 7u);
        EXPECT_EQ(state.api_key, "K3Y");
        EXPECT_EQ(state.port, sim.port());
        EXPECT_TRUE(
            wait_until([&] { return state.order_book->lock()->update_count >= 20; }, kWait));
        EXPECT_TRUE(wait_until([&] { return state.trades->lock()->size() >= 5; }, kWait));
        EXPECT_TRUE(wait_until([&] { return state.volume->get() > 0.0 && state.vwap->get() > 0.0; },
                               kWait));
        EXPECT_TRUE(wait_until([&] { return state.contract->get().has_value(); }, kWait));
        const auto contract = state.contract->get();
        if (contract && runs == 1) {
            EXPECT_EQ(contract->long_name, "AMERICAN BATTERY TECHNOLOGY CO");
            EXPECT_EQ(contract->industry, "Industrial");
            EXPECT_EQ(contract->category, "Environmental Control");
        }
        EXPECT_TRUE(state.connected->load());
        EXPECT_EQ(state.depth_status->get(), "");
        const auto prices = state.price_history->lock()->size();
        EXPECT_GE(prices, 5u);
        if (runs == 1) {
            return RunOutcome{RunOutcome::SwitchSymbol{"MSFT"}};
        }
        return RunOutcome{RunOutcome::Quit{}};
    };
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::Direct, hooks));
    EXPECT_EQ(runs, 2);
    // Nothing of a run keeps its depth status: the direct feed has no such channel, so its
    // forwarder has ended with nothing written.
    for (const auto& status : statuses) {
        EXPECT_TRUE(wait_until([&] { return status.expired(); }, kWait));
    }

    // The exact requests of the first run.
    const std::string c =
        " con_id=0 symbol=ABAT sec_type=STK last_trade_date= strike=0 right= "
        "multiplier= exchange=SMART primary_exchange= currency=USD local_symbol= "
        "trading_class= ";
    EXPECT_EQ(sim.count("request reqMktDepth version=5 req_id=1" + c +
                        "rows=7 smart_depth=1 options= conn=1"),
              1u);
    EXPECT_EQ(sim.count("request reqTickByTickData req_id=2" + c +
                        "tick_type=AllLast number_of_ticks=0 ignore_size=0 conn=1"),
              1u);
    EXPECT_EQ(sim.count("request reqMktData version=11 req_id=3" + c +
                        "delta_neutral=0 generic_ticks=233 snapshot=0 regulatory_snapshot=0 "
                        "options= conn=1"),
              1u);
    EXPECT_EQ(sim.count("request reqContractDetails version=8 req_id=4" + c +
                        "include_expired=0 sec_id_type= sec_id= issuer_id= conn=1"),
              1u);

    // The switch: the three cancellations, the release line and the old connection's close;
    // the next run starts again at the configured id.
    for (const char* cancel : {"cancel cancelMktDepth version=1 req_id=1 smart_depth=1 conn=1",
                               "cancel cancelTickByTickData req_id=2 conn=1",
                               "cancel cancelMktData version=2 req_id=3 conn=1"}) {
        EXPECT_TRUE(sim.wait_for_line(cancel, kWait)) << cancel;
    }
    EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1100 reason=peer conn=1", kWait));
    EXPECT_TRUE(logs.wait_for(
        " INFO tessary::ibkr_client: IBKR direct connection released for ABAT", kWait));
    const auto lines = logs.lines();
    const auto first_connect = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.find("Connecting to IBKR at ") != std::string::npos &&
               line.find("(client_id=1100)") != std::string::npos;
    });
    EXPECT_EQ(first_connect, 2) << "each run starts at the configured client id";
    EXPECT_TRUE(sim.wait_for_line("symbol=MSFT", kWait));

    // The quit: the second run's cancellation, release and close.
    EXPECT_TRUE(logs.wait_for(
        " INFO tessary::ibkr_client: IBKR direct connection released for MSFT", kWait));
    EXPECT_TRUE(
        sim.wait_for_count("cancel cancelMktDepth version=1 req_id=1 smart_depth=1", 2, kWait));
    EXPECT_TRUE(sim.wait_for_count("reason=peer", 2, kWait));
    ASSERT_TRUE(connected);
    EXPECT_FALSE(connected->load());
}

// A TWS that never finishes the contract details answer (its security-definition farm is down):
// the run's end still closes the connection at once.
TEST(DirectRun, AContractAnswerThatNeverComesHoldsNeitherTheQuitNorTheClientId) {
    ScriptedTwsPeer peer;
    // A client that closes its old socket at once never meets its own old id.
    peer.set_clash_grace(1s);
    Runtime runtime(4);
    LogCapture logs;
    Args args;
    args.host = "127.0.0.1";
    args.port = peer.port();
    args.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";

    constexpr int kSwitches = 11;
    int runs = 0;
    std::chrono::steady_clock::time_point left;
    ModeRunHooks hooks;
    hooks.run_tui = [&](SharedState) -> Result<RunOutcome> {
        ++runs;
        // Every request has gone out, the contract details among them.
        EXPECT_TRUE(wait_until(
            [&] {
                const auto requests = peer.requests();
                return std::count_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.message_id == 9; }) == runs;
            },
            kWait));
        left = std::chrono::steady_clock::now();
        if (runs <= kSwitches) {
            return RunOutcome{RunOutcome::SwitchSymbol{"S" + std::to_string(runs)}};
        }
        return RunOutcome{RunOutcome::Quit{}};
    };
    ASSERT_TRUE(run_mode_loop_with(runtime, args, "ABAT", FeedMode::Direct, hooks));
    const auto quit_took = std::chrono::steady_clock::now() - left;

    // Before, the quit waited out the whole close wait for a socket the fetch still held.
    EXPECT_LT(quit_took, kDirectCloseWait / 2);
    EXPECT_EQ(runs, kSwitches + 1);
    EXPECT_EQ(peer.session_ids(), std::vector<std::int32_t>(kSwitches + 1, 1100));
    EXPECT_EQ(logs.count("in use"), 0u);
    // The client has closed every socket; the peer sees the last close on its own thread.
    EXPECT_TRUE(wait_until([&] { return peer.open_sessions() == 0; }, kWait))
        << peer.open_sessions() << " sessions still open";
    EXPECT_EQ(logs.count("IBKR direct connection released for "), kSwitches + 1u);
}

}  // namespace
}  // namespace tessary
