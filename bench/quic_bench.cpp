// Message rates of the relay QUIC client: envelopes through quic_client, the channels and a book
// consumer, beside the bare transport (the same ngtcp2 loop receiving and discarding), for
// datagrams and for one-frame streams, over loopback against an in-process relay that sends as
// fast as congestion control allows. The ratios are printed at the end. Goal: at least 70% of
// the bare rate. A last run measures the memory ngtcp2 keeps per finished server stream.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "feed/feed.hpp"
#include "model/book.hpp"
#include "quic/quic_client.hpp"
#include "quic/quic_client_transport.hpp"
#include "quic/quic_server.hpp"
#include "quic/quic_tls.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using namespace tessary;

// Directory of the test TLS files: the relay loads server.pem and server.key from it, and every
// client trusts ca.pem from it.
const std::string kData = TESSARY_SOURCE_DIR "/tests/data/quic/";
// Each benchmark iteration waits for this many more messages, so the reported time per iteration
// is the time to receive 20000 of them.
constexpr std::size_t kBatch = 20000;

// The length is OR'ed into the low bits of the marker byte, so text must be at most 31 bytes; a
// longer one would spill into the marker's own bits.
void put_str(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(0xa0 | text.size()));
    out.append(text);
}

// One depth update envelope (about 100 bytes), sent again and again: an unchanged seq is never
// a gap, so the client does the same work for every copy.
std::string depth_envelope() {
    // The values between the keys are single bytes except the price: a marker byte followed by the
    // double's eight bytes, most significant first.
    std::string out;
    out.push_back(static_cast<char>(0x88));
    put_str(out, "seq");
    out.push_back(0x07);
    put_str(out, "type");
    put_str(out, "depth");
    put_str(out, "symbol");
    put_str(out, "AAPL");
    put_str(out, "position");
    out.push_back(0x03);
    put_str(out, "operation");
    out.push_back(0x01);
    put_str(out, "side");
    put_str(out, "bid");
    put_str(out, "price");
    out.push_back(static_cast<char>(0xcb));
    const double price = 187.25;
    std::uint64_t bits;
    std::memcpy(&bits, &price, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
    put_str(out, "size");
    out.push_back(0x64);
    return out;
}

// Four-byte header: the first two bytes are zero and bytes 2 and 3 hold the payload size, high
// byte first, so the payload must stay under 65536 bytes. For a 100-byte envelope the header is 00
// 00 00 64.
std::string framed(const std::string& payload) {
    std::string out(4, '\0');
    out[2] = static_cast<char>(payload.size() >> 8);
    out[3] = static_cast<char>(payload.size());
    return out + payload;
}

// The relay on its own thread: answers the auth line, then sends the envelope as datagrams or
// one-frame streams while the connection has room.
class Relay {
  public:
    // Every session the server accepts gets its own serve coroutine on the same strand as the
    // server, so all relay state is touched from the relay thread only.
    explicit Relay(bool streams) : streams_(streams) {
        auto credentials =
            TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key");
        auto server = QuicServer::start(strand_, {boost::asio::ip::make_address("127.0.0.1"), 0},
                                        *credentials, {}, [this](auto session) {
                                            boost::asio::co_spawn(strand_, serve(session),
                                                                  boost::asio::detached);
                                        });
        server_ = *server;
        // The thread starts only after io_, strand_, work_ and server_ are set up; io_.run() keeps
        // going until the destructor drops the work guard.
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping the server and dropping the guard are posted to the strand so they run on the relay
    // thread, not beside it. Joining here, before the members are destroyed, keeps io_ alive while
    // its thread still runs.
    ~Relay() {
        boost::asio::post(strand_, [this] {
            server_->stop();
            work_.reset();
        });
        thread_.join();
    }
    std::uint16_t port() const { return server_->local_endpoint().port(); }

  private:
    // First reads the client's two control lines (auth, then subscribe), answering only the first.
    // Then it fills the connection until it ends.
    boost::asio::awaitable<void> serve(std::shared_ptr<QuicServerSession> session) {
        auto& connection = session->connection();
        const std::string envelope = depth_envelope();
        const std::string frame = framed(envelope);
        int lines = 0;
        // A line already buffered is taken without waiting; the loop waits for an event only when
        // none is ready.
        while (lines < 2 && !connection.ended()) {
            if (auto line = session->take_line()) {
                if (++lines == 1) session->write_control("{\"status\":\"ok\"}\n", false);
                continue;
            }
            co_await connection.wait_event();
        }
        while (!connection.ended()) {
            bool queued = false;
            // Sending stops at a cap, not only when the connection refuses: 2 MiB of
            // unacknowledged stream bytes, or 512 queued datagrams. This keeps the relay as far
            // ahead as congestion control allows without queueing without bound.
            if (streams_) {
                while (connection.unacked_stream_bytes() < 2 * 1024 * 1024 &&
                       session->send_on_new_stream(frame)) {
                    queued = true;
                }
            } else {
                while (connection.queued_datagrams() < 512 && connection.queue_datagram(envelope)) {
                    queued = true;
                }
            }
            // Flushes only when something new was queued, then waits for acks or other events to
            // make room again.
            if (queued) connection.flush();
            co_await connection.wait_event();
        }
        // Drops the finished session so the server no longer holds it.
        server_->remove(session);
    }

    bool streams_;
    boost::asio::io_context io_{1};
    boost::asio::strand<boost::asio::io_context::executor_type> strand_ =
        boost::asio::make_strand(io_);
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::shared_ptr<QuicServer> server_;
    std::thread thread_;
};

// Polls with 50 µs sleeps. Relaxed loads suffice because only the count itself is read, not data
// it guards.
void wait_for(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
    while (counter.load(std::memory_order_relaxed) < target) std::this_thread::sleep_for(50us);
}

// The bare transport: the client connection on its own thread, counting and discarding.
void bare(benchmark::State& state, bool streams) {
    // The relay must be constructed before the client coroutine reads its port, and it outlives
    // the runner thread, which is joined first.
    Relay relay(streams);
    boost::asio::io_context io{1};
    auto strand = boost::asio::make_strand(io);
    auto work = boost::asio::make_work_guard(io);
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
            auto credentials = *TlsCredentials::client(kData + "ca.pem");
            auto transport = *QuicClientTransport::start(
                co_await boost::asio::this_coro::executor,
                {boost::asio::ip::make_address("127.0.0.1"), relay.port()}, "127.0.0.1",
                credentials);
            while (!transport->handshake_completed()) co_await transport->wait_event();
            (void)transport->open_control();
            (void)transport->write_control("{\"action\":\"auth\",\"api_key\":\"\"}\n");
            // Reads control bytes until the first newline, the end of the relay's auth reply,
            // before subscribing.
            bool replied = false;
            while (!replied) {
                while (auto byte = transport->read_control_byte()) replied = *byte == '\n';
                if (!replied) co_await transport->wait_event();
            }
            (void)transport->write_control("{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n");
            // Datagrams and stream events are both counted, so one loop serves both relay modes.
            // The shared counter is updated once per wake-up, not once per message.
            while (!stop.load() && !transport->ended()) {
                std::uint64_t n = 0;
                while (transport->next_datagram()) ++n;
                while (transport->next_stream_event()) ++n;
                if (n > 0) received.fetch_add(n, std::memory_order_relaxed);
                co_await transport->wait_event();
            }
            transport->close(0, "shutdown");
            // Releasing the work guard lets io.run() on the runner thread return once the
            // coroutine has finished.
            work.reset();
        },
        boost::asio::detached);
    std::thread runner([&] { io.run(); });
    // The first 1000 messages are a warm-up outside the timed loop. The target is taken from
    // whatever has arrived by then.
    wait_for(received, 1000);
    std::uint64_t target = received.load();
    for (auto _ : state) {
        target += kBatch;
        wait_for(received, target);
    }
    // Only the batches waited for inside the loop are counted, so the warm-up and any messages
    // past the last target do not inflate the rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    stop = true;
    boost::asio::post(strand, [] {});
    runner.join();
}

// The client as the program runs it: the feed task, the depth channel and a book consumer.
void through_client(benchmark::State& state, bool streams) {
    Relay relay(streams);
    boost::asio::io_context io{1};
    auto work = boost::asio::make_work_guard(io);
    // Sending true on this signal later tells the client task spawned below to end.
    auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
    QuicClientOptions options;
    options.extra_ca_file = kData + "ca.pem";
    FeedChannels channels =
        spawn_quic_client(io.get_executor(), "quic://127.0.0.1:" + std::to_string(relay.port()),
                          "AAPL", std::nullopt, shutdown_rx, options);
    std::atomic<std::uint64_t> applied{0};
    boost::asio::co_spawn(
        io,
        [&, depth = std::move(channels.depth_rx)]() mutable -> boost::asio::awaitable<void> {
            OrderBook book("AAPL");
            // Whatever is queued is taken without waiting: one wake-up per burst, not per update.
            while (auto update = co_await depth.recv()) {
                std::uint64_t n = 0;
                // The first update comes from the awaited recv, the rest of the burst from
                // try_recv. The loop ends when try_recv yields nothing.
                do {
                    book.apply_update(std::move(*update));
                    ++n;
                } while ((update = depth.try_recv()));
                applied.fetch_add(n, std::memory_order_relaxed);
            }
        },
        boost::asio::detached);
    // Two threads run the same io_context, so the client's feed task and the book consumer can run
    // at the same time.
    std::thread runner([&] { io.run(); });
    std::thread consumer_runner([&] { io.run(); });
    wait_for(applied, 1000);
    std::uint64_t target = applied.load();
    for (auto _ : state) {
        target += kBatch;
        wait_for(applied, target);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    // The shutdown signal ends the client's work. Dropping the guard then lets both run() calls
    // return once nothing is left.
    shutdown_tx.send(true);
    work.reset();
    runner.join();
    consumer_runner.join();
}

void BM_BareDatagrams(benchmark::State& state) {
    bare(state, false);
}
void BM_ClientDatagrams(benchmark::State& state) {
    through_client(state, false);
}
void BM_BareStreams(benchmark::State& state) {
    bare(state, true);
}
void BM_ClientStreams(benchmark::State& state) {
    through_client(state, true);
}

// MinTime and UseRealTime become part of each run's name, which RatioReporter matches literally.
// Changing them here means changing the names there too.
BENCHMARK(BM_BareDatagrams)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientDatagrams)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStreams)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientStreams)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// ngtcp2 memory held after N finished server-opened streams (one frame each).
std::atomic<long> g_live{0};
// Tracks live bytes by usable size rather than the size requested, so free and realloc can
// subtract exactly what was added.
void* counting_malloc(std::size_t n, void*) {
    void* p = std::malloc(n);
    g_live += static_cast<long>(malloc_usable_size(p));
    return p;
}
void counting_free(void* p, void*) {
    if (p != nullptr) g_live -= static_cast<long>(malloc_usable_size(p));
    std::free(p);
}
void* counting_calloc(std::size_t a, std::size_t b, void*) {
    void* p = std::calloc(a, b);
    g_live += static_cast<long>(malloc_usable_size(p));
    return p;
}
// The old block's size is removed before realloc, because it may move or free the block.
void* counting_realloc(void* p, std::size_t n, void*) {
    if (p != nullptr) g_live -= static_cast<long>(malloc_usable_size(p));
    void* q = std::realloc(p, n);
    g_live += static_cast<long>(malloc_usable_size(q));
    return q;
}
// Fields in ngtcp2_mem order: user data (none here), then malloc, free, calloc and realloc.
const ngtcp2_mem kCountingMem{nullptr, counting_malloc, counting_free, counting_calloc,
                              counting_realloc};

void BM_StreamStateMemory(benchmark::State& state) {
    const auto total = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        Relay relay(true);
        boost::asio::io_context io{1};
        auto strand = boost::asio::make_strand(io);
        std::shared_ptr<QuicClientTransport> transport;
        std::uint64_t received = 0;
        long at_start = 0;
        long at_end = 0;
        boost::asio::co_spawn(
            strand,
            [&]() -> boost::asio::awaitable<void> {
                auto credentials = *TlsCredentials::client(kData + "ca.pem");
                transport = *QuicClientTransport::start(
                    co_await boost::asio::this_coro::executor,
                    {boost::asio::ip::make_address("127.0.0.1"), relay.port()}, "127.0.0.1",
                    credentials, &kCountingMem);
                while (!transport->handshake_completed()) co_await transport->wait_event();
                (void)transport->open_control();
                (void)transport->write_control("{\"action\":\"auth\",\"api_key\":\"\"}\n");
                (void)transport->write_control("{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n");
                // The first 1000 streams are a warm-up. The baseline is read only afterwards, so
                // handshake and setup allocations are not charged to the streams.
                while (received < 1000) {
                    while (transport->next_stream_event()) ++received;
                    co_await transport->wait_event();
                }
                at_start = g_live.load();
                const std::uint64_t from = received;
                while (received < from + total && !transport->ended()) {
                    while (transport->next_stream_event()) ++received;
                    co_await transport->wait_event();
                }
                at_end = g_live.load();
                transport->close(0, "shutdown");
                // After this, received holds only the streams counted between the two readings,
                // which is the divisor below.
                received -= from;
            },
            boost::asio::detached);
        // There is no work guard, so run() returns on its own once the coroutine and the handlers
        // it left have finished.
        io.run();
        state.counters["streams"] = static_cast<double>(received);
        // The absolute live byte count at the end, beside the per-stream growth since the
        // baseline.
        state.counters["ngtcp2_bytes"] = static_cast<double>(at_end);
        state.counters["bytes_per_stream"] =
            static_cast<double>(at_end - at_start) / static_cast<double>(received);
    }
}
BENCHMARK(BM_StreamStateMemory)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Records items_per_second for every run that has it, keyed by the full benchmark name. The
    // rows are then printed as the console reporter would.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        for (const char* kind : {"Datagrams", "Streams"}) {
            const auto bare =
                rates_.find(std::string("BM_Bare") + kind + "/min_time:2.000/real_time");
            const auto client =
                rates_.find(std::string("BM_Client") + kind + "/min_time:2.000/real_time");
            // A pair is skipped if either run is absent, for example when a filter left it out.
            // The pair is also skipped if the bare rate is not positive, so the division below
            // never divides by zero.
            if (bare == rates_.end() || client == rates_.end() || bare->second <= 0) continue;
            std::printf("%s: client %.0f msg/s, bare %.0f msg/s, ratio %.0f%% (goal >= 70%%)\n",
                        kind, client->second, bare->second, 100.0 * client->second / bare->second);
            // A single machine-readable line per kind, with the ratio to four decimals.
            std::printf("RESULT quic_%s bare=%.0f client=%.0f ratio=%.4f\n", kind, bare->second,
                        client->second, client->second / bare->second);
        }
    }

  private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The custom reporter must be the one passed here so it sees every run. The ratios can only be
    // printed after all runs have finished.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
