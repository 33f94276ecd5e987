// The server side of a QUIC endpoint on one UDP socket: accepts connections and routes
// packets to them by connection id. Used by the relay simulator and the benchmarks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "quic/quic_connection.hpp"
#include "quic/quic_tls.hpp"

namespace tessary {

class QuicServer;

// One accepted connection with the client's control stream buffered for line reading.
class QuicServerSession : private QuicConnectionObserver {
  public:
    QuicConnection& connection() { return *connection_; }
    // The next line of the client's control stream without its line feed, if complete.
    std::optional<std::string> take_line();
    bool control_opened() const { return control_id_ >= 0; }
    bool control_finished() const { return control_fin_; }
    // Writes on the client's control stream; `fin` ends it.
    void write_control(std::string data, bool fin);
    // Sends one message on a new unidirectional stream, which it ends. False without credit.
    bool send_on_new_stream(std::string data);

  private:
    friend class QuicServer;
    explicit QuicServerSession(QuicServer* server) : server_(server) {}
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                        bool fin) override;
    void on_new_connection_id(const ngtcp2_cid& cid) override;
    void on_retire_connection_id(const ngtcp2_cid& cid) override;

    QuicServer* server_;
    std::shared_ptr<QuicConnection> connection_;
    std::vector<std::string> cids_;
    std::int64_t control_id_ = -1;
    std::string control_in_;
    bool control_fin_ = false;
};

class QuicServer : public std::enable_shared_from_this<QuicServer> {
  public:
    using udp = boost::asio::ip::udp;
    using AcceptHandler = std::function<void(std::shared_ptr<QuicServerSession>)>;

    // `executor` must be a strand; the handler runs on it for every new connection.
    static Result<std::shared_ptr<QuicServer>> start(boost::asio::any_io_executor executor,
                                                     const udp::endpoint& bind,
                                                     std::shared_ptr<TlsCredentials> credentials,
                                                     QuicLimits limits, AcceptHandler on_accept);
    ~QuicServer();

    udp::endpoint local_endpoint() const { return local_; }
    // Forgets an ended session (its owner calls this when done with it).
    void remove(const std::shared_ptr<QuicServerSession>& session);
    void stop();

  private:
    friend class QuicServerSession;
    QuicServer(boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket);
    void read_packets();
    void accept(std::span<const std::uint8_t> packet, const udp::endpoint& sender);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<udp::socket> socket_;
    udp::endpoint local_;
    std::shared_ptr<TlsCredentials> credentials_;
    QuicLimits limits_;
    AcceptHandler on_accept_;
    std::vector<std::uint8_t> buffer_;
    std::map<std::string, std::shared_ptr<QuicServerSession>> routes_;
    std::set<std::shared_ptr<QuicServerSession>> sessions_;
};

}  // namespace tessary
