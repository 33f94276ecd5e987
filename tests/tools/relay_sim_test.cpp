// The relay simulator does what the client tests and the demo rely on: the endpoints, the
// market it streams, its pings, the API key check, the fault switches and its clean end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "model/book.hpp"
#include "relay_sim_process.hpp"
#include "wire/messages.hpp"

namespace tessary {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// TESSARY_SOURCE_DIR is joined to the suffix by string-literal concatenation. The directory holds
// the test CA and the server certificate files used below.
const std::string kData = TESSARY_SOURCE_DIR "/tests/data/";

struct Message {
    // True for a text frame, false for a binary one.
    bool text = false;
    std::string payload;
};

// A blocking WebSocket client. Reads give up after 10 s instead of hanging the test.
class SimClient {
  public:
    using Plain = websocket::stream<tcp::socket>;
    using Tls = websocket::stream<net::ssl::stream<tcp::socket>>;

    // Runs `f` on whichever stream this client has.
    template <class F>
    auto visit(F&& f) -> decltype(f(std::declval<Plain&>())) {
        // After construction exactly one of tls_ and plain_ is engaged. The return type is taken
        // from the Plain call, so `f` must return the same type for both streams.
        if (tls_) {
            return f(*tls_);
        }
        return f(*plain_);
    }

    // tls_context_ is built, and the CA file loaded, even for a plain client. The members io_ and
    // tls_context_ are declared before the streams that refer to them.
    SimClient(std::uint16_t port, std::string target, bool tls = false) : tls_context_(ctx()) {
        if (tls) {
            tls_.emplace(io_, tls_context_);
        } else {
            plain_.emplace(io_);
        }
        visit([&](auto& ws) {
            auto& socket = beast::get_lowest_layer(ws);
            socket.connect({net::ip::make_address("127.0.0.1"), port});
            timeval timeout{10, 0};
            // SO_RCVTIMEO on the lowest-layer socket makes a blocking read fail after 10 s instead
            // of waiting forever. Since it is set on the raw socket, this covers TLS as well.
            setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            // For TLS only, the client sends SNI "localhost" and checks the certificate against
            // "localhost", so the server certificate must name that host. The TLS handshake must
            // finish before the WebSocket handshake.
            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Tls>) {
                SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
                ws.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
                ws.next_layer().handshake(net::ssl::stream_base::client);
            }
            // Beast calls the control callback from inside a read, so pongs are recorded only
            // while a read is running.
            ws.control_callback([this](websocket::frame_type kind, beast::string_view data) {
                if (kind == websocket::frame_type::pong) {
                    pongs_.emplace_back(data.data(), data.size());
                }
            });
            ws.handshake(response_, "127.0.0.1:" + std::to_string(port), target);
        });
    }

    // The next data message; nullopt once the connection is closed.
    std::optional<Message> read() {
        return visit([&](auto& ws) -> std::optional<Message> {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            ws.read(buffer, ec);
            // `closed` means the server sent a close frame. Any other error, including the 10 s
            // receive timeout, throws so the test fails instead of hanging.
            if (ec == websocket::error::closed) {
                return std::nullopt;
            }
            if (ec) {
                throw boost::system::system_error(ec);
            }
            return Message{ws.got_text(), beast::buffers_to_string(buffer.data())};
        });
    }

    // The next binary message, skipping texts (pings).
    std::optional<std::string> read_binary() {
        // Text messages are skipped. The loop returns the payload of the first binary message, or
        // nullopt once the connection is closed.
        for (;;) {
            auto message = read();
            if (!message || !message->text) {
                return message ? std::optional(message->payload) : std::nullopt;
            }
        }
    }

    void send_text(const std::string& text) {
        visit([&](auto& ws) {
            ws.text(true);
            ws.write(net::buffer(text));
        });
    }

    void ping(const std::string& payload) {
        // The payload must fit ping_data's 125-byte control-frame limit.
        visit([&](auto& ws) { ws.ping(websocket::ping_data(payload.c_str())); });
    }

    void close() {
        // Performs the WebSocket closing handshake with a normal close code, so the server sees a
        // close rather than a drop.
        visit([](auto& ws) { ws.close(websocket::close_code::normal); });
    }

    void drop() {
        // Closing the TCP socket without a close frame makes the server see a disconnect.
        visit([](auto& ws) { beast::get_lowest_layer(ws).close(); });
    }

    const std::vector<std::string>& pongs() const { return pongs_; }

  private:
    static net::ssl::context ctx() {
        net::ssl::context context(net::ssl::context::tls_client);
        context.set_verify_mode(net::ssl::verify_peer);
        context.load_verify_file(kData + "ws-test-ca.pem");
        return context;
    }

    net::io_context io_;
    net::ssl::context tls_context_;
    std::optional<Plain> plain_;
    std::optional<Tls> tls_;
    websocket::response_type response_;
    std::vector<std::string> pongs_;
};

// The HTTP status of a refused handshake; 0 when the handshake succeeded.
unsigned handshake_status(std::uint16_t port, const std::string& target) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), port});
    websocket::response_type response;
    boost::system::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    // This overload reports through `ec` instead of throwing. On a refusal, the response holds the
    // HTTP status the server sent, such as 401 or 404.
    return ec ? response.result_int() : 0;
}

L2Envelope decode(const std::string& payload) {
    auto result = decode_envelope(
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    // A decode failure is recorded without stopping the test. The default envelope returned then
    // fails the caller's checks on its variant index.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? std::move(*result) : L2Envelope{};
}

const std::string kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";

TEST(RelaySim, SubscribeGivesContractSnapshotThenALiveMarket) {
    RelaySimProcess sim({"--seed", "7"});
    SimClient client(sim.port(), "/api/ws/l2");
    client.send_text(kSubscribe);

    auto contract = decode(*client.read_binary());
    // Index 3 is the ContractInfo alternative and 4 the Snapshot. ASSERT stops the test first, so
    // the std::get calls below cannot throw bad_variant_access.
    ASSERT_EQ(contract.message.index(), 3u);
    EXPECT_EQ(std::get<ContractInfo>(contract.message).symbol, "ABAT");
    EXPECT_FALSE(std::get<ContractInfo>(contract.message).long_name.empty());
    auto snapshot = decode(*client.read_binary());
    ASSERT_EQ(snapshot.message.index(), 4u);
    const auto& rows = std::get<Snapshot>(snapshot.message);
    EXPECT_FALSE(rows.bids.empty());
    EXPECT_FALSE(rows.asks.empty());
    // Sequence numbers start at 1 with the contract and count every envelope, so the snapshot is
    // 2.
    EXPECT_EQ(contract.seq, 1u);
    EXPECT_EQ(snapshot.seq, 2u);

    OrderBook book("ABAT");
    for (const auto& entry : rows.bids) {
        EXPECT_EQ(entry.side, "bid");
        book.apply_update({entry.exchange, entry.price, entry.size, entry.position});
    }
    std::map<std::string, int> seen;
    std::set<std::string> codes;
    std::uint64_t last_seq = snapshot.seq;
    const std::regex clock(R"(\d\d:\d\d:\d\d)");
    // With no fault switches, 3000 envelopes must keep seq rising by exactly one. At seed 7 they
    // are enough to see every kind checked below.
    for (int i = 0; i < 3000; ++i) {
        auto envelope = decode(*client.read_binary());
        ASSERT_EQ(envelope.seq, last_seq + 1) << "envelope " << i;
        last_seq = envelope.seq;
        if (auto* depth = std::get_if<Depth>(&envelope.message)) {
            ++seen["depth " + std::to_string(depth->operation)];
            EXPECT_TRUE(depth->side == "bid" || depth->side == "ask");
            EXPECT_GE(depth->position, 0);
            EXPECT_LT(depth->position, 10);
            // Operation 2 rows are exempt from the size and price checks; the other operations
            // must carry a positive size and price.
            if (depth->operation != 2) {
                EXPECT_GT(depth->size, 0);
                EXPECT_GT(depth->price, 0.0);
            }
            codes.insert(depth->exchange);
        } else if (auto* trade = std::get_if<Trade>(&envelope.message)) {
            ++seen["trade"];
            EXPECT_TRUE(std::regex_match(trade->time, clock)) << trade->time;
            EXPECT_GT(trade->size, 0);
        } else if (std::holds_alternative<RtVolume>(envelope.message)) {
            ++seen["rt_volume"];
        } else if (auto* status = std::get_if<DepthStatus>(&envelope.message)) {
            ++seen["depth_status"];
            EXPECT_FALSE(status->message.empty());
        } else {
            ADD_FAILURE() << "unexpected variant " << envelope.message.index();
        }
    }
    for (const char* kind :
         {"depth 0", "depth 1", "depth 2", "trade", "rt_volume", "depth_status"}) {
        EXPECT_GT(seen[kind], 0) << kind;
    }
    EXPECT_GE(codes.size(), 8u) << "rows come from several exchange and market-maker codes";
    // "api_key=-" is how the simulator logs a connection made without an api_key parameter.
    EXPECT_TRUE(sim.wait_for_line("l2 connect api_key=-", 5s));
    EXPECT_TRUE(sim.wait_for_line("l2 text " + kSubscribe, 5s));
    EXPECT_TRUE(sim.wait_for_line("l2 subscribe symbol=ABAT", 5s));
}

TEST(RelaySim, PingsBothWaysAndPongTextsAreReported) {
    RelaySimProcess sim({"--ping-interval-ms", "30"});
    SimClient client(sim.port(), "/api/ws/l2");
    auto message = client.read();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->text);
    EXPECT_EQ(message->payload, R"({"type":"Ping"})");
    client.send_text(R"({"action":"pong"})");
    EXPECT_TRUE(sim.wait_for_line(R"(l2 text {"action":"pong"})", 5s));

    client.ping("are you there");
    // The pong is seen by the next read, which the next Ping text ends.
    for (int i = 0; i < 5 && client.pongs().empty(); ++i) {
        // At most five reads, each ended by a Ping text from the 30 ms interval; the pong is
        // collected during one of them.
        ASSERT_TRUE(client.read());
    }
    EXPECT_EQ(client.pongs(), std::vector<std::string>{"are you there"});
}

TEST(RelaySim, ApiKeyIsCheckedAndReported) {
    // The key contains a space and an ampersand, so it only matches when sent percent-encoded as
    // %20 and %26. The luld cases also check that the key is found after another query parameter.
    RelaySimProcess sim({"--api-key", "a b&c"});
    struct Case {
        std::string target;
        unsigned status;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"/api/ws/l2", 401, "l2 connect api_key=-"},
        {"/api/ws/l2?api_key=abc", 401, "l2 connect api_key=abc"},
        {"/api/ws/l2?api_key=", 401, "l2 connect api_key="},
        {"/api/ws/luld?x=1&api_key=a%20b", 401, "luld connect api_key=a b"},
        {"/api/ws/l2?api_key=a%20b%26c", 0, "l2 connect api_key=a b&c"},
        {"/api/ws/luld?x=1&api_key=a%20b%26c", 0, "luld connect api_key=a b&c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(handshake_status(sim.port(), c.target), c.status);
        EXPECT_TRUE(sim.wait_for_line(c.event, 5s));
    }
    // Exactly the first four cases are rejected, each logged once.
    EXPECT_EQ(sim.count("reject status=401"), 4u);
}

TEST(RelaySim, UnknownPathIsRefused) {
    RelaySimProcess sim({});
    // An unknown path gets HTTP 404, which handshake_status returns as the status.
    EXPECT_EQ(handshake_status(sim.port(), "/api/ws/l3"), 404u);
    EXPECT_TRUE(sim.wait_for_line("http reject status=404 target=/api/ws/l3", 5s));
}

TEST(RelaySim, CloseAfterSendsACloseFrame) {
    RelaySimProcess sim({"--close-after", "5"});
    SimClient client(sim.port(), "/api/ws/l2");
    client.send_text(kSubscribe);
    int binary = 0;
    // With --close-after 5, read_binary gives five frames and then nullopt once the server's close
    // frame arrives. A disconnect count of 0 shows the end was an orderly close.
    while (client.read_binary()) {
        ++binary;
    }
    EXPECT_EQ(binary, 5);
    EXPECT_TRUE(sim.wait_for_line("l2 server close", 5s));
    EXPECT_EQ(sim.count("l2 disconnect"), 0u);
}

TEST(RelaySim, FaultSwitchesShapeTheStream) {
    struct Case {
        std::vector<std::string> args;
        // The seq of each of the first binary frames; 0: a frame that must not decode.
        std::vector<std::uint64_t> seqs;
    };
    // For bad-frame-every 3, an undecodable frame follows every three good ones, and bad frames
    // use no seq number. For skip-seq-every 4, the numbers 4, 9 and 14 never appear. For
    // restart-seq-every 4, seq goes back to 1 after the third frame and then after every fourth.
    const std::vector<Case> cases = {
        {{"--bad-frame-every", "3"}, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10}},
        {{"--skip-seq-every", "4"}, {1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15}},
        {{"--restart-seq-every", "4"}, {1, 2, 3, 1, 2, 3, 4, 1, 2, 3, 4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Each case gets a fresh simulator, so its numbering starts at 1.
        RelaySimProcess sim(c.args);
        SimClient client(sim.port(), "/api/ws/l2");
        client.send_text(kSubscribe);
        for (std::size_t i = 0; i < c.seqs.size(); ++i) {
            auto payload = client.read_binary();
            ASSERT_TRUE(payload);
            auto result = decode_envelope(
                std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
            if (c.seqs[i] == 0) {
                EXPECT_FALSE(result.has_value()) << "frame " << i;
            } else {
                // ASSERT here stops the test before result-> is read from a failed decode.
                ASSERT_TRUE(result.has_value()) << "frame " << i << ": " << result.error().message;
                EXPECT_EQ(result->seq, c.seqs[i]) << "frame " << i;
            }
        }
    }
}

TEST(RelaySim, ClientCloseAndDropAreTold) {
    RelaySimProcess sim({});
    {
        SimClient client(sim.port(), "/api/ws/l2");
        client.send_text(kSubscribe);
        ASSERT_TRUE(client.read_binary());
        client.close();
        EXPECT_TRUE(sim.wait_for_line("l2 close", 5s));
    }
    {
        SimClient client(sim.port(), "/api/ws/luld");
        // Waiting for the connect line first ensures the dropped connection was seen before it
        // goes.
        ASSERT_TRUE(sim.wait_for_line("luld connect", 5s));
        client.drop();
        EXPECT_TRUE(sim.wait_for_line("luld disconnect", 5s));
    }
    // The counts show each ending was reported once and as its own kind: a close on l2, and only a
    // disconnect on luld.
    EXPECT_EQ(sim.count("l2 close"), 1u);
    EXPECT_EQ(sim.count("luld close"), 0u);
}

TEST(RelaySim, BandEndpointSendsBandsAndPings) {
    RelaySimProcess sim({"--luld-interval-ms", "10", "--ping-interval-ms", "40"});
    SimClient client(sim.port(), "/api/ws/luld");
    client.send_text(kSubscribe);
    int bands = 0;
    int pings = 0;
    // Bands come every 10 ms and Pings every 40 ms. The loop reads until it has five bands and at
    // least one Ping, and every message on this endpoint must be text.
    while (bands < 5 || pings < 1) {
        auto message = client.read();
        ASSERT_TRUE(message && message->text);
        auto json = nlohmann::json::parse(message->payload);
        if (json["type"] == "Ping") {
            EXPECT_EQ(message->payload, R"({"type":"Ping"})");
            ++pings;
            continue;
        }
        ASSERT_EQ(json["type"], "Luld") << message->payload;
        const double up = json["data"]["limit_up"].get<double>();
        const double down = json["data"]["limit_down"].get<double>();
        EXPECT_GT(down, 0.0);
        // Each band must have a positive lower limit and an upper limit above it.
        EXPECT_GT(up, down);
        ++bands;
    }
    EXPECT_TRUE(sim.wait_for_line("luld subscribe symbol=ABAT", 5s));
}

TEST(RelaySim, ServesWssWithItsCertificate) {
    // The simulator serves the test server certificate from the data directory. The client trusts
    // ws-test-ca.pem and checks the certificate against "localhost".
    RelaySimProcess sim(
        {"--tls-cert", kData + "ws-test-server.pem", "--tls-key", kData + "ws-test-server.key"});
    SimClient client(sim.port(), "/api/ws/l2", true);
    client.send_text(kSubscribe);
    auto contract = decode(*client.read_binary());
    // Over TLS, the first binary frame must still be the contract, index 3.
    EXPECT_EQ(contract.message.index(), 3u);
}

TEST(RelaySim, RateLimitsTheStream) {
    RelaySimProcess sim({"--rate", "50"});
    SimClient client(sim.port(), "/api/ws/l2");
    client.send_text(kSubscribe);
    ASSERT_TRUE(client.read_binary());
    // Timing starts once the contract frame has arrived. At 50 per second, frames are 20 ms apart,
    // so the 26 further reads take about 500 ms, and the bound is set somewhat below that.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 26; ++i) {
        ASSERT_TRUE(client.read_binary());
    }
    // The snapshot and 25 envelopes at 50 per second cannot arrive sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

TEST(RelaySim, EndsCleanlyOnSigtermWhileStreaming) {
    RelaySimProcess sim({});
    SimClient client(sim.port(), "/api/ws/l2");
    client.send_text(kSubscribe);
    // Reading 100 frames first ensures the stream is running when the simulator is stopped.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(client.read_binary());
    }
    sim.kill();
    // The simulator must end with status 0 even when stopped while streaming.
    EXPECT_EQ(sim.exit_status(), 0);
}

}  // namespace
}  // namespace tessary
