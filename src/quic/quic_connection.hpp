// One QUIC connection on ngtcp2 driven by Asio: packets in and out over a UDP socket it may
// share with other connections, its timer, its stream send buffers and datagram queue.
// Everything runs on one strand: the owner calls it only from the executor it was made with.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "quic/quic_tls.hpp"

namespace tessary {

// What the peer said when it closed the connection.
struct QuicPeerClose {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
};

// Hooks called from inside ngtcp2's callbacks. They may call the connection's credit and
// stop_reading functions (deferred until the packet is processed), nothing else.
class QuicConnectionObserver {
  public:
    virtual ~QuicConnectionObserver() = default;
    // In-order stream data; `fin` on the last piece.
    virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                bool fin) = 0;
    virtual void on_stream_reset(std::int64_t /*stream_id*/) {}
    virtual void on_datagram(std::span<const std::uint8_t> /*data*/) {}
    // Server routing: connection ids made and retired over the connection's life.
    virtual void on_new_connection_id(const ngtcp2_cid& /*cid*/) {}
    virtual void on_retire_connection_id(const ngtcp2_cid& /*cid*/) {}
};

// Transport limits this side grants its peer.
struct QuicLimits {
    std::uint64_t max_data = 4 * 1024 * 1024;
    std::uint64_t max_stream_data_bidi = 256 * 1024;
    std::uint64_t max_stream_data_uni = 1024 * 1024 + 64;
    std::uint64_t max_streams_bidi = 4;
    std::uint64_t max_streams_uni = 128;
    std::uint64_t max_datagram_frame_size = 65535;
    std::uint64_t idle_timeout_ms = 30000;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
  public:
    using udp = boost::asio::ip::udp;

    static Result<std::shared_ptr<QuicConnection>> connect(
        boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket,
        const udp::endpoint& local, const udp::endpoint& remote, std::unique_ptr<TlsSession> tls,
        const QuicLimits& limits, QuicConnectionObserver* observer,
        const ngtcp2_mem* mem = nullptr);

    // `packet` is the client's first packet, already checked with ngtcp2_accept into `header`.
    static Result<std::shared_ptr<QuicConnection>> accept(
        boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket,
        const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& header,
        std::unique_ptr<TlsSession> tls, const QuicLimits& limits,
        QuicConnectionObserver* observer);

    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // One received UDP payload. Call flush() after a batch.
    void receive(std::span<const std::uint8_t> packet, const udp::endpoint& remote);
    // Writes every packet that flow and congestion control allow and re-arms the timer.
    void flush();

    bool handshake_completed() const { return handshake_completed_; }
    // The connection has ended (closed by either side, timed out or failed); see failure().
    bool ended() const { return failure_.has_value(); }
    const std::optional<std::string>& failure() const { return failure_; }
    // What kind of end failure() describes (Other while the connection lives).
    ErrorKind failure_kind() const { return failure_kind_; }
    const std::optional<QuicPeerClose>& peer_close() const { return peer_close_; }
    TlsSession& tls() { return *tls_; }
    ngtcp2_conn* native() { return conn_; }
    const udp::endpoint& remote() const { return remote_; }

    Result<std::int64_t> open_bidi_stream();
    // Nothing when the peer has granted no stream credit yet.
    std::optional<std::int64_t> open_uni_stream();
    std::uint64_t uni_streams_left() const;
    // Queues bytes (kept until acknowledged); `fin` ends the stream after them.
    void write_stream(std::int64_t stream_id, std::string data, bool fin);
    // Bytes queued on streams and not yet acknowledged.
    std::size_t unacked_stream_bytes() const { return unacked_bytes_; }
    // Tells the peer to stop sending on a stream; its further data is discarded.
    void stop_reading(std::int64_t stream_id);
    // Grants the peer credit again for `bytes` consumed from a stream.
    void consumed(std::int64_t stream_id, std::size_t bytes);
    // Grants connection credit only (for bytes of streams that need no more stream credit).
    void consumed_connection(std::size_t bytes);
    // Grants one more peer-opened unidirectional stream.
    void grant_uni_stream();

    // False when the datagram can never fit the peer's limit.
    bool queue_datagram(std::string data);
    std::size_t queued_datagrams() const { return datagrams_.size(); }

    // Application close: sends CONNECTION_CLOSE with the code and reason, then stops.
    void close(std::uint64_t code, std::string_view reason);
    // Stops at once without telling the peer (the socket is the owner's to close).
    void abandon();

    // Completes after the next change of state (data, handshake, credit, acknowledgement, end),
    // at once when one happened since the last wait. Cancellable.
    boost::asio::awaitable<void> wait_event();
    void notify();

  private:
    struct SendStream {
        std::deque<std::string> chunks;  // unacknowledged data, first chunk starts at acked
        std::uint64_t acked = 0;         // stream offset acknowledged so far
        std::uint64_t sent = 0;          // stream offset handed to ngtcp2
        std::uint64_t queued = 0;        // stream offset queued by the owner
        bool fin = false;                // the owner ended the stream
        bool fin_sent = false;
        bool blocked = false;  // flow control; retried on extend_max_stream_data
    };

    QuicConnection(boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket,
                   const udp::endpoint& local, const udp::endpoint& remote,
                   std::unique_ptr<TlsSession> tls, QuicConnectionObserver* observer);
    void init_callbacks(ngtcp2_callbacks& callbacks, bool server);
    void fail(std::string text, ErrorKind kind = ErrorKind::Other);
    void fail_from(int liberr);
    void arm_timer();
    bool send_packet(const std::uint8_t* data, std::size_t size);
    void wait_writable();
    void apply_deferred();
    std::string describe_peer_close() const;

    // Sets the connection's failure when the random source failed inside ngtcp2; false then.
    bool check_random();
    template <class Body>
    static int guarded(void* user_data, Body&& body) noexcept;

    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                                   void* user_data, void*);
    static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id,
                                           std::uint64_t offset, std::uint64_t datalen,
                                           void* user_data, void*);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                               void* user_data, void*);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                               void* user_data, void*);
    static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                std::size_t datalen, void* user_data);
    static int on_handshake_completed(ngtcp2_conn*, void* user_data);
    static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                         void* user_data, void*);
    static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                        std::size_t cidlen, void* user_data);
    static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
    static void on_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*);
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<udp::socket> socket_;
    udp::endpoint local_;
    udp::endpoint remote_;
    std::unique_ptr<TlsSession> tls_;
    QuicConnectionObserver* observer_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_conn* conn_ = nullptr;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer event_;
    bool event_pending_ = false;
    bool handshake_completed_ = false;
    bool waiting_writable_ = false;
    bool stopped_ = false;
    bool alpn_failed_ = false;
    bool in_read_ = false;
    bool timer_armed_ = false;
    std::uint64_t timer_at_ = 0;
    std::uint64_t timer_generation_ = 0;
    // Credit and stream calls made from inside ngtcp2's callbacks, applied once it returns.
    struct Deferred {
        enum class Kind { StreamCredit, ConnectionCredit, UniStream, StopReading } kind;
        std::int64_t stream_id = 0;
        std::size_t bytes = 0;
    };
    std::vector<Deferred> deferred_;
    // What made a callback fail, for the connection's failure text.
    std::string callback_failure_;
    bool random_failed_ = false;
    std::optional<std::string> failure_;
    ErrorKind failure_kind_ = ErrorKind::Other;
    std::optional<QuicPeerClose> peer_close_;
    std::map<std::int64_t, SendStream> send_streams_;
    std::deque<std::int64_t> send_order_;  // streams with data ready to go
    std::size_t unacked_bytes_ = 0;
    std::deque<std::string> datagrams_;
    std::vector<std::uint8_t> pending_packet_;  // written but refused by the socket
    std::vector<std::uint8_t> packet_buffer_;
};

std::uint64_t quic_timestamp();

}  // namespace tessary
