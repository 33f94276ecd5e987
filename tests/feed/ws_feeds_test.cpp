// test label: concurrent
// Scenarios that the relay feed and the band feed share through their WebSocket session, run
// once over each.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "feed/luld.hpp"
#include "feed/ws_client.hpp"
#include "feed_test_support.hpp"
#include "log_capture.hpp"
#include "raw_ws_peer.hpp"
#include "test_certificates.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Adapts the L2 relay client to the interface the typed tests use: the URL path, the exact
// connected, connect-failed and reconnecting lines, the opcode that carries data, and members to
// spawn, read the flag, send one data frame and take the consumer. BandFeed offers the same names.
struct RelayFeed {
    static constexpr const char* kPath = "/api/ws/l2";
    static constexpr const char* kConnected =
        " INFO tessary::ws_client: L2 WS connected, subscribed to ABAT";
    static constexpr const char* kConnectFailed =
        " WARN tessary::ws_client: L2 WS connect failed (";
    static constexpr const char* kReconnecting =
        " INFO tessary::ws_client: L2 WS disconnected for ABAT, reconnecting in 5s...";
    static constexpr std::uint8_t kDataOpcode = RawWsPeer::kBinary;

    // channels is an optional because FeedChannels exists only after spawn, so connected() and
    // data_arrived() must not be called before it. extra_ca_file stays empty unless a test sets it
    // before spawning.
    void spawn(Runtime& runtime, const std::string& url, std::optional<std::string> api_key,
               ShutdownReceiver shutdown) {
        WsClientOptions options;
        options.reconnect_delay = 100ms;
        options.websocket.close_timeout = 500ms;
        options.websocket.extra_ca_file = extra_ca_file;
        channels.emplace(spawn_ws_client(runtime.executor(), url, "ABAT", std::move(api_key),
                                         std::move(shutdown), options));
    }
    bool connected() const { return channels->connected->load(); }
    // One envelope with sequence 1, position 0 and price 1.5, which data_arrived looks for.
    static std::string data() { return depth_envelope(1, 0, 1.5); }
    // Each call takes at most one update off the channel, so it is polled inside wait_until until
    // the 1.5 update turns up. Any other update it pulls is discarded.
    bool data_arrived() {
        auto update = channels->depth_rx.try_recv();
        return update.has_value() && update->price == 1.5;
    }
    // Moves the receiver out, after which data_arrived reads a moved-from receiver. It is
    // therefore called only once the test is finished with the data.
    Receiver<DepthUpdate> consumer() { return std::move(channels->depth_rx); }

    std::optional<std::string> extra_ca_file;
    std::optional<FeedChannels> channels;
};

// Adapts the LULD band client. Its data comes as a JSON text, and its connected flag is passed in
// by the test rather than returned by spawn.
struct BandFeed {
    static constexpr const char* kPath = "/api/ws/luld";
    static constexpr const char* kConnected =
        " INFO tessary::luld: LULD WS connected, subscribed to ABAT";
    static constexpr const char* kConnectFailed = " WARN tessary::luld: LULD WS connect failed (";
    static constexpr const char* kReconnecting =
        " INFO tessary::luld: LULD WS disconnected, reconnecting in 5s...";
    static constexpr std::uint8_t kDataOpcode = RawWsPeer::kText;

    void spawn(Runtime& runtime, const std::string& url, std::optional<std::string> api_key,
               ShutdownReceiver shutdown) {
        LuldOptions options;
        options.poll_interval = 50ms;
        options.reconnect_delay = 100ms;
        options.websocket.close_timeout = 500ms;
        options.websocket.extra_ca_file = extra_ca_file;
        bands.emplace(spawn_luld_client(runtime.executor(), url, "ABAT", flag, enabled,
                                        std::move(api_key), std::move(shutdown), options));
    }
    bool connected() const { return flag->load(); }
    // limit_up 2 is expected to arrive as upper == 2.0 in data_arrived.
    static std::string data() { return R"({"type":"Luld","data":{"limit_up":2,"limit_down":1}})"; }
    bool data_arrived() {
        auto got = bands->try_recv();
        return got.has_value() && got->upper == 2.0;
    }
    Receiver<LuldBands> consumer() { return std::move(*bands); }

    // Both flags are shared with the spawned task, so the test reads the same atomic the task
    // writes. flag starts false, and enabled stays true throughout these tests.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
    std::optional<std::string> extra_ca_file;
    std::optional<Receiver<LuldBands>> bands;
};

// The destructor sends true before any member is destroyed, so every test's client is told to stop
// even when an ASSERT ends the test early. The runtime then goes before the peer and the capture
// in reverse declaration order.
template <class Feed>
class WsFeedsTest : public ::testing::Test {
  protected:
    WsFeedsTest() : runtime_(2) {
        auto [sender, receiver] = make_shutdown_signal();
        shutdown_tx_.emplace(std::move(sender));
        shutdown_rx_.emplace(std::move(receiver));
    }
    ~WsFeedsTest() override { shutdown_tx_->send(true); }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(peer_.port()) + Feed::kPath;
    }

    // The wait requires exactly one connected line, so this fits only the first connection of a
    // test.
    void accept_subscribed() {
        peer_.accept();
        auto subscribe = peer_.read_frame();
        ASSERT_TRUE(subscribe.has_value());
        EXPECT_EQ(subscribe->payload, R"({"action":"subscribe","symbol":"ABAT"})");
        ASSERT_TRUE(wait_until([&] { return logs_.count(Feed::kConnected) == 1; }));
    }

    LogCapture logs_;
    RawWsPeer peer_;
    Runtime runtime_;
    Feed feed_;
    std::optional<ShutdownSender> shutdown_tx_;
    std::optional<ShutdownReceiver> shutdown_rx_;
};

using Feeds = ::testing::Types<RelayFeed, BandFeed>;
// Supplies readable suffixes for the typed test names, "Relay" and "Band", in place of the type
// indices.
class FeedNames {
  public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, RelayFeed> ? "Relay" : "Band";
    }
};
TYPED_TEST_SUITE(WsFeedsTest, Feeds, FeedNames);

// The probe binds a port and releases it when its scope ends, leaving a port that normally has no
// listener, so every connect fails. The key is given both in the URL and as an argument. The
// expected warn line shows the URL's api_key value blanked, depth=5 kept and the added key
// appended as an empty api_key. Waiting for two warns proves the feed retries.
TYPED_TEST(WsFeedsTest, UnreachableEndpointRetriesWithoutLoggingTheKey) {
    std::uint16_t free_port = 0;
    {
        RawWsPeer probe;
        free_port = probe.port();
    }
    const std::string base =
        "ws://127.0.0.1:" + std::to_string(free_port) + TypeParam::kPath + "?api_key=url-s3cret";
    this->feed_.spawn(this->runtime_, base + "&depth=5", "added-s3cret", *this->shutdown_rx_);
    const std::string warn = std::string(TypeParam::kConnectFailed) +
                             "ws://127.0.0.1:" + std::to_string(free_port) + TypeParam::kPath +
                             "?api_key=&depth=5&api_key=): ";
    ASSERT_TRUE(wait_until([&] { return this->logs_.count(warn) >= 2; }));
    EXPECT_GE(this->logs_.count(TypeParam::kReconnecting), 1u);
    EXPECT_FALSE(this->feed_.connected());
    this->shutdown_tx_->send(true);
    ChannelEnd end(this->runtime_.executor(), this->feed_.consumer());
    EXPECT_TRUE(end.ended_within(10s));
    // No captured line, including the connect-failed and reconnecting lines, may contain the key
    // text from either source.
    for (const auto& line : this->logs_.lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

// getrusage reports the process's peak resident set, which on Linux is in kilobytes. Because it is
// a peak, a difference between two calls measures only growth beyond the earlier high mark.
std::size_t peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
}

// A text nested far beyond any real message, and one as long as a WebSocket message may be:
// neither builds anything big, the connection stays, and the next data frame arrives.
TYPED_TEST(WsFeedsTest, DeepAndHugeTextsAreDroppedAndTheConnectionGoesOn) {
    this->feed_.spawn(this->runtime_, this->url(), std::nullopt, *this->shutdown_rx_);
    this->accept_subscribed();
    const std::size_t before = peak_resident_kib();

    // 20000 nested array levels in a 40000-byte text. A recursive parse of this would go very
    // deep.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    this->peer_.send_frame(RawWsPeer::kText, deep);
    {
        // Freed before the data frame is sent: only what the client holds may stay.
        const std::string huge(16 * 1024 * 1024 - 1, '[');
        this->peer_.send_frame(RawWsPeer::kText, huge);
    }
    this->peer_.send_frame(TypeParam::kDataOpcode, TypeParam::data());
    // The data frame arriving after both texts shows the connection survived them and kept frames
    // in order.
    ASSERT_TRUE(wait_until([&] { return this->feed_.data_arrived(); }));
    EXPECT_TRUE(this->feed_.connected());
    EXPECT_EQ(this->logs_.count("ERROR"), 0u);
    EXPECT_EQ(this->logs_.count(TypeParam::kReconnecting), 0u);
    // The peer's own 16 MB text is most of any growth; a parsed one costs gigabytes.
    EXPECT_LT(peak_resident_kib() - before, 256u * 1024u);
    if constexpr (std::is_same_v<TypeParam, RelayFeed>) {
        // Both are unknown texts to the relay feed; the long one is logged by its start.
        EXPECT_EQ(
            this->logs_.count("DEBUG tessary::ws_client: L2 WS unknown text message: " + deep), 1u);
        // Both the deep text and the long one begin with "[[[[", so the deep line is subtracted to
        // leave just the long one.
        EXPECT_EQ(
            this->logs_.count("DEBUG tessary::ws_client: L2 WS unknown text message: [[[[") - 1,
            1u);
        // The long text is logged only by its start, followed by its full size and the 65536-byte
        // limit.
        EXPECT_EQ(this->logs_.count("... (16777215 bytes, over the limit of 65536)"), 1u);
    }
}

// Gathers every connect-failed line so a failing case shows what was logged instead.
std::string connect_lines(const LogCapture& logs) {
    std::string out;
    for (const auto& line : logs.lines()) {
        if (line.find("connect failed") != std::string::npos) out += line + "\n";
    }
    return out;
}

// Over wss each feed's connect line names why the certificate was refused, and the feed goes on
// retrying; a trusted one connects.
TYPED_TEST(WsFeedsTest, RefusedCertificateIsLoggedWithItsCause) {
    using Issuer = TestCertificates::Issuer;
    using Validity = TestCertificates::Validity;
    // One certificate scenario. An empty reason marks the case expected to connect, which the test
    // detects by its first character.
    struct Case {
        const char* label;
        const char* alt_names;
        Issuer issuer;
        Validity validity;
        const char* reason;  // empty: the feed connects
    };
    const Case cases[] = {
        {"trusted", "DNS:localhost", Issuer::TrustedCa, Validity::Current, ""},
        {"wrong host", "DNS:relay.example.com", Issuer::TrustedCa, Validity::Current,
         "hostname mismatch"},
        {"self-signed", "DNS:localhost", Issuer::Itself, Validity::Current,
         "self-signed certificate"},
        {"expired", "DNS:localhost", Issuer::TrustedCa, Validity::Expired,
         "certificate has expired"},
    };
    // One CA signs every TrustedCa certificate, and its file is handed to each feed as
    // extra_ca_file. The wrong-host, self-signed and expired cases therefore fail for their own
    // reason, not for an unknown issuer. Each case gets a new certificate name (server1, server2,
    // ...), capture, peer, runtime and signal.
    TestCertificates certs;
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        const auto files = certs.issue("server" + std::to_string(++serial), "relay", c.alt_names,
                                       c.issuer, c.validity);
        RawWsPeer relay(files.cert_file, files.key_file);
        Runtime runtime(2);
        auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
        TypeParam feed;
        feed.extra_ca_file = certs.ca_file();
        const std::string url =
            "wss://localhost:" + std::to_string(relay.port()) + TypeParam::kPath;
        feed.spawn(runtime, url, std::nullopt, shutdown_rx);
        if (*c.reason == '\0') {
            relay.accept();
            ASSERT_TRUE(relay.read_frame().has_value());  // the subscribe text
            EXPECT_TRUE(wait_until([&] { return feed.connected(); }));
            EXPECT_EQ(logs.count("connect failed"), 0u);
        } else {
            EXPECT_THROW(relay.accept_tcp(), std::runtime_error);
            const std::string line =
                std::string(TypeParam::kConnectFailed) + url + "): TLS handshake: " + c.reason;
            // The whole line must match exactly, so any text after the reason would fail the case.
            const bool logged = wait_until(
                [&] {
                    const auto lines = logs.lines();
                    return std::find(lines.begin(), lines.end(), line) != lines.end();
                },
                10s);
            EXPECT_TRUE(logged) << "wanted: " << line << "\nlogged:\n" << connect_lines(logs);
            EXPECT_TRUE(logs.wait_for(TypeParam::kReconnecting, 10s));
            EXPECT_FALSE(feed.connected());
        }
        // The stop is sent before this case's runtime and peer are destroyed at the end of the
        // iteration.
        shutdown_tx.send(true);
    }
}

}  // namespace
}  // namespace tessary
