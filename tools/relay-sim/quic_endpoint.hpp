// The simulator's QUIC endpoint: the relay's auth and subscribe lines on a control stream,
// then the synthetic market as datagrams and one-frame unidirectional streams, with fault
// switches for the client's error paths.
#pragma once

#include <CLI/App.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "market.hpp"

namespace relay_sim {

struct QuicEndpointOptions {
    std::optional<std::uint16_t> port;  // no QUIC endpoint without one; 0 = ephemeral
    std::string cert_file;              // with key_file; else a fresh self-signed certificate
    std::string key_file;
    std::string send = "both";  // "datagrams", "streams" or "both" (alternating)
    // Fault switches.
    std::optional<std::uint64_t> frame_length;  // first stream announces this many bytes
    bool two_frames = false;                    // first stream carries two frames
    // A stream frame of this many bytes sent in two parts with three datagrams between them.
    std::optional<std::size_t> split_frame;
    bool refuse_auth = false;                 // every auth is answered with an error
    std::optional<std::string> auth_reply;    // this reply (and a line feed) to every auth
    std::optional<std::size_t> reply_length;  // the reply padded to this many bytes
    bool reply_no_newline = false;            // the reply ends without its line feed
    bool close_control = false;               // the control stream ends before the reply
};

// The settings it shares with the WebSocket endpoint.
struct QuicSharedOptions {
    std::string bind = "127.0.0.1";
    std::optional<std::string> api_key;
    std::uint64_t rate = 0;  // messages per second; 0 = as fast as the connection takes
    MarketOptions market;
};

void add_quic_options(CLI::App& app, QuicEndpointOptions& options);

class QuicEndpoint {
  public:
    virtual ~QuicEndpoint() = default;
    // Drops every connection and stops listening.
    virtual void stop() = 0;
};

// Starts listening and prints "listening quic HOST:PORT".
tessary::Result<std::shared_ptr<QuicEndpoint>> start_quic_endpoint(
    boost::asio::any_io_executor executor, const QuicEndpointOptions& options,
    const QuicSharedOptions& shared);

}  // namespace relay_sim
