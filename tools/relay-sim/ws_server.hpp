// The simulator's WebSocket endpoints on one port: Level II at /api/ws/l2 and LULD bands at
// /api/ws/luld, over plain TCP or TLS, optionally checking the api_key query parameter.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "market.hpp"

namespace relay_sim {

struct WsOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 30083;
    // Both set: wss. Both empty: ws.
    std::string tls_cert;
    std::string tls_key;
    // Set: a handshake without exactly this key is refused with HTTP 401.
    std::optional<std::string> api_key;
    // Level II envelopes per second; 0: as fast as the socket takes them.
    std::uint64_t rate = 0;
    std::uint64_t ping_interval_ms = 10000;
    std::uint64_t luld_interval_ms = 1000;
    // After this many data messages (envelopes, band texts) the server sends a Close frame.
    std::uint64_t close_after = 0;
    // After every this many envelopes one undecodable binary frame follows.
    std::uint64_t bad_frame_every = 0;
    MarketOptions market;
};

class WsServer {
  public:
    WsServer(boost::asio::io_context& io, WsOptions options);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Binds, prints "listening ws HOST:PORT" and starts accepting. Throws on failure (bad
    // address, port in use, unreadable certificate or key).
    void start();
    // Stops accepting and ends every connection; the io_context then runs out of work.
    void stop();

    struct Impl;  // the acceptor and the sessions, shared with them

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace relay_sim
