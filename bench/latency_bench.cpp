// From the relay's send to the frame that shows the change: the relay simulator stamps each
// trade with the steady clock, the WebSocket feed and the forwarders run as in a mode run, and a
// loop draws a frame every 100 ms as the terminal loop does when no key is pressed. After each
// frame, every trade that is on the tape for the first time counts with (frame done - stamp).
//   latency_bench [samples=10000] [rate=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "feed/ws_client.hpp"
#include "forwarders.hpp"
#include "peer.hpp"
#include "tui/frame.hpp"
#include "tui/state.hpp"
#include "widgets/buffer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Starts the simulator on an ephemeral port; returns it and its port (0: none reported).
std::pair<std::unique_ptr<tessary::ChildProcess>, int> start_simulator(int rate) {
    auto child = std::make_unique<tessary::ChildProcess>(
        std::vector<std::string>{bench::peer_path("relay-sim"), "--port", "0", "--rate",
                                 std::to_string(rate), "--stamp-trade-times"});
    FILE* out = child->output();
    char line[512];
    int port = 0;
    while (port == 0 && std::fgets(line, sizeof line, out) != nullptr) {
        const std::string text(line);
        const auto colon = text.rfind(':');
        if (text.rfind("listening ws ", 0) == 0 && colon != std::string::npos) {
            port = std::atoi(text.c_str() + colon + 1);
        }
    }
    return {std::move(child), port};
}

// The benchmark itself; main ends it cleanly should it throw.
int run(int argc, char** argv) {
    using namespace tessary;
    const std::size_t samples_wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 2000;

    auto [simulator, port] = start_simulator(rate);
    if (port == 0) {
        std::fprintf(stderr, "latency_bench: %s ended before it reported its port\n",
                     bench::peer_path("relay-sim").c_str());
        return 1;
    }
    // Keep draining its event lines so the simulator never blocks on a full pipe.
    std::thread drain([out = simulator->output()] {
        char sink[512];
        while (std::fgets(sink, sizeof sink, out) != nullptr) {
        }
    });

    Runtime runtime(2);
    SharedStateOptions options;
    options.symbol = "ABAT";
    SharedState state = make_shared_state(options, nullptr);
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);
    FeedChannels feed =
        spawn_ws_client(runtime.executor(), "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2",
                        "ABAT", std::nullopt, shutdown_rx);
    state.connected = feed.connected;
    spawn_forward_depth(runtime.executor(), std::move(feed.depth_rx), state);
    spawn_forward_trades(runtime.executor(), std::move(feed.trade_rx), state);
    spawn_forward_volume(runtime.executor(), std::move(feed.volume_rx), state);
    spawn_forward_contract(runtime.executor(), std::move(feed.contract_rx), state);
    spawn_forward_depth_status(runtime.executor(), std::move(feed.status_rx), state);

    widgets::Buffer frame(widgets::Rect{0, 0, 160, 50});
    std::uint64_t last_count = 0;
    PressureSnapshot snapshot;
    const UiMode mode;
    std::int64_t newest_seen = 0;
    std::vector<double> latencies_ms;
    latencies_ms.reserve(samples_wanted);
    auto next_frame = Clock::now();
    const auto give_up = Clock::now() + std::chrono::seconds(600);
    while (latencies_ms.size() < samples_wanted && Clock::now() < give_up) {
        std::this_thread::sleep_until(next_frame);
        frame.reset();
        draw_frame(frame, state, last_count, snapshot, mode);
        const std::int64_t shown_at = now_ns();
        next_frame = Clock::now() + std::chrono::milliseconds(100);
        std::int64_t newest = newest_seen;
        for (const TradePrint& print : state.trades->get()) {
            const std::int64_t stamp = std::strtoll(print.time.c_str(), nullptr, 10);
            if (stamp > newest_seen) {
                latencies_ms.push_back(static_cast<double>(shown_at - stamp) / 1e6);
                newest = std::max(newest, stamp);
            }
        }
        newest_seen = newest;
    }
    shutdown.send(true);
    simulator->stop();
    drain.join();

    if (latencies_ms.empty()) {
        std::fprintf(stderr, "no trades reached the screen\n");
        return 1;
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) {
        return latencies_ms[std::min(latencies_ms.size() - 1,
                                     static_cast<std::size_t>(q * latencies_ms.size()))];
    };
    std::printf("send-to-frame latency over %zu trades at %d messages/s (frames every 100 ms)\n",
                latencies_ms.size(), rate);
    std::printf("  median %.1f ms (goal <= 60)   p99 %.1f ms (goal <= 110)   max %.1f ms\n",
                at(0.5), at(0.99), latencies_ms.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_main("latency_bench", [&] { return run(argc, argv); });
}
