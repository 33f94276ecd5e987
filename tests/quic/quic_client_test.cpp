// test label: concurrent
// The relay QUIC client: URL rules, and whole sessions against the relay simulator.
#include "quic/quic_client.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "log_capture.hpp"
#include "relay_sim_process.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Tests the relay QUIC client in two parts. A table test checks that parse_quic_url rejects bad
// syntax at once, and that resolve_quic_url sends names, but not address literals, to an injected
// resolver that counts its calls. The session tests use the QuicClientTest fixture. It starts a
// relay simulator process, spawns the client with a fresh shutdown signal, and drains all five
// output channels into one shared Received record. Tests then poll that record, the captured log
// and the simulator's output lines. TearDown sends shutdown and requires every channel to close,
// so every test must leave the client able to end.
const std::string kData = TESSARY_SOURCE_DIR "/tests/data/quic/";
// Upper bound for waits on simulator and log lines; a passing wait returns as soon as its line
// appears, so this only limits how long a failure takes to report.
constexpr auto kWait = 15s;

// ---------------------------------------------------------------------------------------------
// URLs

// What getaddrinfo itself says about `host`: the words a failed look-up must keep.
std::string system_resolver_says(const std::string& host) {
    // Zeroed hints leave every unset field at zero; AF_UNSPEC accepts IPv4 or IPv6 answers and
    // SOCK_DGRAM matches the UDP transport.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The service is numeric and AI_NUMERICSERV is set, so only the host name is looked up.
    const int rv = ::getaddrinfo(host.c_str(), "443", &hints, &found);
    if (rv == 0) {
        ::freeaddrinfo(found);
        return "resolves";
    }
    // EAI_SYSTEM puts the real reason in errno, so its strerror text is used; any other code has
    // its own gai_strerror text. Expected messages are built from this, so they match whatever the
    // host's resolver reports.
    return rv == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rv);
}

// One row of the URL table: the input, the expected error text (empty when it resolves), and the
// expected endpoint and host name.
struct UrlCase {
    std::string url;
    std::string error;  // empty: resolves
    // Resolving rows pass `{}` and keep Other; only InvalidInput and Resolve rows have their kind
    // compared.
    ErrorKind kind = ErrorKind::Other;
    std::string address;
    std::uint16_t port = 0;
    // The host the client reports. For an IPv6 literal this is the address's own text, so
    // "[0:0::1]" expects "::1".
    std::string host;
    bool looked_up = true;  // false: an address literal, which needs no look-up
};

// The syntax checks come at once, without a look-up (InvalidInput); names go to the resolver
// (Asio's, as the client's default), address literals do not.
TEST(ParseQuicUrl, Table) {
    // A syntax failure: parse_quic_url itself must fail, so no address, port or host is expected.
    const auto invalid = [](std::string url, std::string error) {
        return UrlCase{std::move(url), std::move(error), ErrorKind::InvalidInput, "", 0, ""};
    };
    // A name that parses but does not resolve. The expected message quotes the system resolver's
    // own words for that host, e.g. for "no-such-host.invalid".
    const auto unresolved = [](std::string url, const std::string& host) {
        const std::string error =
            "DNS resolution failed for '" + host + "': " + system_resolver_says(host);
        return UrlCase{std::move(url), error, ErrorKind::Resolve, "", 0, host};
    };
    // A leading '+' and port 0 are accepted, while 65536 does not fit 16 bits and is refused. Rows
    // that do not give looked_up keep its default of true and so expect exactly one resolver call.
    const std::vector<UrlCase> cases = {
        {"quic://127.0.0.1:4433", "", {}, "127.0.0.1", 4433, "127.0.0.1", false},
        {"quic://[::1]:4433", "", {}, "::1", 4433, "::1", false},
        {"quic://[0:0::1]:9", "", {}, "::1", 9, "::1", false},
        {"quic://localhost:443", "", {}, "127.0.0.1", 443, "localhost"},
        {"quic://localhost:+443", "", {}, "127.0.0.1", 443, "localhost"},
        {"quic://127.0.0.1:+80", "", {}, "127.0.0.1", 80, "127.0.0.1"},
        {"quic://localhost:0", "", {}, "127.0.0.1", 0, "localhost"},
        invalid("QUIC://127.0.0.1:4433", "QUIC URL must start with quic://"),
        invalid("https://127.0.0.1:4433", "QUIC URL must start with quic://"),
        invalid(" quic://127.0.0.1:4433", "QUIC URL must start with quic://"),
        invalid("quic://localhost", "QUIC URL must include port: localhost"),
        invalid("quic://", "QUIC URL must include port: "),
        invalid("quic://localhost:65536",
                "Invalid port '65536': number too large to fit in target type"),
        invalid("quic://[::1]:99999",
                "Invalid port '99999': number too large to fit in target type"),
        invalid("quic://localhost:44a", "Invalid port '44a': invalid digit found in string"),
        invalid("quic://localhost:-1", "Invalid port '-1': invalid digit found in string"),
        invalid("quic://localhost:+", "Invalid port '+': invalid digit found in string"),
        invalid("quic://localhost:", "Invalid port '': cannot parse integer from empty string"),
        invalid("quic://no-such-host.invalid", "QUIC URL must include port: no-such-host.invalid"),
        unresolved("quic://no-such-host.invalid:443", "no-such-host.invalid"),
        // Asio alone would look the local host up for an empty name.
        unresolved("quic://:443", ""),
    };
    // One worker thread runs each resolve coroutine through block_on.
    Runtime runtime(1);
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_quic_url(c.url);
        // InvalidInput rows end here: the resolver must never be reached.
        if (c.kind == ErrorKind::InvalidInput) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message, c.error);
            EXPECT_EQ(parsed.error().kind, c.kind);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        // The counter is shared and atomic because the resolver may be copied and run on the
        // runtime's thread.
        auto looked_up = std::make_shared<std::atomic<int>>(0);
        // Wraps the default resolver, counting each call before passing it on unchanged.
        QuicResolver counted = [looked_up](auto executor, std::string host, std::uint16_t port,
                                           QuicResolveDone done) {
            ++*looked_up;
            resolve_quic_host(std::move(executor), std::move(host), port, std::move(done));
        };
        auto found = runtime.block_on(resolve_quic_url(*parsed, counted));
        // Literal rows expect zero calls and named rows exactly one, which shows literals skip the
        // look-up.
        EXPECT_EQ(*looked_up, c.looked_up ? 1 : 0);
        if (!c.error.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message, c.error);
            EXPECT_EQ(found.error().kind, c.kind);
            continue;
        }
        ASSERT_TRUE(found) << found.error().message;
        // Addresses are compared as parsed objects, so "::1" matches however the endpoint prints
        // it.
        EXPECT_EQ(found->address.address(), make_address(c.address));
        EXPECT_EQ(found->address.port(), c.port);
        EXPECT_EQ(found->host, c.host);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions

// What the application side received, drained from every channel as a forwarder would.
struct Received {
    // Guards every field except drop_depth, which is atomic. drain holds this lock while its keep
    // callback runs.
    mutable std::mutex mutex;
    std::vector<DepthUpdate> depth;
    std::vector<std::string> status;
    std::size_t other = 0;
    int closed = 0;  // channels whose senders are all gone
    // Set by a test to make the depth drain stop after its next item, as if the application had
    // gone away.
    std::atomic<bool> drop_depth{false};

    std::size_t depth_count() const {
        std::lock_guard lock(mutex);
        return depth.size();
    }
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex);
        return status;
    }
    // Every channel closed (a dropped depth receiver counts as closed).
    bool all_closed() const {
        std::lock_guard lock(mutex);
        // Five channels are drained: depth, status, trade, volume and contract. A depth drain that
        // stops early never counts itself, so with drop_depth set only 4 closings are expected.
        return closed == (drop_depth ? 4 : 5);
    }
};

// Receives until recv yields nothing, which means every sender is gone, and then counts the
// channel as closed. If keep returns false, the coroutine returns without counting, and the
// receiver is dropped with it.
template <class T, class F>
boost::asio::awaitable<void> drain(Receiver<T> rx, std::shared_ptr<Received> received, F keep) {
    while (auto item = co_await rx.recv()) {
        // keep changes Received, so it runs under the record's lock.
        std::lock_guard lock(received->mutex);
        if (!keep(*received, std::move(*item))) co_return;  // the consumer goes away
    }
    std::lock_guard lock(received->mutex);
    ++received->closed;
}

class QuicClientTest : public ::testing::Test {
  protected:
    // Both ports are 0, so the system picks free ones, which are read back later through
    // quic_port. With `trusted`, the simulator serves the test certificate, which the client
    // trusts through ca.pem. Extra arguments come after the defaults.
    std::unique_ptr<RelaySimProcess> start_sim(std::vector<std::string> extra,
                                               bool trusted = true) {
        std::vector<std::string> args = {"--port", "0", "--quic-port", "0", "--rate", "500"};
        if (trusted) {
            args.insert(args.end(),
                        {"--quic-cert", kData + "server.pem", "--quic-key", kData + "server.key"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<RelaySimProcess>(args);
        // Waits for the readiness line. EXPECT rather than ASSERT lets the process be returned
        // even on a timeout.
        EXPECT_TRUE(sim->wait_for_line("listening quic", kWait));
        return sim;
    }

    // `delay` absent: the default back-off.
    void spawn(const std::string& url, std::optional<std::string> key = "secret",
               std::optional<std::chrono::milliseconds> delay = 50ms) {
        // Each spawn makes its own signal, and its sender replaces any earlier one held by the
        // fixture.
        auto [tx, rx] = make_shutdown_signal();
        shutdown_ = std::move(tx);
        QuicClientOptions options;
        // With no delay given, the options keep their default back-off, which
        // DefaultBackOffIsThreeSeconds measures.
        if (delay) options.reconnect_delay = *delay;
        options.extra_ca_file = kData + "ca.pem";
        // Tests may replace resolver_ before spawning; it is copied into the options here.
        options.resolver = resolver_;
        FeedChannels channels =
            spawn_quic_client(runtime_.executor(), url, "AAPL", std::move(key), rx, options);
        connected_ = channels.connected;
        auto ex = runtime_.executor();
        using boost::asio::co_spawn;
        using boost::asio::detached;
        // Each channel gets its own detached coroutine on the runtime. Each one holds the record
        // that was current at spawn time, so replacing received_ for a later round leaves earlier
        // drains writing to their own record.
        co_spawn(ex,
                 drain(std::move(channels.depth_rx), received_,
                       [](Received& r, DepthUpdate u) {
                           r.depth.push_back(std::move(u));
                           // The update is stored before the check, so the item that sees
                           // drop_depth is still recorded before the drain ends.
                           return !r.drop_depth.load();
                       }),
                 detached);
        co_spawn(ex,
                 drain(std::move(channels.status_rx), received_,
                       [](Received& r, std::string s) {
                           r.status.push_back(std::move(s));
                           return true;
                       }),
                 detached);
        // Trade, volume and contract items are only counted, through one generic lambda.
        auto other = [](Received& r, auto) {
            ++r.other;
            return true;
        };
        co_spawn(ex, drain(std::move(channels.trade_rx), received_, other), detached);
        co_spawn(ex, drain(std::move(channels.volume_rx), received_, other), detached);
        co_spawn(ex, drain(std::move(channels.contract_rx), received_, other), detached);
    }

    static std::string local_url(const RelaySimProcess& sim) {
        return "quic://127.0.0.1:" + std::to_string(sim.quic_port());
    }

    // Index of the first captured line containing `text` at or after `from`, or -1.
    long find_line(const std::string& text, long from = 0) const {
        const auto lines = log_.lines();
        for (long i = from; i < static_cast<long>(lines.size()); ++i) {
            if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
        }
        return -1;
    }

    bool wait_line(const std::string& text, long from) const {
        return wait_until([&] { return find_line(text, from) >= 0; });
    }

    // Tests record this before a round and pass it as `from`, so their checks see only that
    // round's lines.
    long line_count() const { return static_cast<long>(log_.lines().size()); }

    void TearDown() override {
        // Sending true and then dropping the sender ends any client still running. For a client
        // that already ended, this changes nothing.
        if (shutdown_) shutdown_->send(true);
        shutdown_.reset();
        // Nothing outlives its run: the task ends and closes every channel.
        EXPECT_TRUE(wait_until([&] { return received_->all_closed(); }));
    }

    LogCapture log_;
    Runtime runtime_{2};
    std::optional<ShutdownSender> shutdown_;
    std::shared_ptr<std::atomic<bool>> connected_;
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
    // The real resolver by default; StalledLookUp replaces it in one test.
    QuicResolver resolver_ = resolve_quic_host;
};

// A look-up that never answers on its own, as a system resolver waiting on a dead name server.
class StalledLookUp {
  public:
    // The callback captures the shared state, so copies held by the client keep it alive. It
    // records the host and parks `done` without ever calling it.
    QuicResolver resolver() {
        return [state = state_](auto, std::string host, std::uint16_t, QuicResolveDone done) {
            std::lock_guard lock(state->mutex);
            state->hosts.push_back(std::move(host));
            state->waiting.push_back(std::move(done));
        };
    }
    std::vector<std::string> hosts() const {
        std::lock_guard lock(state_->mutex);
        return state_->hosts;
    }
    // The answers come at last.
    void answer(const udp::endpoint& endpoint) {
        // Swaps the waiting callbacks out under the lock and calls them after releasing it, so a
        // callback that reaches the resolver again cannot deadlock on the mutex.
        std::vector<QuicResolveDone> waiting;
        {
            std::lock_guard lock(state_->mutex);
            waiting.swap(state_->waiting);
        }
        for (auto& done : waiting) done(endpoint);
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> hosts;
        std::vector<QuicResolveDone> waiting;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A name that never resolves. At least two error lines, each followed by a reconnect line, show
// that the failed look-up is retried and not fatal.
TEST_F(QuicClientTest, FailedLookUpIsLoggedWithTheResolversWordsAndRetried) {
    spawn("quic://no-such-host.invalid:443");
    const std::string error =
        "WARN tessary::quic_client: L2 QUIC connection error for AAPL: DNS resolution failed for "
        "'no-such-host.invalid': " +
        system_resolver_says("no-such-host.invalid");
    EXPECT_TRUE(wait_until([&] {
        return log_.count(error) >= 2 && log_.count("reconnecting in 3s...") >= 2;
    })) << ::testing::PrintToString(log_.lines());
}

// Nothing can interrupt a look-up stalled in the system resolver: the task leaves it behind.
TEST_F(QuicClientTest, ShutdownDuringAStalledLookUpEndsTheTask) {
    // Two rounds: one sends shutdown explicitly and one destroys the sender. Both must end the
    // task while the look-up is still stalled.
    for (const bool drop_sender : {false, true}) {
        SCOPED_TRACE(drop_sender ? "the signal's sender dropped" : "shutdown sent");
        // A fresh record per round, so all_closed counts only this round's channels.
        received_ = std::make_shared<Received>();
        StalledLookUp stalled;
        // Set before spawn, because spawn copies resolver_ into the client's options.
        resolver_ = stalled.resolver();
        const long from = line_count();
        spawn("quic://relay.example.com:4433");
        // The look-up must have started before shutdown, or the test would not exercise the
        // stalled case.
        ASSERT_TRUE(wait_until([&] { return !stalled.hosts().empty(); }));
        EXPECT_EQ(stalled.hosts(), std::vector<std::string>{"relay.example.com"});
        if (drop_sender) {
            shutdown_.reset();
        } else {
            shutdown_->send(true);
        }
        // The channels close even though the parked `done` was never called.
        ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
        EXPECT_GE(find_line("L2 QUIC: clean disconnect for AAPL", from), 0);
        // Neither an error nor a retry may follow; the task ends with a clean disconnect.
        EXPECT_LT(find_line("connection error", from), 0);
        EXPECT_LT(find_line("reconnecting", from), 0);
        // A late answer finds nobody waiting and is dropped.
        stalled.answer(udp::endpoint(make_address("127.0.0.1"), 9));
    }
}

TEST_F(QuicClientTest, DatagramsAndStreamsAreDecodedAndForwarded) {
    // Runs once for each simulator delivery mode: datagrams only, streams only, and both.
    for (const std::string send : {"datagrams", "streams", "both"}) {
        SCOPED_TRACE(send);
        received_ = std::make_shared<Received>();
        // A key containing a quote and a backslash checks that both survive the auth message
        // intact.
        auto sim = start_sim({"--quic-send", send, "--api-key", "se\"cr\\et"});
        spawn(local_url(*sim), "se\"cr\\et");
        // At least 20 depth updates show decoding works in this mode; on failure, both logs are
        // printed.
        ASSERT_TRUE(wait_until([&] { return received_->depth_count() >= 20; }))
            << ::testing::PrintToString(log_.lines()) << ::testing::PrintToString(sim->lines());
        EXPECT_TRUE(connected_->load());
        // The simulator's lines are read as they come, not when the client is served.
        ASSERT_TRUE(sim->wait_for_line("quic subscribe symbol=AAPL", kWait));
        // The simulator writes the backslash as \x5c.
        EXPECT_EQ(sim->count("quic auth api_key=se\"cr\\x5cet"), 1u);
        // Exactly one subscribe per session.
        EXPECT_EQ(sim->count("quic subscribe symbol=AAPL"), 1u);
        EXPECT_GE(find_line("L2 QUIC: connected to 127.0.0.1:" + std::to_string(sim->quic_port())),
                  0);
        EXPECT_GE(find_line("L2 QUIC: authenticated and subscribed to AAPL"), 0);
        // Each round ends its client before the next spawn replaces shutdown_.
        shutdown_->send(true);
        ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    }
}

TEST_F(QuicClientTest, ShutdownWhileStreamingClosesWithCodeAndReason) {
    auto sim = start_sim({});
    spawn(local_url(*sim));
    ASSERT_TRUE(wait_until([&] { return received_->depth_count() >= 5; }));
    shutdown_->send(true);
    // The client closes with application code 0 and reason "shutdown".
    ASSERT_TRUE(sim->wait_for_line("quic close code=0 reason=shutdown", kWait));
    ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    const long signal = find_line("INFO tessary::quic_client: L2 QUIC: shutdown signal for AAPL");
    ASSERT_GE(signal, 0);
    // The clean-disconnect line must come after the shutdown-signal line.
    EXPECT_GT(find_line("INFO tessary::quic_client: L2 QUIC: clean disconnect for AAPL", signal),
              signal);
    EXPECT_EQ(log_.count("reconnecting"), 0u);
    // The connected flag is cleared once the session ends.
    EXPECT_FALSE(connected_->load());
}

TEST_F(QuicClientTest, ShutdownDuringHandshakeEndsCleanly) {
    // A peer that takes the client's first packet and never answers.
    boost::asio::io_context io;
    // A bound UDP socket on a free loopback port. Its io_context never runs, so it never replies.
    udp::socket silent(io, udp::endpoint(make_address("127.0.0.1"), 0));
    spawn("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    std::array<char, 2048> buffer;
    udp::endpoint from;
    // Blocks until the client sends its first datagram, so shutdown arrives while the handshake is
    // under way.
    silent.receive_from(boost::asio::buffer(buffer), from);  // the Initial packet
    shutdown_->send(true);
    ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    // Exactly one clean disconnect, with no connection and no retry.
    EXPECT_EQ(log_.count("L2 QUIC: clean disconnect for AAPL"), 1u);
    EXPECT_EQ(log_.count("connected to"), 0u);
    EXPECT_EQ(log_.count("reconnecting"), 0u);
}

TEST_F(QuicClientTest, ShutdownWhileAwaitingTheAuthReplyEndsCleanly) {
    // A reply that never ends: without the signal the task would wait for the idle timeout.
    auto sim = start_sim({"--quic-reply-no-newline"});
    spawn(local_url(*sim));
    // The auth line shows the client is now waiting for the reply.
    ASSERT_TRUE(sim->wait_for_line("quic auth api_key=secret", kWait));
    shutdown_->send(true);
    ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    EXPECT_EQ(log_.count("L2 QUIC: clean disconnect for AAPL"), 1u);
    EXPECT_EQ(log_.count("reconnecting"), 0u);
    // The relay still gets a close with code 0.
    EXPECT_TRUE(sim->wait_for_line("quic close code=0 reason=", kWait));
}

// One auth-reply scenario: simulator flags and the expected error text, which is empty when the
// client subscribes.
struct ReplyCase {
    std::vector<std::string> sim_args;
    std::string error;  // empty: subscribed
};

TEST_F(QuicClientTest, AuthReplyRules) {
    const std::string long_ok = "--quic-reply-length";
    // Both the default reply and {"ok":true} are accepted. "OK" in upper case, unquoted JSON, a
    // refusal and a wrong key all fail, each quoting the reply. A 4096-byte reply passes, but 4097
    // bytes with no newline is "Response too large". A closed control stream and a leading 0xff
    // byte fail too.
    const std::vector<ReplyCase> cases = {
        {{}, ""},
        {{"--quic-auth-reply", R"({"ok":true})"}, ""},
        {{"--quic-auth-reply", R"({"status":"OK"})"}, R"(QUIC auth failed: {"status":"OK"})"},
        {{"--quic-auth-reply", R"({"status":ok})"}, R"(QUIC auth failed: {"status":ok})"},
        {{"--quic-refuse-auth"},
         R"(QUIC auth failed: {"status":"error","message":"invalid api key"})"},
        {{"--api-key", "other"},
         R"(QUIC auth failed: {"status":"error","message":"invalid api key"})"},
        {{long_ok, "4096"}, ""},
        {{long_ok, "4097", "--quic-reply-no-newline"}, "Response too large"},
        {{"--quic-close-control"}, "read_line failed: "},
        {{"--quic-auth-reply", "\xff\"ok\""}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sim_args));
        // Fresh record and log offset per case, so earlier cases' lines and channels do not count.
        received_ = std::make_shared<Received>();
        const long from = line_count();
        auto sim = start_sim(c.sim_args);
        spawn(local_url(*sim));
        if (c.error.empty()) {
            ASSERT_TRUE(wait_line("L2 QUIC: authenticated and subscribed to AAPL", from));
            ASSERT_TRUE(sim->wait_for_line("quic subscribe symbol=AAPL", kWait));
        } else {
            ASSERT_TRUE(wait_line("L2 QUIC connection error for AAPL: " + c.error, from))
                << ::testing::PrintToString(log_.lines());
            // On failure, nothing is subscribed and the connected flag stays false.
            EXPECT_LT(find_line("authenticated and subscribed", from), 0);
            EXPECT_EQ(sim->count("quic subscribe"), 0u);
            EXPECT_FALSE(connected_->load());
        }
        // Each case ends its client before the next spawn.
        shutdown_->send(true);
        ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    }
}

TEST_F(QuicClientTest, StreamFrameLengthLimits) {
    {
        // Three rounds around the payload limit. A 1000001-byte frame is dropped with a warning,
        // but the session continues.
        auto sim = start_sim({"--quic-frame-length", "1000001"});
        spawn(local_url(*sim));
        ASSERT_TRUE(
            log_.wait_for("WARN tessary::quic_client: QUIC reliable stream payload too large: "
                          "1000001 bytes",
                          kWait));
        // The connection goes on.
        const std::size_t before = received_->depth_count();
        // More than five new depth updates after the warning show the connection survived it.
        ASSERT_TRUE(wait_until([&] { return received_->depth_count() > before + 5; }));
        EXPECT_EQ(log_.count("connection error"), 0u);
    }
    shutdown_->send(true);
    ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    received_ = std::make_shared<Received>();
    {
        const long from = line_count();
        // 1000000 bytes is within the limit and arrives as a status made only of 'x'.
        auto sim = start_sim({"--quic-frame-length", "1000000"});
        spawn(local_url(*sim));
        ASSERT_TRUE(wait_until([&] { return !received_->statuses().empty(); }));
        const std::string status = received_->statuses().front();
        // Only a size floor is checked: more than 999,900 characters.
        EXPECT_GT(status.size(), 999'900u);
        EXPECT_EQ(status.find_first_not_of('x'), std::string::npos);
        EXPECT_LT(find_line("too large", from), 0);
    }
    shutdown_->send(true);
    ASSERT_TRUE(wait_until([&] { return received_->all_closed(); }));
    received_ = std::make_shared<Received>();
    {
        // A zero-length frame fails to decode and is logged at debug level; the session goes on.
        // TearDown ends this round.
        auto sim = start_sim({"--quic-frame-length", "0"});
        spawn(local_url(*sim));
        ASSERT_TRUE(log_.wait_for(
            "DEBUG tessary::quic_client: Failed to decode QUIC stream payload: ", kWait));
        const std::size_t before = received_->depth_count();
        ASSERT_TRUE(wait_until([&] { return received_->depth_count() > before + 5; }));
    }
}

TEST_F(QuicClientTest, TwoFramesOnOneStreamDeliverOnlyTheFirst) {
    auto sim = start_sim({"--quic-two-frames"});
    spawn(local_url(*sim));
    // True when some received status equals `text` exactly.
    auto has = [&](const std::string& text) {
        const auto statuses = received_->statuses();
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    };
    ASSERT_TRUE(wait_until([&] { return has("frame-one") && has("frame-three"); }));
    const std::size_t before = received_->depth_count();
    // Waiting for more depth updates gives "frame-two" time to arrive if it were going to.
    ASSERT_TRUE(wait_until([&] { return received_->depth_count() > before + 5; }));
    EXPECT_FALSE(has("frame-two"));
}

// A snapshot on a stream that takes many packets, and datagrams that arrive while it is still
// incomplete: the frame is forwarded first, then the datagrams in their order.
TEST_F(QuicClientTest, AStreamFrameGoesBeforeTheDatagramsThatArriveDuringIt) {
    // The simulator splits a 200000-byte status frame across many packets and sends datagrams
    // during it.
    auto sim = start_sim({"--quic-split-frame", "200000", "--quic-send", "datagrams"});
    spawn(local_url(*sim));
    // Position of the first status that matches, or -1 when none does.
    const auto index = [&](const std::vector<std::string>& statuses, auto matches) {
        const auto found = std::find_if(statuses.begin(), statuses.end(), matches);
        return found == statuses.end() ? -1L : static_cast<long>(found - statuses.begin());
    };
    // Only the split frame is longer than 100000 characters.
    const auto big = [](const std::string& s) { return s.size() > 100'000; };
    const auto after = [](int n) {
        return [n](const std::string& s) { return s == "after-" + std::to_string(n); };
    };
    ASSERT_TRUE(wait_until([&] {
        const auto statuses = received_->statuses();
        return index(statuses, big) >= 0 && index(statuses, after(3)) >= 0;
    })) << ::testing::PrintToString(received_->statuses().size());
    const auto statuses = received_->statuses();
    // The big frame comes first, then after-1, after-2 and after-3 in order.
    EXPECT_LT(index(statuses, big), index(statuses, after(1)));
    EXPECT_LT(index(statuses, after(1)), index(statuses, after(2)));
    EXPECT_LT(index(statuses, after(2)), index(statuses, after(3)));
    // And the market goes on after them.
    const std::size_t before = received_->depth_count();
    ASSERT_TRUE(wait_until([&] { return received_->depth_count() > before + 5; }));
}

TEST_F(QuicClientTest, UntrustedCertificateIsRefusedAndRetried) {
    // Without the test certificate, the client's CA file does not vouch for the simulator.
    auto sim = start_sim({}, false);
    spawn(local_url(*sim));
    ASSERT_TRUE(log_.wait_for(
        "WARN tessary::quic_client: L2 QUIC connection error for AAPL: TLS handshake failed: "
        "certificate verification failed: ",
        kWait));
    // A second verification failure shows the client retries.
    ASSERT_TRUE(wait_until([&] { return log_.count("certificate verification failed") >= 2; }));
    // The handshake fails before any auth line is sent.
    EXPECT_EQ(sim->count("quic auth"), 0u);
    EXPECT_EQ(log_.count("connected to"), 0u);
}

TEST_F(QuicClientTest, ReconnectsAfterTheBackOff) {
    auto sim = start_sim({"--quic-refuse-auth"});
    spawn(local_url(*sim));
    ASSERT_TRUE(sim->wait_for_line("quic auth", kWait));
    // Three auth attempts mean at least two reconnects.
    ASSERT_TRUE(wait_until([&] { return sim->count("quic auth") >= 3; }));
    const long error = find_line(
        "WARN tessary::quic_client: L2 QUIC connection error for AAPL: QUIC auth failed: ");
    ASSERT_GE(error, 0);
    // The reconnect line comes after the first auth error.
    EXPECT_GT(
        find_line("INFO tessary::quic_client: L2 QUIC disconnected for AAPL, reconnecting in 3s...",
                  error),
        error);
    // The dropped connection tells the relay it is gone.
    EXPECT_TRUE(sim->wait_for_line("quic close code=0 reason=", kWait));
}

TEST_F(QuicClientTest, BadUrlIsRetriedToo) {
    // An upper-case scheme fails on every attempt, yet the client keeps retrying rather than
    // ending.
    spawn("QUIC://127.0.0.1:1");
    // Each error line is followed by its reconnecting line: wait for both of the second round.
    EXPECT_TRUE(wait_until([&] {
        return log_.count("L2 QUIC connection error for AAPL: QUIC URL must start with quic://") >=
                   2 &&
               log_.count("L2 QUIC disconnected for AAPL, reconnecting in 3s...") >= 2;
    })) << ::testing::PrintToString(log_.lines());
}

TEST_F(QuicClientTest, DefaultBackOffIsThreeSeconds) {
    auto sim = start_sim({"--quic-refuse-auth"});
    // nullopt leaves the client's default reconnect delay in place.
    spawn(local_url(*sim), "secret", std::nullopt);
    ASSERT_TRUE(log_.wait_for("reconnecting in 3s...", kWait));
    // Timed from the first reconnect line to the second auth attempt.
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return sim->count("quic auth") >= 2; }));
    const auto waited = std::chrono::steady_clock::now() - first;
    EXPECT_GE(waited, 3s);
    // At least 3s. The 8s ceiling leaves room for the reconnect and handshake.
    EXPECT_LT(waited, 8s);
}

TEST_F(QuicClientTest, ApplicationGoneEndsTheSessionAndReconnects) {
    auto sim = start_sim({});
    spawn(local_url(*sim));
    ASSERT_TRUE(wait_until([&] { return received_->depth_count() >= 5; }));
    // The depth drain stops after its next item, so the client finds its depth receiver gone.
    received_->drop_depth = true;
    ASSERT_TRUE(log_.wait_for("L2 QUIC: clean disconnect for AAPL", kWait));
    ASSERT_TRUE(log_.wait_for("reconnecting in 3s...", kWait));
    // A second subscribe shows the client reconnected after the application left.
    ASSERT_TRUE(wait_until([&] { return sim->count("quic subscribe symbol=AAPL") >= 2; }));
    // This end is not the shutdown path. TearDown's all_closed then expects 4 closings.
    EXPECT_EQ(log_.count("shutdown signal"), 0u);
}

TEST_F(QuicClientTest, Ipv6LiteralUrl) {
    // The simulator listens on the IPv6 loopback only.
    auto sim = start_sim({"--bind", "::1"});
    spawn("quic://[::1]:" + std::to_string(sim->quic_port()));
    ASSERT_TRUE(wait_until([&] { return received_->depth_count() >= 5; }));
    // The log writes an IPv6 endpoint with brackets.
    EXPECT_GE(find_line("L2 QUIC: connected to [::1]:" + std::to_string(sim->quic_port())), 0);
}

}  // namespace
}  // namespace tessary
