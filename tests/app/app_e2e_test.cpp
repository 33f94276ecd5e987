// The program end to end: tessary-tui in a tmux pane against the relay simulator, driven with
// send-keys and read back with capture-pane.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relay_sim_process.hpp"
#include "tmux_pane.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now, for a simulator that must come back on the same port.
std::uint16_t free_port() {
    // Binding loopback with sin_port left at zero from the value-initialised address lets the
    // kernel pick a port; getsockname reads that choice back, and closing the socket releases it
    // for the simulator to bind.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The program in a 120 x 40 tmux pane against the simulator on `port`; the pane's shell runs
// `prelude` (environment changes) first.
class ViewerPane : public TmuxPane {
  public:
    // TmuxPane gets a function from a directory `d` to the shell command; `extra` is appended as
    // further program arguments, and the log file is placed inside `d`.
    explicit ViewerPane(std::uint16_t port, const std::string& extra = "",
                        const std::string& prelude = "")
        : TmuxPane(
              [&](const std::string& d) {
                  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
                  // The binary path is single-quoted for the shell; the L2 and LULD URLs share one
                  // simulator address and differ only by their path.
                  return std::string("'") + TESSARY_BINARY_DIR + "/tessary-tui' abat --remote " +
                         url + "/api/ws/l2 --luld-ws-url " + url + "/api/ws/luld --log-file " + d +
                         "/viewer.log " + extra;
              },
              {}, prelude) {}
};

// Taking the port as an argument lets a restarted simulator come back on the exact port the pane
// was started against.
std::vector<std::string> sim_args(std::uint16_t port) {
    return {"--port", std::to_string(port), "--rate", "200", "--luld-interval-ms", "200"};
}

// Each ASSERT on shows() waits for its text before the single screen() capture, so the EXPECT
// lines search a frame already filled with ladder, volume and LULD data; 'Depth: 15' is the
// default depth that parse_args gives.
TEST(ProgramEndToEnd, LadderTapeVolumeAndContractFillFromTheRelay) {
    const std::uint16_t port = free_port();
    RelaySimProcess sim(sim_args(port));
    ViewerPane pane(port, "--luld-enabled --chart");

    ASSERT_TRUE(pane.shows("ABAT L2 | Depth: 15 | Spread: $")) << pane.dump();
    ASSERT_TRUE(pane.shows(" Vol: ")) << pane.dump();
    ASSERT_TRUE(pane.shows(" LULD: ▲")) << pane.dump();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find("Updates: "), std::string::npos);
    EXPECT_NE(screen.find(" ABAT L2 Book "), std::string::npos);
    EXPECT_NE(screen.find("     Size  Bar          Price"), std::string::npos);
    EXPECT_NE(screen.find(" Time     Price     Size    Exch"), std::string::npos);
    EXPECT_NE(screen.find(" Pressure: "), std::string::npos);
    EXPECT_NE(screen.find(" ABAT Holdings Inc. | Technology / Software"), std::string::npos);
    EXPECT_NE(screen.find("  VWAP: "), std::string::npos);
    EXPECT_NE(pane.log().find("INFO tessary_tui: WebSocket relay mode: ws://127.0.0.1:"),
              std::string::npos);

    // After quitting, the exit status text must be 0 with its newline, and the terminal modes and
    // the alternate screen must be put back.
    pane.keys("q");
    ASSERT_TRUE(pane.exited()) << pane.dump();
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.modes_restored());
    EXPECT_EQ(pane.alternate_on(), "0");
}

TEST(ProgramEndToEnd, CtrlCQuitsAndSymbolSwitchesResubscribe) {
    const std::uint16_t port = free_port();
    RelaySimProcess sim(sim_args(port));
    ViewerPane pane(port);

    ASSERT_TRUE(pane.shows("ABAT L2 | Depth:")) << pane.dump();
    // Keys go to send-keys space-separated; lowercase letters are typed, yet the header must read
    // MSFT, and the simulator's own output must record the new subscription.
    pane.keys("/ m s f t Enter");
    ASSERT_TRUE(pane.shows("MSFT L2 | Depth:")) << pane.dump();
    EXPECT_TRUE(sim.wait_for_line("l2 subscribe symbol=MSFT", 10s));
    EXPECT_NE(pane.log().find("INFO tessary_tui: Switching symbol: ABAT -> MSFT"),
              std::string::npos);

    pane.keys("C-c");
    ASSERT_TRUE(pane.exited()) << pane.dump();
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.modes_restored());
    EXPECT_EQ(pane.alternate_on(), "0");
}

// The screen is drawn in UTF-8 whatever the user's locale says: the C locale, none at all, or
// one that is not installed.
TEST(ProgramEndToEnd, BordersAndBarsInEveryLocale) {
    // One simulator serves all three panes in turn; each pane quits before the next one starts.
    const std::uint16_t port = free_port();
    RelaySimProcess sim(sim_args(port));
    for (const std::string prelude : {"export LC_ALL=C", "unset LANG LC_ALL LC_CTYPE",
                                      "unset LC_ALL LC_CTYPE; export LANG=xx_XX.UTF-8"}) {
        SCOPED_TRACE(prelude);
        ViewerPane pane(port, "", prelude);
        ASSERT_TRUE(pane.shows("ABAT L2 | Depth:")) << pane.dump();
        // Waiting for the block character shows that depth bars were drawn before the border
        // characters are checked in the captured screen.
        ASSERT_TRUE(pane.shows("█")) << pane.dump();
        const std::string screen = pane.screen();
        EXPECT_NE(screen.find("┌ ABAT L2 Book "), std::string::npos) << screen;
        EXPECT_NE(screen.find("└"), std::string::npos) << screen;
        EXPECT_NE(screen.find("│"), std::string::npos) << screen;
        pane.keys("q");
        ASSERT_TRUE(pane.exited()) << pane.dump();
        EXPECT_EQ(pane.status(), "0\n");
    }
}

TEST(ProgramEndToEnd, ALostRelayShowsDisconnectedAndDataFlowsAgainOnItsReturn) {
    const std::uint16_t port = free_port();
    // Held by unique_ptr so the simulator can be killed and a new one started on the same port
    // while the pane keeps running.
    auto sim = std::make_unique<RelaySimProcess>(sim_args(port));
    ViewerPane pane(port);
    ASSERT_TRUE(pane.shows("ABAT L2 | Depth:")) << pane.dump();

    sim->kill();
    // Resetting destroys the dead process object before its replacement is created on the same
    // port.
    sim.reset();
    ASSERT_TRUE(pane.shows("ABAT L2 | DISCONNECTED")) << pane.dump();

    sim = std::make_unique<RelaySimProcess>(sim_args(port));
    // The client retries every 5 seconds; no key is pressed.
    ASSERT_TRUE(pane.shows("ABAT L2 | Depth:", 30s)) << pane.dump();
    pane.keys("q");
    ASSERT_TRUE(pane.exited()) << pane.dump();
    EXPECT_EQ(pane.status(), "0\n");
}

}  // namespace
}  // namespace tessary
