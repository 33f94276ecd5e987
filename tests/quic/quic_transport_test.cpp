// The QUIC transport on its own: a client and a server connection in one process.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quic/quic_client_transport.hpp"
#include "quic/quic_server.hpp"
#include "quic/quic_tls.hpp"

namespace tessary {
namespace {

using boost::asio::ip::udp;

// Drives a QUIC client and server connection in one process. Both run on one strand of one
// io_context, and the test pumps io_.run_for in short slices until a condition holds. The server
// collects each accepted session in a list. Tests write through a session's connection and read
// through the client's control bytes, datagrams and stream events, or through next_incoming, which
// yields them in arrival order. Stream payloads carry the 4-byte big-endian length prefix that
// frame builds, and certificates are checked against the test ca.pem.
const std::string kData = TESSARY_SOURCE_DIR "/tests/data/quic/";

// Prefixes the payload with its length as 4 big-endian bytes, e.g. "ok" becomes 00 00 00 02 'o'
// 'k'. The length is cast to 32 bits.
std::string frame(std::string_view payload) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + std::string(payload);
}

// Copies the received bytes into a string for comparison.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class QuicTransportTest : public ::testing::Test {
  protected:
    // Port 0 lets the system pick a port. Each accepted session is appended to sessions_, and
    // ASSERT returns early on failure.
    void start_server(std::shared_ptr<TlsCredentials> credentials,
                      const udp::endpoint& bind = {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        auto server = QuicServer::start(strand_, bind, std::move(credentials), {},
                                        [this](auto session) { sessions_.push_back(session); });
        ASSERT_TRUE(server) << server.error().message;
        server_ = *server;
    }

    // `host` is the name checked against the server certificate; the server's endpoint is used
    // directly, with no look-up.
    std::shared_ptr<QuicClientTransport> connect(const std::string& host) {
        auto credentials = TlsCredentials::client(kData + "ca.pem");
        EXPECT_TRUE(credentials) << credentials.error().message;
        auto client =
            QuicClientTransport::start(strand_, server_->local_endpoint(), host, *credentials);
        EXPECT_TRUE(client) << client.error().message;
        return *client;
    }

    // Handlers run only inside run_for, so this is the only place progress happens. The condition
    // is checked before each 5ms slice, and the result is false once the limit passes.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io_.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Stops the server and drops the sessions, then runs briefly so pending handlers can complete.
    void TearDown() override {
        if (server_) server_->stop();
        sessions_.clear();
        io_.run_for(std::chrono::milliseconds(10));
    }

    boost::asio::io_context io_;
    // Server, client and sessions all share this strand.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_ =
        boost::asio::make_strand(io_);
    std::shared_ptr<QuicServer> server_;
    std::vector<std::shared_ptr<QuicServerSession>> sessions_;
};

TEST_F(QuicTransportTest, ControlLineDatagramsFramesAndCloseReason) {
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"));
    auto client = connect("127.0.0.1");
    // On timeout, the client's failure text is printed.
    ASSERT_TRUE(run_until([&] { return client->handshake_completed(); })) << client->failure();
    ASSERT_TRUE(client->open_control());
    ASSERT_TRUE(client->write_control("hello\n"));
    std::optional<std::string> line;
    ASSERT_TRUE(run_until([&] {
        // take_line yields a line without its newline once one is complete.
        if (!sessions_.empty()) line = sessions_[0]->take_line();
        return line.has_value();
    }));
    EXPECT_EQ(*line, "hello");
    auto& session = *sessions_[0];
    session.write_control("ok\n", false);
    std::string reply;
    ASSERT_TRUE(run_until([&] {
        while (auto byte = client->read_control_byte()) reply.push_back(static_cast<char>(*byte));
        return reply.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(reply, "ok\n");

    ASSERT_TRUE(session.connection().queue_datagram("dg-1"));
    ASSERT_TRUE(session.send_on_new_stream(frame("stream-1")));
    // An empty frame is delivered as an empty payload.
    ASSERT_TRUE(session.send_on_new_stream(frame("")));
    // Two frames on one stream: only "first" is expected, so "second" never arrives.
    ASSERT_TRUE(session.send_on_new_stream(frame("first") + frame("second")));
    session.connection().flush();
    std::vector<std::string> datagrams;
    std::vector<std::string> frames;
    ASSERT_TRUE(run_until([&] {
        while (auto d = client->next_datagram()) datagrams.push_back(text(*d));
        while (auto e = client->next_stream_event()) frames.push_back(text(e->payload));
        // Datagrams and stream events are drained on every poll until all four payloads have
        // arrived.
        return datagrams.size() == 1 && frames.size() == 3;
    }));
    EXPECT_EQ(datagrams[0], "dg-1");
    // Sorted, because the order across these streams is not checked here.
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::string>{"", "first", "stream-1"}));

    client->close(0, "shutdown");
    ASSERT_TRUE(run_until([&] { return session.connection().peer_close().has_value(); }));
    // The close arrives as an application close with code 0 and reason "shutdown".
    EXPECT_TRUE(session.connection().peer_close()->application);
    EXPECT_EQ(session.connection().peer_close()->code, 0u);
    EXPECT_EQ(session.connection().peer_close()->reason, "shutdown");
}

// What arrives is taken in the relay's order: a later stream's frame and a datagram wait for an
// earlier stream's frame; a stream that ends before its frame is complete holds them back only
// until it ends, and yields nothing.
TEST_F(QuicTransportTest, IncomingKeepsTheOrderAndSkipsStreamsThatEndEarly) {
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"));
    auto client = connect("127.0.0.1");
    ASSERT_TRUE(run_until([&] { return client->handshake_completed() && !sessions_.empty(); }))
        << client->failure();
    auto& connection = sessions_[0]->connection();
    const auto cut = connection.open_uni_stream();
    ASSERT_TRUE(cut);
    // Sends only the first 20 of the frame's 104 bytes (4 length bytes and 100 'c's), so that
    // stream's frame stays incomplete.
    connection.write_stream(*cut, frame(std::string(100, 'c')).substr(0, 20), false);
    connection.flush();
    ASSERT_TRUE(sessions_[0]->send_on_new_stream(frame("next")));
    connection.flush();
    // The connection sends stream data before datagrams: this one arrives last.
    ASSERT_TRUE(connection.queue_datagram("dg"));
    connection.flush();
    // Held back behind the incomplete frame until its stream ends.
    std::vector<std::string> taken;
    // For 300ms nothing may come out: both the later frame and the datagram wait behind the cut
    // stream.
    ASSERT_FALSE(run_until(
        [&] {
            while (auto incoming = client->next_incoming()) taken.push_back("?");
            return !taken.empty();
        },
        std::chrono::milliseconds(300)));
    // Ends the cut stream with no more data, which releases the others.
    connection.write_stream(*cut, "", true);
    connection.flush();
    ASSERT_TRUE(run_until([&] {
        while (auto incoming = client->next_incoming()) {
            if (auto* d = std::get_if<std::vector<std::uint8_t>>(&*incoming)) {
                taken.push_back("datagram " + text(*d));
            } else {
                taken.push_back("frame " + text(std::get<QuicStreamEvent>(*incoming).payload));
            }
        }
        return taken.size() >= 2;
    }));
    // The cut stream gives nothing; the rest keep their sending order.
    EXPECT_EQ(taken, (std::vector<std::string>{"frame next", "datagram dg"}));
}

TEST_F(QuicTransportTest, ManyOneFrameStreamsKeepFlowing) {
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"));
    auto client = connect("localhost");
    ASSERT_TRUE(run_until([&] { return client->handshake_completed() && !sessions_.empty(); }))
        << client->failure();
    auto& session = *sessions_[0];
    const int total = 5000;  // far beyond the initial stream credit
    int sent = 0;
    int received = 0;
    ASSERT_TRUE(run_until([&] {
        // Sends until send_on_new_stream refuses, then flushes and drains. Sending resumes on the
        // next poll, once the client has taken what arrived.
        while (sent < total && session.send_on_new_stream(frame("m" + std::to_string(sent)))) {
            ++sent;
        }
        session.connection().flush();
        while (client->next_stream_event()) ++received;
        return received == total;
    })) << "received "
        << received << " of " << total;
}

// Our code runs inside ngtcp2's callbacks; what it throws must not unwind through them.
class ThrowingObserver : public QuicConnectionObserver {
  public:
    void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) override {}
    // Throws from inside the connection's receive path when a datagram arrives.
    void on_datagram(std::span<const std::uint8_t>) override {
        throw std::runtime_error("observer refused the datagram");
    }
};

TEST_F(QuicTransportTest, AnExceptionInACallbackEndsTheConnectionWithItsText) {
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"));
    auto credentials = TlsCredentials::client(kData + "ca.pem");
    ASSERT_TRUE(credentials);
    auto tls = TlsSession::client(*credentials, "127.0.0.1");
    ASSERT_TRUE(tls);
    // The test owns the socket and feeds the connection by hand, with no client transport in
    // between.
    auto socket = std::make_shared<udp::socket>(strand_, udp::endpoint(udp::v4(), 0));
    // Non-blocking, so receive_from fails once the socket is empty, which ends the pump loop.
    socket->non_blocking(true);
    // Declared before the connection, so it outlives the connection that keeps a pointer to it.
    ThrowingObserver observer;
    auto connection =
        QuicConnection::connect(strand_, socket, socket->local_endpoint(),
                                server_->local_endpoint(), std::move(*tls), {}, &observer);
    ASSERT_TRUE(connection) << connection.error().message;
    auto& client = **connection;
    client.flush();
    std::vector<std::uint8_t> buffer(65536);
    // Feeds each waiting datagram to the connection, then flushes whatever it wants to send.
    const auto pump = [&] {
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = socket->receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec) break;
            client.receive({buffer.data(), n}, from);
        }
        client.flush();
    };
    ASSERT_TRUE(run_until([&] {
        pump();
        return client.handshake_completed() && !sessions_.empty();
    }));
    auto& server_side = sessions_[0]->connection();
    // The datagram makes the observer throw on the client side.
    ASSERT_TRUE(server_side.queue_datagram("boom"));
    server_side.flush();
    ASSERT_TRUE(run_until([&] {
        pump();
        return client.ended();
    }));
    // The exception's text becomes the failure, after a "QUIC error: " prefix.
    EXPECT_EQ(*client.failure(), "QUIC error: observer refused the datagram");
    // The relay is told: the connection ends on its side too.
    EXPECT_TRUE(run_until([&] { return server_side.ended(); }));
}

TEST_F(QuicTransportTest, UntrustedCertificateIsRefused) {
    // A self-signed certificate that the client's ca.pem does not vouch for.
    start_server(*TlsCredentials::server_self_signed());
    auto client = connect("127.0.0.1");
    ASSERT_TRUE(run_until([&] { return client->ended(); }));
    EXPECT_FALSE(client->handshake_completed());
    EXPECT_NE(client->failure().find("certificate"), std::string::npos) << client->failure();
    // The refusal is reported as a TLS failure.
    EXPECT_EQ(client->failure_kind(), ErrorKind::Tls);
}

TEST_F(QuicTransportTest, NameMismatchIsRefused) {
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"));
    auto client = connect("relay.example.com");
    ASSERT_TRUE(run_until([&] { return client->ended(); }));
    EXPECT_FALSE(client->handshake_completed());
    EXPECT_NE(client->failure().find("certificate"), std::string::npos) << client->failure();
    EXPECT_EQ(client->failure_kind(), ErrorKind::Tls);
}

TEST_F(QuicTransportTest, ThePeersCloseEndsTheConnectionAsClosed) {
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"));
    auto client = connect("127.0.0.1");
    // An application close before the server's handshake is done goes out as a transport one.
    ASSERT_TRUE(run_until([&] {
        // Both sides must have finished the handshake, so the close below goes out as an
        // application close.
        return client->handshake_completed() && !sessions_.empty() &&
               sessions_[0]->connection().handshake_completed();
    })) << client->failure();
    // Before any close, the kind is Other.
    EXPECT_EQ(client->failure_kind(), ErrorKind::Other);
    sessions_[0]->connection().close(7, "bye");
    ASSERT_TRUE(run_until([&] { return client->ended(); }));
    // The message carries the peer's code and reason, e.g. code 7 and "bye".
    EXPECT_EQ(client->failure(), "connection closed by peer: application error 7 (bye)");
    EXPECT_EQ(client->failure_kind(), ErrorKind::Closed);
}

TEST_F(QuicTransportTest, Ipv6Loopback) {
    // Binds the server to the IPv6 loopback and connects to it by that address.
    start_server(*TlsCredentials::server_from_files(kData + "server.pem", kData + "server.key"),
                 {boost::asio::ip::make_address("::1"), 0});
    auto client = connect("::1");
    ASSERT_TRUE(run_until([&] { return client->handshake_completed(); })) << client->failure();
}

}  // namespace
}  // namespace tessary
