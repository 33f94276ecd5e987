// test label: concurrent
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "error_kind_print.hpp"
#include "net/url.hpp"
#include "raw_ws_peer.hpp"
#include "test_certificates.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// read_owned fills this by building a std::string from frame.data, so the test does not depend on
// how long the connection keeps whatever frame.data refers to.
struct OwnedFrame {
    FrameKind kind;
    std::string data;
    std::string error;
    std::size_t dropped = 0;
};

// The shared_ptr is taken by value, so the coroutine frame holds a reference to the connection for
// as long as the read is suspended.
asio::awaitable<OwnedFrame> read_owned(std::shared_ptr<WebSocketConnection> connection) {
    auto frame = co_await connection->read();
    co_return OwnedFrame{frame.kind, std::string(frame.data), frame.error, frame.dropped};
}

// Like read_owned, this and the two helpers below take the connection by value so that it lives
// while the coroutine waits.
asio::awaitable<Result<void>> connect_to(std::shared_ptr<WebSocketConnection> connection,
                                         std::string url) {
    co_return co_await connection->connect(std::move(url));
}

asio::awaitable<Result<void>> send_on(std::shared_ptr<WebSocketConnection> connection,
                                      std::string text) {
    co_return co_await connection->send_text(std::move(text));
}

asio::awaitable<void> close_on(std::shared_ptr<WebSocketConnection> connection) {
    co_await connection->close();
}

// Waits at most limit, 10 s by default. On a timeout it records a failure and aborts, because
// calling future.get() on a future that never becomes ready would block the test forever.
template <class T>
T get_within(std::future<T>& future, std::chrono::seconds limit = 10s) {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not complete";
        std::abort();
    }
    return future.get();
}

// One io_context runs on a background thread, and every connection operation is spawned onto
// strand_. The test thread only blocks on futures and drives peer_ synchronously.
class WebSocketTest : public ::testing::Test {
  protected:
    // io_ is declared first, so it exists before strand_ and guard_ are built from it. The guard
    // keeps io_.run() from returning while no work is queued.
    WebSocketTest() : strand_(asio::make_strand(io_)), guard_(io_.get_executor()) {
        thread_ = std::thread([this] { io_.run(); });
    }
    // The destructor body runs before peer_ and connection_ are destroyed as members.
    ~WebSocketTest() override {
        // The connection belongs to the strand: let it go there before the loop stops.
        asio::post(strand_, [c = std::move(connection_)] {});
        // Once the guard is gone, run() returns after the posted release and any remaining work,
        // so join can finish.
        guard_.reset();
        thread_.join();
    }

    // Each call replaces connection_ with a new connection on the same strand. Tests that call it
    // several times reuse peer_ for every connection.
    std::shared_ptr<WebSocketConnection>& make(WebSocketOptions options = {}) {
        connection_ = std::make_shared<WebSocketConnection>(strand_, std::move(options));
        return connection_;
    }

    // use_future turns the coroutine's result into a std::future that the test thread waits on
    // through get_within.
    template <class T>
    std::future<T> start(asio::awaitable<T> work) {
        return asio::co_spawn(strand_, std::move(work), asio::use_future);
    }

    std::string base_url() const { return "ws://127.0.0.1:" + std::to_string(peer_.port()); }

    // Connects the current connection to the peer and returns the handshake request head.
    std::string open(const std::string& path = "/") {
        // The connect cannot finish until the peer has accepted. So peer_.accept() runs on this
        // thread before get_within waits on the future.
        auto connected = start(connect_to(connection_, base_url() + path));
        std::string head = peer_.accept();
        EXPECT_TRUE(get_within(connected).has_value());
        return head;
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::shared_ptr<WebSocketConnection> connection_;
    RawWsPeer peer_;
};

// ws defaults to port 80 and wss to 443. host loses IPv6 brackets while host_header keeps them,
// and host_header carries a port only when the URL gave one. An empty path becomes "/", the query
// passes through still encoded, and the fragment is dropped.
TEST(WebSocketUrl, Parsing) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:30083/api/ws/l2", false, "127.0.0.1", "30083", "127.0.0.1:30083",
         "/api/ws/l2"},
        {"wss://relay.example.com/api/ws/luld?api_key=a%20b&x=1", true, "relay.example.com", "443",
         "relay.example.com", "/api/ws/luld?api_key=a%20b&x=1"},
        {"ws://localhost", false, "localhost", "80", "localhost", "/"},
        {"ws://[::1]:9000/x", false, "::1", "9000", "[::1]:9000", "/x"},
        {"ws://host?k=v", false, "host", "80", "host", "/?k=v"},
        // The fragment stays on the client.
        {"ws://h:1/api/ws/l2#x", false, "h", "1", "h:1", "/api/ws/l2"},
        {"ws://h:1/l2?api_key=k#x?y", false, "h", "1", "h:1", "/l2?api_key=k"},
        {"ws://h#x", false, "h", "80", "h", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_websocket_url(c.url);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->tls, c.tls);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->host_header, c.host_header);
        EXPECT_EQ(parsed->target, c.target);
    }
}

// The cases are a non-ws scheme, no scheme, an empty host, port 0, a port above 65535, an empty
// port and free text. Each must fail with InvalidInput and a non-empty message.
TEST(WebSocketUrl, Refused) {
    for (const char* url : {"http://host/", "host:80", "ws:///path", "ws://host:0/",
                            "ws://host:65536/", "ws://host:/", "not a url"}) {
        SCOPED_TRACE(url);
        auto parsed = parse_websocket_url(url);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().message.empty());
        EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInput);
    }
}

// The request line carries the exact path and encoded query, and Host includes the port. The three
// listed headers are expected to be absent, read as an empty value.
TEST_F(WebSocketTest, HandshakeIsPlainAndFramesArriveWithTheirKind) {
    make();
    const std::string head = open("/api/ws/l2?api_key=k%26y&x=1");
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /api/ws/l2?api_key=k%26y&x=1 HTTP/1.1");
    EXPECT_EQ(RawWsPeer::header(head, "Host"), "127.0.0.1:" + std::to_string(peer_.port()));
    for (const char* extra : {"User-Agent", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
        EXPECT_EQ(RawWsPeer::header(head, extra), "") << extra;
    }

    // Both frames are queued before any read, so the two reads must return them in order, each
    // with its own kind. The explicit length 6 keeps the embedded zero byte in the payload.
    peer_.send_frame(RawWsPeer::kBinary, std::string("\x81\xa3seq\x00", 6));
    peer_.send_frame(RawWsPeer::kText, R"({"type":"Ping"})");
    auto binary = start(read_owned(connection_));
    auto first = get_within(binary);
    EXPECT_EQ(first.kind, FrameKind::Binary);
    EXPECT_EQ(first.data, std::string("\x81\xa3seq\x00", 6));
    auto text = start(read_owned(connection_));
    auto second = get_within(text);
    EXPECT_EQ(second.kind, FrameKind::Text);
    EXPECT_EQ(second.data, R"({"type":"Ping"})");

    // send_text must reach the peer as one text frame with the payload unchanged.
    auto sent = start(send_on(connection_, R"({"action":"pong"})"));
    EXPECT_TRUE(get_within(sent).has_value());
    auto frame = peer_.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, RawWsPeer::kText);
    EXPECT_EQ(frame->payload, R"({"action":"pong"})");
}

// A fragment stays on the client, and the key added to a URL with one still reaches the relay.
TEST_F(WebSocketTest, RequestTargetIsPathAndQueryOnly) {
    // with_api_key_query puts the key before the fragment, and the connection then drops the
    // fragment from the request target. The request line keeps only the path and the query.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/ws/l2#x", "GET /api/ws/l2?api_key=k%26y HTTP/1.1"},
        {"/api/ws/l2?depth=5#x?y", "GET /api/ws/l2?depth=5&api_key=k%26y HTTP/1.1"},
    };
    for (const auto& [path, request_line] : cases) {
        SCOPED_TRACE(path);
        make();
        auto connected =
            start(connect_to(connection_, with_api_key_query(base_url() + path, "k&y")));
        const std::string head = peer_.accept();
        EXPECT_TRUE(get_within(connected).has_value());
        EXPECT_EQ(head.substr(0, head.find("\r\n")), request_line);
        // Closing the socket frees peer_ so that the next iteration's accept takes a fresh
        // connection.
        peer_.close_socket();
    }
}

// A message over its kind's limit is read to its end and cut; the next one arrives whole.
TEST_F(WebSocketTest, OverLongMessagesAreCutAndTheConnectionGoesOn) {
    // Text and binary limits are separate, so the 300-byte binary frame is measured against 200,
    // not 100.
    WebSocketOptions options;
    options.max_text_message = 100;
    options.max_binary_message = 200;
    make(options);
    open();
    const std::string text(1000, 't');
    peer_.send_frame(RawWsPeer::kText, text);
    peer_.send_frame(RawWsPeer::kText, std::string(100, 'a'));  // exactly the limit
    peer_.send_frame(RawWsPeer::kText, std::string(60, 'x'), false);
    peer_.send_frame(RawWsPeer::kContinuation, std::string(60, 'y'), false);
    peer_.send_frame(RawWsPeer::kContinuation, std::string(60, 'z'));
    peer_.send_frame(RawWsPeer::kBinary, std::string(300, 'b'));
    peer_.send_frame(RawWsPeer::kText, "after");
    struct Expected {
        FrameKind kind;
        std::string data;
        std::size_t dropped;
    };
    // 1000 't' are cut to 100, with 900 dropped. 100 'a' exactly meet the limit, so 0 are dropped.
    // The fragments total 60+60+60=180, which keeps 60 x and 40 y and drops 80. 300 'b' against
    // 200 drops 100. The intact "after" shows the reader stayed aligned on frame boundaries.
    const Expected expected[] = {
        {FrameKind::Text, std::string(100, 't'), 900},
        {FrameKind::Text, std::string(100, 'a'), 0},
        {FrameKind::Text, std::string(60, 'x') + std::string(40, 'y'), 80},
        {FrameKind::Binary, std::string(200, 'b'), 100},
        {FrameKind::Text, "after", 0},
    };
    for (const auto& e : expected) {
        auto reading = start(read_owned(connection_));
        const auto frame = get_within(reading);
        EXPECT_EQ(frame.kind, e.kind);
        EXPECT_EQ(frame.data, e.data);
        EXPECT_EQ(frame.dropped, e.dropped);
    }
}

// The read is already pending when the ping arrives. The pong must go out while that read keeps
// waiting for a data frame.
TEST_F(WebSocketTest, PingDuringAPendingReadIsAnsweredWithTheSamePayload) {
    make();
    open();
    auto reading = start(read_owned(connection_));
    peer_.send_frame(RawWsPeer::kPing, "keep-alive 42");
    auto pong = peer_.read_frame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->opcode, RawWsPeer::kPong);
    EXPECT_EQ(pong->payload, "keep-alive 42");
    // Pongs from the peer are not messages either: the read goes on to the next data frame.
    peer_.send_frame(RawWsPeer::kPong, "x");
    peer_.send_frame(RawWsPeer::kText, "after");
    auto frame = get_within(reading);
    EXPECT_EQ(frame.kind, FrameKind::Text);
    EXPECT_EQ(frame.data, "after");
}

TEST_F(WebSocketTest, PeerCloseAndPeerDisconnectAreTellable) {
    make();
    open();
    auto reading = start(read_owned(connection_));
    // A close frame whose payload holds a status code. The connection answers it with a close
    // frame of its own before the peer drops the socket.
    peer_.send_frame(RawWsPeer::kClose, std::string("\x03\xe8", 2));
    auto answer = peer_.read_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->opcode, RawWsPeer::kClose);
    peer_.close_socket();
    EXPECT_EQ(get_within(reading).kind, FrameKind::Close);

    // A second connection that the peer drops without any close frame. This must read as End, not
    // Close.
    make();
    open();
    auto second = start(read_owned(connection_));
    peer_.close_socket();
    EXPECT_EQ(get_within(second).kind, FrameKind::End);
}

// The peer sends close but never closes the socket. close_timeout bounds the wait, and either
// Close or End is accepted, so the check is only that no data frame is returned.
TEST_F(WebSocketTest, PeerCloseEndsTheReadEvenIfThePeerKeepsTheSocket) {
    WebSocketOptions options;
    options.close_timeout = 200ms;
    make(options);
    open();
    auto reading = start(read_owned(connection_));
    peer_.send_frame(RawWsPeer::kClose, "");
    EXPECT_NE(get_within(reading).kind, FrameKind::Text);
}

// close() is started while a read is pending. The peer sees an empty close frame, answers, and
// drops the socket. The read then ends with Close, close() completes, and a later send fails with
// ErrorKind::Closed and its fixed message.
TEST_F(WebSocketTest, CloseWhileReadingSendsAnEmptyCloseFrameAndEndsTheRead) {
    make();
    open();
    auto reading = start(read_owned(connection_));
    auto closing = start(close_on(connection_));
    auto frame = peer_.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, RawWsPeer::kClose);
    EXPECT_EQ(frame->payload, "");  // no status code, no reason
    peer_.send_frame(RawWsPeer::kClose, "");
    peer_.close_socket();
    EXPECT_EQ(get_within(reading).kind, FrameKind::Close);
    get_within(closing);
    auto after = start(send_on(connection_, "late"));
    const auto late = get_within(after);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "the connection is closed");
    EXPECT_EQ(late.error().kind, ErrorKind::Closed);
}

// The peer reads the close frame but never answers. After 100 ms close() gives up and returns. The
// pending read ends without a data frame, and the peer's next read finds no frame because the
// client dropped the TCP connection.
TEST_F(WebSocketTest, CloseGivesUpOnASilentPeer) {
    WebSocketOptions options;
    options.close_timeout = 100ms;
    make(options);
    open();
    auto reading = start(read_owned(connection_));
    auto closing = start(close_on(connection_));
    auto frame = peer_.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, RawWsPeer::kClose);
    get_within(closing);
    EXPECT_NE(get_within(reading).kind, FrameKind::Text);
    EXPECT_FALSE(peer_.read_frame().has_value());  // the socket was dropped
}

// Each step's failure says which step in its text and in its kind, for the feeds to decide by.
TEST_F(WebSocketTest, ConnectFailuresCarryAReadableTextAndTheirKind) {
    // The message prefix is checked with rfind(prefix, 0) == 0, which is a starts-with test. A TCP
    // refusal and an HTTP 401 both map to Refused and differ only in their prefix.
    make();
    // A refused TCP connection: a port that was just free.
    std::uint16_t free_port = 0;
    {
        // The probe binds a port and releases it when the block ends, so the connect below targets
        // a port with no listener.
        RawWsPeer probe;
        free_port = probe.port();
    }
    auto refused =
        start(connect_to(connection_, "ws://127.0.0.1:" + std::to_string(free_port) + "/"));
    auto refused_result = get_within(refused);
    ASSERT_FALSE(refused_result.has_value());
    EXPECT_EQ(refused_result.error().message.rfind("TCP connect: ", 0), 0u)
        << refused_result.error().message;
    EXPECT_EQ(refused_result.error().kind, ErrorKind::Refused);

    make();
    auto declined =
        start(connect_to(connection_, "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/"));
    // accept_tcp takes only the TCP connection. The peer can then answer the handshake with any
    // raw bytes.
    peer_.accept_tcp();
    peer_.send_raw("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    auto declined_result = get_within(declined);
    ASSERT_FALSE(declined_result.has_value());
    EXPECT_EQ(declined_result.error().message.rfind("WebSocket handshake: ", 0), 0u)
        << declined_result.error().message;
    EXPECT_EQ(declined_result.error().kind, ErrorKind::Refused);

    make();
    auto garbled =
        start(connect_to(connection_, "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/"));
    peer_.accept_tcp();
    // A reply that is not HTTP maps to Protocol, unlike the well-formed 401 above.
    peer_.send_raw("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    auto garbled_result = get_within(garbled);
    ASSERT_FALSE(garbled_result.has_value());
    EXPECT_EQ(garbled_result.error().kind, ErrorKind::Protocol) << garbled_result.error().message;

    make();
    auto hung_up =
        start(connect_to(connection_, "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/"));
    // Dropping the socket before any reply maps to Closed.
    peer_.accept_tcp();
    peer_.close_socket();
    auto hung_up_result = get_within(hung_up);
    ASSERT_FALSE(hung_up_result.has_value());
    EXPECT_EQ(hung_up_result.error().kind, ErrorKind::Closed) << hung_up_result.error().message;

    // A name with an empty label: refused by the resolver without asking any server.
    make();
    auto unknown = start(connect_to(connection_, "ws://a..b/"));
    auto unknown_result = get_within(unknown);
    ASSERT_FALSE(unknown_result.has_value());
    EXPECT_EQ(unknown_result.error().message.rfind("resolve a..b: ", 0), 0u)
        << unknown_result.error().message;
    EXPECT_EQ(unknown_result.error().kind, ErrorKind::Resolve);

    make();
    // A non-ws scheme fails with the same kind parse_websocket_url gives it.
    auto bad = start(connect_to(connection_, "http://127.0.0.1/"));
    auto bad_result = get_within(bad);
    ASSERT_FALSE(bad_result.has_value());
    EXPECT_EQ(bad_result.error().kind, ErrorKind::InvalidInput);
}

TEST_F(WebSocketTest, AbortEndsAConnectThatHangs) {
    make();
    auto connecting =
        start(connect_to(connection_, "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/"));
    peer_.accept_tcp();  // never answers the handshake
    // abort is posted to the strand because the connection's operations run there. The hanging
    // connect must then fail with Aborted and "connection aborted".
    asio::post(strand_, [c = connection_] { c->abort(); });
    const auto result = get_within(connecting);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "connection aborted");
    EXPECT_EQ(result.error().kind, ErrorKind::Aborted);
}

// wss: a name is matched against the certificate's DNS names (or its subject name when it has
// none) and goes out as SNI; an address is matched against its IP addresses only and sends no
// SNI. A refusal names its cause by OpenSSL's verify result, and the relay gets the alert that
// matches it rather than internal_error.
TEST_F(WebSocketTest, CertificatesAreCheckedAndARefusalNamesItsCause) {
    using Issuer = TestCertificates::Issuer;
    using Validity = TestCertificates::Validity;
    struct Case {
        const char* label;
        const char* common_name;
        const char* alt_names;
        Issuer issuer;
        Validity validity;
        const char* host;   // as the URL names the relay
        const char* error;  // empty: the connection opens
        const char* alert;  // what the relay's handshake fails with
    };
    constexpr auto kTrusted = Issuer::TrustedCa;
    constexpr auto kCurrent = Validity::Current;
    const Case cases[] = {
        {"trusted, by name", "relay", "DNS:localhost,IP:127.0.0.1", kTrusted, kCurrent, "localhost",
         "", ""},
        {"trusted, by address", "relay", "DNS:localhost,IP:127.0.0.1", kTrusted, kCurrent,
         "127.0.0.1", "", ""},
        {"wrong host", "relay", "DNS:relay.example.com", kTrusted, kCurrent, "localhost",
         "TLS handshake: hostname mismatch", "alert bad certificate"},
        {"self-signed", "relay", "DNS:localhost,IP:127.0.0.1", Issuer::Itself, kCurrent,
         "localhost", "TLS handshake: self-signed certificate", "alert unknown ca"},
        {"unknown authority", "relay", "DNS:localhost,IP:127.0.0.1", Issuer::StrangerCa, kCurrent,
         "localhost", "TLS handshake: unable to get local issuer certificate", "alert unknown ca"},
        {"expired", "relay", "DNS:localhost,IP:127.0.0.1", kTrusted, Validity::Expired, "localhost",
         "TLS handshake: certificate has expired", "alert certificate expired"},
        {"IP only, by address", "relay", "IP:127.0.0.1", kTrusted, kCurrent, "127.0.0.1", "", ""},
        {"IP only, by name", "relay", "IP:127.0.0.1", kTrusted, kCurrent, "localhost",
         "TLS handshake: hostname mismatch", "alert bad certificate"},
        {"another address", "relay", "IP:127.0.0.2", kTrusted, kCurrent, "127.0.0.1",
         "TLS handshake: IP address mismatch", "alert bad certificate"},
        // Neither the DNS names nor the subject name ever stand for an address.
        {"name only, by address", "127.0.0.1", "DNS:localhost,DNS:127.0.0.1", kTrusted, kCurrent,
         "127.0.0.1", "TLS handshake: IP address mismatch", "alert bad certificate"},
        {"subject name only", "localhost", "", kTrusted, kCurrent, "localhost", "", ""},
    };
    // Each case gets its own certificate under a distinct name from serial. The CA file is passed
    // as extra_ca_file so that certificates issued by the trusted CA verify.
    TestCertificates certs;
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto files = certs.issue("server" + std::to_string(++serial), c.common_name,
                                       c.alt_names, c.issuer, c.validity);
        RawWsPeer relay(files.cert_file, files.key_file);
        WebSocketOptions options;
        options.extra_ca_file = certs.ca_file();
        make(options);
        auto connected = start(connect_to(connection_, "wss://" + std::string(c.host) + ":" +
                                                           std::to_string(relay.port()) + "/"));
        std::string relay_failure;
        // accept throws runtime_error when the relay's TLS handshake fails. Its text is kept so
        // the alert the client sent can be looked up in it.
        try {
            relay.accept();
        } catch (const std::runtime_error& failure) {
            relay_failure = failure.what();
        }
        const auto result = get_within(connected);
        // An empty error means the connect must succeed. Otherwise the message must match exactly,
        // the kind must be Tls, and the relay's failure must contain the expected alert.
        if (*c.error == '\0') {
            EXPECT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(relay_failure, "");
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(result.error().kind, ErrorKind::Tls);
            EXPECT_NE(relay_failure.find(c.alert), std::string::npos) << relay_failure;
        }
        // Checked after both branches, so SNI is tested on failing handshakes too. An address must
        // send none, and a name must be sent as given.
        const bool by_address = std::string_view(c.host) == "127.0.0.1";
        EXPECT_EQ(relay.server_name(),
                  by_address ? std::nullopt : std::optional<std::string>(c.host));
    }
}

}  // namespace
}  // namespace tessary
