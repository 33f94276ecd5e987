// Direct-mode depth at full speed: the TWS simulator (--rate 0) over loopback into the TWS
// client, the depth task, the depth channel and the forwarder into the book, beside a bare
// framing read loop over the same bytes that only cuts frames and counts the depth messages
// (the transport's and the framing's ceiling). Prints both rates and their ratio.
//
//   tws_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "forwarders.hpp"
#include "ibkr/ibkr.hpp"
#include "peer.hpp"
#include "tui/state.hpp"
#include "tws/codec.hpp"
#include "tws/messages.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kRows = 1'000'000;

// The simulator as a child process, ended when this goes and killed by the kernel if this
// program dies first.
class Simulator {
  public:
    Simulator()
        : child_({bench::peer_path("tws-sim"), "--port", "0", "--rate", "0", "--seed", "7"}) {
        char line[256];
        while (fgets(line, sizeof line, child_.output()) != nullptr) {
            const std::string text(line);
            if (text.find("listening tws ") != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
                break;
            }
        }
        if (port_ == 0) {
            throw std::runtime_error(bench::peer_path("tws-sim") +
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
    std::uint16_t port() const { return port_; }

  private:
    tessary::ChildProcess child_;
    std::uint16_t port_ = 0;
    std::thread drain_;
};

Simulator& simulator() {
    static Simulator instance;
    return instance;
}

// The ceiling: a blocking socket, the handshake by hand, then a read loop that cuts frames,
// splits their fields and counts the depth messages.
double framing_ceiling(std::uint64_t rows) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(simulator().port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect to the simulator");
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto send_all = [fd](const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            sent += static_cast<std::size_t>(n);
        }
    };
    send_all(tessary::tws::encode_handshake());

    tessary::tws::FrameBuffer buffer;
    std::vector<std::string_view> fields;
    bool started = false;
    bool ready = false;
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point start;
    while (count < rows) {
        auto next = buffer.next();
        if (next.kind == tessary::tws::FrameBuffer::Next::Kind::Bad) {
            throw std::runtime_error(next.error);
        }
        if (next.kind == tessary::tws::FrameBuffer::Next::Kind::NeedMore) {
            auto space = buffer.prepare();
            const auto n = read(fd, space.data(), space.size());
            if (n <= 0) {
                throw std::runtime_error("the simulator closed the connection");
            }
            buffer.commit(static_cast<std::size_t>(n));
            continue;
        }
        if (!tessary::tws::split_fields(next.payload, fields)) {
            throw std::runtime_error("bad frame");
        }
        if (!started) {
            started = true;  // the server version
            send_all(tessary::tws::encode_start_api(1200));
        } else if (!ready && fields.front() == "9") {
            ready = true;
            tessary::tws::Contract contract = tessary::stock_contract("ABAT");
            send_all(*tessary::tws::encode_req_mkt_depth(1, contract, 10, true));
        } else if (fields.front() == "13") {
            if (count == 0) {
                start = std::chrono::steady_clock::now();
            }
            ++count;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return static_cast<double>(rows) / seconds;
}

asio::awaitable<tessary::Result<tessary::IbkrClient>> connect_for_bench() {
    tessary::IbkrSettings settings{"127.0.0.1", simulator().port(), 1300, 10};
    co_return co_await tessary::connect_ibkr(settings);
}

// The direct feed as the program runs it: client, depth task, channel, forwarder, book.
double client_pipeline(std::uint64_t rows) {
    tessary::Runtime runtime;
    auto client = runtime.block_on(
        asio::co_spawn(runtime.executor(), connect_for_bench(), asio::use_awaitable));
    if (!client) {
        throw std::runtime_error(client.error().message);
    }
    tessary::SharedStateOptions options;
    options.symbol = "ABAT";
    tessary::SharedState state = tessary::make_shared_state(options, nullptr);
    auto [shutdown, shutdown_rx] = tessary::make_shutdown_signal(false);
    auto depth = tessary::subscribe_market_depth(runtime.executor(), std::move(*client), "ABAT", 10,
                                                 shutdown_rx);
    tessary::spawn_forward_depth(runtime.executor(), std::move(depth.depth_rx), state);

    const auto applied = [&] { return state.order_book->lock()->update_count; };
    while (applied() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = applied();
    while (applied() < first + rows) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown.send(true);
    return static_cast<double>(rows) / seconds;
}

double g_ceiling = 0.0;
double g_pipeline = 0.0;

void BM_FramingCeiling(benchmark::State& state) {
    for (auto _ : state) {
        g_ceiling = framing_ceiling(kRows);
    }
    state.counters["rows_per_s"] = g_ceiling;
}

void BM_DirectDepthPipeline(benchmark::State& state) {
    for (auto _ : state) {
        g_pipeline = client_pipeline(kRows);
    }
    state.counters["rows_per_s"] = g_pipeline;
}

BENCHMARK(BM_FramingCeiling)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDepthPipeline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The benchmarks and their figures; main ends it cleanly should it throw.
int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ceiling > 0 && g_pipeline > 0) {
        std::printf("\nbare framing read loop (ceiling): %12.0f depth rows/s\n", g_ceiling);
        std::printf("client, channel, forwarder, book:  %12.0f depth rows/s\n", g_pipeline);
        std::printf("pipeline / ceiling:                %12.1f %%  (goal >= 70 %%)\n",
                    100.0 * g_pipeline / g_ceiling);
        std::printf("RESULT tws_pipeline ceiling=%.0f pipeline=%.0f ratio=%.4f\n", g_ceiling,
                    g_pipeline, g_pipeline / g_ceiling);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_main("tws_bench", [&] { return run(argc, argv); });
}
