// The client side of the relay's QUIC transport: one connection on its own UDP socket, the
// control stream, datagrams, and one length-prefixed frame per server-opened stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "quic/quic_connection.hpp"
#include "quic/quic_tls.hpp"

namespace tessary {

// Largest frame payload a server-opened stream may announce.
inline constexpr std::uint32_t kQuicMaxStreamPayload = 1'000'000;

// The outcome of one server-opened stream: its frame, or the announced length when that was
// over the limit (the stream is then dropped unread).
struct QuicStreamEvent {
    bool too_large = false;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> payload;
};

// One thing the relay sent: a datagram or the outcome of a stream.
using QuicIncoming = std::variant<std::vector<std::uint8_t>, QuicStreamEvent>;

class QuicClientTransport : public std::enable_shared_from_this<QuicClientTransport>,
                            private QuicConnectionObserver {
  public:
    using udp = boost::asio::ip::udp;

    // Binds a socket to the wildcard address of the server's family and starts the handshake.
    // `executor` must be a strand: everything of the connection runs on it.
    static Result<std::shared_ptr<QuicClientTransport>> start(
        boost::asio::any_io_executor executor, const udp::endpoint& server, const std::string& host,
        std::shared_ptr<TlsCredentials> credentials, const ngtcp2_mem* mem = nullptr);

    ~QuicClientTransport() override;
    QuicClientTransport(const QuicClientTransport&) = delete;
    QuicClientTransport& operator=(const QuicClientTransport&) = delete;

    bool handshake_completed() const { return connection_->handshake_completed(); }
    bool ended() const { return connection_->ended(); }
    std::string failure() const { return connection_->failure().value_or(std::string()); }
    ErrorKind failure_kind() const { return connection_->failure_kind(); }

    Result<void> open_control();
    // Queues bytes on the control stream (ngtcp2 keeps them until acknowledged).
    Result<void> write_control(std::string data);
    // The next reply byte, if one has arrived.
    std::optional<std::uint8_t> read_control_byte();
    // The server ended the control stream and every byte of it was read.
    bool control_finished() const { return control_fin_ && control_buffer_.empty(); }
    bool control_reset() const { return control_reset_; }

    // What the relay sent, in its order: stream outcomes in the order the streams were opened,
    // datagrams where they arrived among them. A datagram that arrived after a stream was
    // opened waits until that stream's frame is complete (or the stream is dropped), as if the
    // stream had been read to its end before the datagram was looked at. Streams that ended
    // or were reset before their frame was complete are skipped. Taking a stream's outcome
    // grants the relay a new stream.
    std::optional<QuicIncoming> next_incoming();
    // The next of these when it is a datagram, or a stream outcome.
    std::optional<std::vector<std::uint8_t>> next_datagram();
    std::optional<QuicStreamEvent> next_stream_event();

    boost::asio::awaitable<void> wait_event() { return connection_->wait_event(); }

    // Application close (code and reason reach the server), then the socket is closed.
    void close(std::uint64_t code, std::string_view reason);
    // Closes the socket without telling the server.
    void stop();

  private:
    // A server-opened stream in the order of opening, until the session takes its outcome.
    struct StreamSlot {
        std::int64_t stream_id = 0;
        std::uint64_t arrival = 0;  // place among the datagrams
        bool ready = false;         // the outcome is known
        bool skip = false;          // ended or reset before its frame was complete
        QuicStreamEvent event;
    };
    struct QueuedDatagram {
        std::uint64_t arrival = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct UniStream {
        std::uint8_t header[4] = {};
        std::uint8_t header_size = 0;
        bool sized = false;
        bool done = false;  // the frame was resolved; later bytes are discarded
        std::uint32_t length = 0;
        std::vector<std::uint8_t> payload;
        StreamSlot* slot = nullptr;  // until resolved
    };

    QuicClientTransport(boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket);
    void read_packets();
    // Opens, in order, every server stream up to `stream_id` not opened yet: opening one opens
    // the lower-numbered ones too. The stream's entry, or nothing when it was finished before.
    UniStream* open_uni_through(std::int64_t stream_id);
    void resolve(UniStream& stream, std::optional<QuicStreamEvent> event);
    // Takes the streams at the front that ended without a frame.
    void drop_skipped();
    void grant_stream();
    // The next in order is a stream's outcome (ready or not), not a datagram.
    bool stream_first() const;

    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                        bool fin) override;
    void on_stream_reset(std::int64_t stream_id) override;
    void on_datagram(std::span<const std::uint8_t> data) override;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<udp::socket> socket_;
    std::shared_ptr<QuicConnection> connection_;
    std::vector<std::uint8_t> receive_buffer_;
    std::int64_t control_id_ = -1;
    std::deque<std::uint8_t> control_buffer_;
    bool control_fin_ = false;
    bool control_reset_ = false;
    std::unordered_map<std::int64_t, UniStream> uni_streams_;
    std::int64_t next_uni_id_ = 3;  // the first server-opened unidirectional stream
    std::vector<std::int64_t> retired_;
    std::uint64_t next_arrival_ = 0;
    // Elements stay in place while others are added at the back or taken from the front. A
    // new stream is granted only when one is taken, so at most the granted number wait here.
    std::deque<StreamSlot> stream_slots_;
    std::deque<QueuedDatagram> datagrams_;
    std::size_t datagram_bytes_ = 0;
};

}  // namespace tessary
