// The relay WebSocket pipeline at full speed: the simulator (--rate 0) over loopback into
// ws_client, the feed channels and the program's depth forwarder applying each update to the
// run's OrderBook,
// beside a plain Beast read loop over the same frames that decodes nothing (the transport's
// ceiling). Prints both rates and their ratio.
//
//   ws_pipeline_bench [--rounds 3] [--messages 1000000]   rates and ratio
//   ws_pipeline_bench --memory [messages]         resident memory over a long run (10 million)
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "feed/feed.hpp"
#include "feed/ws_client.hpp"
#include "feed/ws_session.hpp"
#include "forwarders.hpp"
#include "model/book.hpp"
#include "peer.hpp"
#include "tui/state.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr std::uint64_t kMessages = 1'000'000;
std::size_t g_threads = 4;  // the pipeline's worker threads

// The simulator as a child process, ended when this goes and killed by the kernel if this
// program dies first.
class Simulator {
  public:
    Simulator()
        : child_({bench::peer_path("relay-sim"), "--port", "0", "--rate", "0", "--seed", "7"}) {
        char line[256];
        while (fgets(line, sizeof line, child_.output()) != nullptr) {
            const std::string text(line);
            const auto at = text.find("listening ws ");
            if (at != std::string::npos) {
                port_ = text.substr(text.rfind(':') + 1);
                while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) {
                    port_.pop_back();
                }
                break;
            }
        }
        if (port_.empty()) {
            throw std::runtime_error(bench::peer_path("relay-sim") +
                                     " ended before it reported its port");
        }
        // Keep draining its event lines so the simulator never blocks on a full pipe.
        drain_ = std::thread([f = child_.output()] {
            char buffer[4096];
            while (fread(buffer, 1, sizeof buffer, f) > 0) {
            }
        });
    }
    ~Simulator() {
        child_.stop();
        drain_.join();
    }
    const std::string& port() const { return port_; }

  private:
    tessary::ChildProcess child_;
    std::string port_;
    std::thread drain_;
};

Simulator& simulator() {
    static Simulator instance;
    return instance;
}

std::string l2_url() {
    return "ws://127.0.0.1:" + simulator().port() + "/api/ws/l2";
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The ceiling: a Beast read loop that only counts frames.
double beast_ceiling(std::uint64_t messages) {
    asio::io_context context(1);
    asio::ip::tcp::resolver resolver(context);
    websocket::stream<asio::ip::tcp::socket> ws(context);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", simulator().port()));
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + simulator().port(), "/api/ws/l2");
    ws.write(asio::buffer(tessary::subscribe_text("ABAT")));
    std::chrono::steady_clock::time_point start;
    std::uint64_t count = 0;
    boost::beast::flat_buffer buffer;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            start = std::chrono::steady_clock::now();
            while (count < messages) {
                buffer.consume(buffer.size());
                co_await ws.async_read(buffer, asio::use_awaitable);
                ++count;
            }
        },
        asio::detached);
    context.run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
    return static_cast<double>(count) / seconds;
}

// Counts what arrives on the channels the program's forwarders would store into text and
// tape parts; the depth channel goes through the program's own depth forwarder.
template <class T>
asio::awaitable<void> count_values(tessary::Receiver<T> rx,
                                   std::shared_ptr<std::atomic<std::uint64_t>> n) {
    // The received value is named: GCC 12 miscompiles a co_await on a temporary awaitable
    // whose result is the condition of a while or if (the awaited coroutine is resumed again
    // after it finished).
    while (auto value = co_await rx.recv()) {
        std::uint64_t got = 1;
        while (rx.try_recv()) {
            ++got;
        }
        n->fetch_add(got, std::memory_order_relaxed);
    }
}

// The full pipeline; calls `sample` about every million messages with the count so far.
template <class Sample>
double pipeline(std::uint64_t messages, Sample sample) {
    tessary::Runtime runtime(g_threads);
    auto [shutdown_tx, shutdown_rx] = tessary::make_shutdown_signal();
    auto channels =
        tessary::spawn_ws_client(runtime.executor(), l2_url(), "ABAT", std::nullopt, shutdown_rx);
    auto others = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto ex = runtime.executor();
    tessary::SharedStateOptions options;
    options.symbol = "ABAT";
    const tessary::SharedState state = tessary::make_shared_state(options, channels.connected);
    tessary::spawn_forward_depth(ex, std::move(channels.depth_rx), state);
    asio::co_spawn(ex, count_values(std::move(channels.trade_rx), others), asio::detached);
    asio::co_spawn(ex, count_values(std::move(channels.volume_rx), others), asio::detached);
    asio::co_spawn(ex, count_values(std::move(channels.contract_rx), others), asio::detached);
    asio::co_spawn(ex, count_values(std::move(channels.status_rx), others), asio::detached);
    const auto count = [&] { return state.order_book->lock()->update_count + others->load(); };
    while (!channels.connected->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t base = count();
    std::uint64_t next_sample = 1'000'000;
    // A stalled pipeline is a failure to report, not a hang.
    const auto give_up = start + std::chrono::seconds(120);
    while (count() - base < messages) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "the pipeline stalled after %llu messages\n",
                         static_cast<unsigned long long>(count() - base));
            shutdown_tx.send(true);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (count() - base >= next_sample) {
            sample(count() - base);
            next_sample += 1'000'000;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown_tx.send(true);
    return static_cast<double>(count() - base) / seconds;
}

int memory_mode(std::uint64_t messages) {
    std::printf("resident memory over %llu messages\n", static_cast<unsigned long long>(messages));
    std::printf("%12s %12s\n", "messages", "rss_kib");
    std::printf("%12d %12ld\n", 0, resident_kib());
    const double rate = pipeline(messages, [](std::uint64_t n) {
        std::printf("%12llu %12ld\n", static_cast<unsigned long long>(n), resident_kib());
        std::fflush(stdout);
    });
    std::printf("rate %.0f messages/s\n", rate);
    return 0;
}

// The benchmark itself; main ends it cleanly should it throw.
int run(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0) {
        const std::uint64_t messages = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000;
        return memory_mode(messages);
    }
    // The two loops take turns, so that each pair of figures shares the machine's load of the
    // moment; the ratio is the median of the rounds' ratios.
    int rounds = 3;
    std::uint64_t messages = kMessages;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            g_threads = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        } else if (std::strcmp(argv[i], "--messages") == 0) {
            messages = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    std::vector<double> ratios;
    std::vector<double> ceilings;
    std::vector<double> pipelines;
    for (int round = 0; round < rounds; ++round) {
        const double ceiling = beast_ceiling(messages);
        const double through = pipeline(messages, [](std::uint64_t) {});
        std::printf(
            "round %d: beast read loop %10.0f messages/s, ws_client pipeline %10.0f "
            "messages/s, %5.1f %%\n",
            round + 1, ceiling, through, 100.0 * through / ceiling);
        std::fflush(stdout);
        ceilings.push_back(ceiling);
        pipelines.push_back(through);
        ratios.push_back(through / ceiling);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("\nbeast read loop (ceiling): %12.0f messages/s (median)\n", median(ceilings));
    std::printf("ws_client pipeline:        %12.0f messages/s (median)\n", median(pipelines));
    std::printf("pipeline / ceiling:        %12.1f %%  (median of %d rounds; goal >= 70 %%)\n",
                100.0 * median(ratios), rounds);
    std::printf("RESULT ws_pipeline ceiling=%.0f pipeline=%.0f ratio=%.4f\n", median(ceilings),
                median(pipelines), median(ratios));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_main("ws_pipeline_bench", [&] { return run(argc, argv); });
}
