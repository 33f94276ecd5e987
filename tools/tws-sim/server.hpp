// The simulator's server: one thread, poll(2) over the listener and every connection. Its
// parts: server.cpp (the connection loop), server_requests.cpp, server_streams.cpp.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "faults.hpp"

namespace tws_sim {

struct Options {
    std::string bind = "127.0.0.1";
    // Port 0 means the kernel picks a port, which listen prints.
    int port = 0;
    // min_version and max_version bound the handshake answer; a client whose max is below
    // min_version is refused unless force_version is set.
    int min_version = 100;
    int max_version = 178;
    // Sent as the answer regardless of the client's range.
    std::optional<int> force_version;
    // When non-empty, every handshake is answered with a redirect and closed.
    std::string redirect;
    // Client ids treated as already in use, so startApi with one of them gets 326.
    std::set<long long> used_ids;
    std::string accounts = "DU1234567";
    long long next_valid_id = 1;
    // Sends the three notices before the accounts and next-id messages instead of after.
    bool notices_first = false;
    // Closes the connection as soon as a well-formed startApi arrives.
    bool close_on_start = false;
    std::vector<std::string> symbols;
    bool two_contract_records = false;
    // Zero or below removes the rate wait: poll then returns immediately while a connection's
    // backlog is under kUnlimitedBacklog.
    double rate = 20;
    std::uint64_t seed = 1;
    bool fractional_sizes = false;
    std::vector<FaultRule> error_for;
    std::vector<FaultRule> notice_for;
    std::vector<FaultRule> end_stream;
    bool refuse_depth = false;
    long long close_after = 0;
    long long stall_after = 0;
};

struct RequestShape;
struct Stream;

class Server {
  public:
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens, then prints the "listening tws" line. False (with `error`) on failure.
    bool listen(std::string& error);
    // Serves until `stop` becomes non-zero.
    void run(const volatile std::sig_atomic_t& stop);

    struct Connection;

  private:
    void accept_all();
    void read_from(Connection& c);
    void handle_frame(Connection& c, const std::vector<std::string>& fields);
    void handle_handshake(Connection& c, const std::string& text);
    void handle_start_api(Connection& c, const std::vector<std::string>& fields);
    void handle_request(Connection& c, const RequestShape& shape,
                        const std::vector<std::string>& fields);
    void start_stream(Connection& c, RequestKind kind, long long req_id, const RequestShape& shape,
                      const std::vector<std::string>& fields);
    void cancel_stream(Connection& c, RequestKind kind, long long req_id, const RequestShape& shape,
                       const std::vector<std::string>& fields);
    void send_contract_details(Connection& c, long long req_id, const std::string& symbol,
                               const std::string& sec_type);
    void produce(Connection& c);
    bool emit_data(Connection& c, Stream& s, std::string frame);
    void end_stream(Connection& c, Stream& s, const std::string& reason);
    void send_error(Connection& c, long long id, int code, const std::string& text);
    void send(Connection& c, std::string frame);
    void flush(Connection& c);
    void begin_close(Connection& c, const std::string& reason);
    void drop(Connection& c, const std::string& reason);
    void event(const Connection& c, const std::string& text);
    bool client_id_in_use(Connection& asking, long long id);
    int poll_timeout_ms() const;

    Options options_;
    class Contracts;
    std::unique_ptr<Contracts> contracts_;
    int listener_ = -1;
    int next_connection_id_ = 1;
    // Keyed by connection id; ids only increase, so iteration follows accept order.
    std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace tws_sim
