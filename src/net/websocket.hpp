// One client WebSocket connection over ws or wss, shared by the relay and the band clients.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessary {

struct WebSocketOptions {
    // A PEM file of certificate authorities trusted besides the system's roots (tests use it).
    std::optional<std::string> extra_ca_file;
    // How long close() waits for the peer to answer the Close frame before dropping the socket.
    std::chrono::milliseconds close_timeout{1000};
    // The longest message kept whole, by kind. A longer one is read to its end, only its start
    // is kept, and the connection goes on. Relay and band texts are a few hundred bytes; a
    // binary message is one relay envelope, whose largest form, a snapshot of the whole book,
    // stays far below this.
    std::size_t max_text_message = 64 * 1024;
    std::size_t max_binary_message = 16 * 1024 * 1024;
};

enum class FrameKind {
    Binary,
    Text,
    Close,  // the peer's Close frame (or the answer to ours)
    End,    // the peer ended the connection without a Close frame
    Error,  // a read error; `error` holds its text
};

struct WebSocketFrame {
    FrameKind kind = FrameKind::End;
    // The message of a Binary or Text frame; valid until the next read() on the connection.
    std::string_view data;
    // The bytes of an over-long message that were read past the limit and dropped: data then
    // holds only its first max_*_message bytes.
    std::size_t dropped = 0;
    std::string error;
};

// The parts of a ws:// or wss:// URL that a connection needs.
struct WebSocketUrl {
    bool tls = false;
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // the URL's port, or 80 / 443
    std::string host_header;  // host[:port] as the Host header carries it
    std::string target;       // path and query (never the fragment), at least "/"
};

Result<WebSocketUrl> parse_websocket_url(std::string_view url);

// Every member must be called from the strand given to the constructor. One read() at a time;
// send_text() and close() may be called while a read() is pending: writes are queued so that
// only one is on the wire at a time. WebSocket pings are answered by read() with a pong that
// carries the same payload.
class WebSocketConnection {
  public:
    WebSocketConnection(boost::asio::any_io_executor strand, WebSocketOptions options = {});
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Resolves, connects over TCP, runs TLS for wss (system roots plus the extra CA, host name
    // or address check, SNI for a name) and the opening handshake. The error text says what
    // failed, for a refused certificate as "TLS handshake: " and OpenSSL's verify result; the
    // kind says which step (InvalidInput, Resolve, Refused, Timeout, Io, Tls, Protocol, Closed,
    // Aborted).
    boost::asio::awaitable<Result<void>> connect(std::string url);

    boost::asio::awaitable<WebSocketFrame> read();

    boost::asio::awaitable<Result<void>> send_text(std::string text);

    // Sends a Close frame without code or reason and waits up to close_timeout for the
    // connection to end; a pending read() then completes with Close (or End/Error). Calling
    // it again, or on a connection that never opened, does nothing.
    boost::asio::awaitable<void> close();

    // Drops the connection at once: a pending connect, read or write completes with an error.
    void abort();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessary
