// Direct mode end to end: tessary-tui --direct in a tmux pane against the TWS simulator, driven
// with send-keys and read back with capture-pane.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tmux_pane.hpp"
#include "tws_sim_process.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// The longest wait for a simulator line before a check fails.
constexpr auto kWait = 20s;

// The program in direct mode in a 120 x 40 tmux pane against the simulator on `port`.
class DirectPane : public TmuxPane {
  public:
    // The pane's command runs the binary in direct mode with its log in viewer.log under the path
    // the pane passes in; extra is appended last, after the fixed options.
    DirectPane(std::uint16_t port, const std::string& extra)
        : TmuxPane([&](const std::string& d) {
              return std::string("'") + TESSARY_BINARY_DIR +
                     "/tessary-tui' abat --direct --host 127.0.0.1 --port " + std::to_string(port) +
                     " --luld-ws-url ws://127.0.0.1:1/api/ws/luld --log-file " + d +
                     "/viewer.log " + extra;
          }) {}
};

// The contract fields as the simulator logs them, with spaces at both ends so the text fits
// between the request id and the request's own fields.
const std::string kContract =
    " con_id=0 symbol=ABAT sec_type=STK last_trade_date= strike=0 right= "
    "multiplier= exchange=SMART primary_exchange= currency=USD "
    "local_symbol= trading_class= ";

TEST(DirectEndToEnd, LadderTapeVolumeAndContractComeFromTws) {
    TwsSimProcess sim({"--rate", "100", "--two-contract-records"});
    DirectPane pane(sim.port(), "--ibkr-rows 7");

    // Each shows call waits for its text, so the later plain screen read sees a screen that has
    // already drawn the header, contract line, VWAP and tape header.
    ASSERT_TRUE(pane.shows("ABAT L2 | Depth: 15 | Spread: $")) << pane.dump();
    ASSERT_TRUE(pane.shows(" AMERICAN BATTERY TECHNOLOGY CO | Industrial / Environmental Control"))
        << pane.dump();
    ASSERT_TRUE(pane.shows("  VWAP: ")) << pane.dump();
    ASSERT_TRUE(pane.shows(" Time     Price     Size    Exch")) << pane.dump();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find(" Vol: "), std::string::npos);
    EXPECT_EQ(screen.find("DISCONNECTED"), std::string::npos);
    // A tape row: the time of day at UTC, then price, size and exchange.
    const std::regex row(R"(\d\d:\d\d:\d\d +\d+\.\d+ +\d+ +[A-Z]+)");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(pane.screen(), row); })) << pane.dump();
    // The contract line is logged exactly once.
    EXPECT_EQ(pane.log_count(" INFO tessary::ibkr: ABAT: AMERICAN BATTERY TECHNOLOGY CO | "
                             "Industrial / Environmental Control"),
              1u);

    // rows=7 comes from --ibkr-rows 7, and each request is sent exactly once on the first
    // connection.
    EXPECT_EQ(sim.count("request reqMktDepth version=5 req_id=1" + kContract +
                        "rows=7 smart_depth=1 options= conn=1"),
              1u);
    EXPECT_EQ(sim.count("request reqTickByTickData req_id=2" + kContract +
                        "tick_type=AllLast number_of_ticks=0 ignore_size=0 conn=1"),
              1u);
    EXPECT_EQ(sim.count("generic_ticks=233 snapshot=0 regulatory_snapshot=0 options= conn=1"), 1u);

    pane.keys("q");
    ASSERT_TRUE(pane.exited()) << pane.dump();
    // The pane reports the exit status as text with a newline.
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.modes_restored());
    EXPECT_TRUE(pane.logged(" INFO tessary::ibkr_client: IBKR direct connection released for ABAT"))
        << pane.dump();
    EXPECT_TRUE(
        sim.wait_for_line("cancel cancelMktDepth version=1 req_id=1 smart_depth=1 conn=1", kWait));
    // Without --client-id the connection uses id 1100, and quitting closes it from the client
    // side.
    EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1100 reason=peer conn=1", kWait));
}

TEST(DirectEndToEnd, ASymbolSwitchCancelsReleasesAndConnectsAgainFromTheConfiguredId) {
    TwsSimProcess sim({"--rate", "100"});
    DirectPane pane(sim.port(), "--client-id 1200");
    ASSERT_TRUE(pane.shows("ABAT L2 | Depth:")) << pane.dump();
    // Waiting for the third stream makes sure all three requests exist, so the switch has three
    // cancellations to send.
    ASSERT_TRUE(sim.wait_for_line("stream start kind=volume req_id=3 conn=1", kWait));

    // Keys go as space-separated key names: '/' opens the symbol prompt and Enter confirms "msft".
    pane.keys("/ m s f t Enter");
    ASSERT_TRUE(pane.shows("MSFT L2 | Depth:")) << pane.dump();
    for (const char* cancel : {"cancel cancelMktDepth version=1 req_id=1 smart_depth=1 conn=1",
                               "cancel cancelTickByTickData req_id=2 conn=1",
                               "cancel cancelMktData version=2 req_id=3 conn=1"}) {
        EXPECT_TRUE(sim.wait_for_line(cancel, kWait)) << cancel;
    }
    EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1200 reason=peer conn=1", kWait));
    EXPECT_TRUE(
        pane.logged(" INFO tessary::ibkr_client: IBKR direct connection released for ABAT"));
    EXPECT_TRUE(pane.logged(" INFO tessary_tui: Switching symbol: ABAT -> MSFT"));
    // Two connect lines, both with id 1200: the run after the switch starts again from the
    // configured id rather than the next one.
    EXPECT_EQ(pane.log_count("Connecting to IBKR at 127.0.0.1:" + std::to_string(sim.port()) +
                             " (client_id=1200)"),
              2u)
        << pane.log();
    EXPECT_TRUE(sim.wait_for_line("symbol=MSFT", kWait));

    pane.keys("q");
    ASSERT_TRUE(pane.exited()) << pane.dump();
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(
        pane.logged(" INFO tessary::ibkr_client: IBKR direct connection released for MSFT"));
    // Both connections, ABAT's and MSFT's, end with a close from the client.
    EXPECT_TRUE(wait_until([&] { return sim.count("reason=peer") >= 2; })) << pane.log();
}

}  // namespace
}  // namespace tessary
