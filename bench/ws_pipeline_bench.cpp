// The relay WebSocket pipeline at full speed: the simulator (--rate 0) over loopback into
// ws_client, the feed channels and a consumer that applies depth updates to an OrderBook,
// beside a plain Beast read loop over the same frames that decodes nothing (the transport's
// ceiling). Prints both rates and their ratio.
//
//   ws_pipeline_bench [benchmark flags]           rates and ratio
//   ws_pipeline_bench --memory [messages]         resident memory over a long run (10 million)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "model/book.hpp"
#include "core/channel.hpp"
#include "feed/feed.hpp"
#include "core/runtime.hpp"
#include "feed/ws_client.hpp"
#include "feed/ws_session.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr std::uint64_t kMessages = 2'000'000;

// The simulator as a child process, killed when this goes.
class Simulator {
public:
    Simulator() {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string binary = TESSARY_BINARY_DIR "/relay-sim";
        std::vector<std::string> args = {binary, "--port", "0", "--rate", "0", "--seed", "7"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + binary);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = fdopen(out[0], "r");
        char line[256];
        while (fgets(line, sizeof line, output_) != nullptr) {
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
            throw std::runtime_error("the simulator did not report its port");
        }
        // Keep draining its event lines so the simulator never blocks on a full pipe.
        drain_ = std::thread([f = output_] {
            char buffer[4096];
            while (fread(buffer, 1, sizeof buffer, f) > 0) {
            }
        });
    }
    ~Simulator() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        drain_.join();
        fclose(output_);
    }
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = 0;
    FILE* output_ = nullptr;
    std::string port_;
    std::thread drain_;
};

Simulator& simulator() {
    static Simulator instance;
    return instance;
}

std::string l2_url() { return "ws://127.0.0.1:" + simulator().port() + "/api/ws/l2"; }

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

template <class T>
asio::awaitable<void> drain(tessary::Receiver<T> rx, std::shared_ptr<std::atomic<std::uint64_t>> n) {
    while (co_await rx.recv()) {
        n->fetch_add(1, std::memory_order_relaxed);
    }
}

asio::awaitable<void> apply_depth(tessary::Receiver<tessary::DepthUpdate> rx,
                                  std::shared_ptr<std::atomic<std::uint64_t>> n) {
    tessary::OrderBook book("ABAT");
    while (auto update = co_await rx.recv()) {
        book.apply_update(std::move(*update));
        n->fetch_add(1, std::memory_order_relaxed);
    }
}

// The full pipeline; calls `sample` about every million messages with the count so far.
template <class Sample>
double pipeline(std::uint64_t messages, Sample sample) {
    tessary::Runtime runtime(4);
    auto [shutdown_tx, shutdown_rx] = tessary::make_shutdown_signal();
    auto channels =
        tessary::spawn_ws_client(runtime.executor(), l2_url(), "ABAT", std::nullopt, shutdown_rx);
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto ex = runtime.executor();
    asio::co_spawn(ex, apply_depth(std::move(channels.depth_rx), count), asio::detached);
    asio::co_spawn(ex, drain(std::move(channels.trade_rx), count), asio::detached);
    asio::co_spawn(ex, drain(std::move(channels.volume_rx), count), asio::detached);
    asio::co_spawn(ex, drain(std::move(channels.contract_rx), count), asio::detached);
    asio::co_spawn(ex, drain(std::move(channels.status_rx), count), asio::detached);
    while (!channels.connected->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t base = count->load();
    std::uint64_t next_sample = 1'000'000;
    while (count->load() - base < messages) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (count->load() - base >= next_sample) {
            sample(count->load() - base);
            next_sample += 1'000'000;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown_tx.send(true);
    return static_cast<double>(count->load() - base) / seconds;
}

double g_ceiling = 0.0;
double g_pipeline = 0.0;

void BM_BeastCeiling(benchmark::State& state) {
    for (auto _ : state) {
        g_ceiling = beast_ceiling(kMessages);
    }
    state.counters["msgs_per_s"] = g_ceiling;
}

void BM_WsClientPipeline(benchmark::State& state) {
    for (auto _ : state) {
        g_pipeline = pipeline(kMessages, [](std::uint64_t) {});
    }
    state.counters["msgs_per_s"] = g_pipeline;
}

BENCHMARK(BM_BeastCeiling)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsClientPipeline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0) {
        const std::uint64_t messages = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000;
        return memory_mode(messages);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ceiling > 0 && g_pipeline > 0) {
        std::printf("\nbeast read loop (ceiling): %12.0f messages/s\n", g_ceiling);
        std::printf("ws_client pipeline:        %12.0f messages/s\n", g_pipeline);
        std::printf("pipeline / ceiling:        %12.1f %%  (goal >= 70 %%, >= 500000 messages/s)\n",
                    100.0 * g_pipeline / g_ceiling);
    }
    return 0;
}
