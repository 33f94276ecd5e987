// What the server's files share: one client connection and the contract table. Private to the
// server (server.cpp, server_requests.cpp, server_streams.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "codec.hpp"
#include "contracts.hpp"
#include "market.hpp"
#include "server.hpp"
#include "streams.hpp"

namespace tws_sim {

using Clock = std::chrono::steady_clock;

// Stream output stops while this much is unsent: a client that does not read costs bounded
// memory, and a fast client at rate 0 gets batches large enough to measure.
constexpr std::size_t kRateLimitedBacklog = 4 << 20;
constexpr std::size_t kUnlimitedBacklog = 256 << 10;

class Server::Contracts : public ContractTable {
  public:
    using ContractTable::ContractTable;
};

struct Server::Connection {
    int fd = -1;
    int id = 0;
    enum class State { handshake, await_start, ready } state = State::handshake;
    FrameReader reader;
    int version = 0;
    std::optional<long long> client_id;
    std::string out;
    std::size_t out_offset = 0;
    std::map<long long, std::unique_ptr<Stream>> streams;
    std::map<std::string, std::shared_ptr<Market>> markets;
    long long data_sent = 0;
    bool stalled = false;
    bool closing = false;     // no more input handled; flush, then half-close
    bool write_shut = false;  // half-closed; reading until the peer closes or the deadline
    Clock::time_point drain_deadline;
    bool dead = false;

    std::size_t backlog() const { return out.size() - out_offset; }
};

}  // namespace tws_sim
