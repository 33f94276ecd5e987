#include "quic/quic_client_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/socket_base.hpp>

namespace tessary {
namespace {

// Datagrams waiting for the session: beyond this the oldest are dropped, as a QUIC stack
// does when the application reads more slowly than the relay sends.
constexpr std::size_t kMaxQueuedDatagramBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxQueuedDatagrams = 64 * 1024;
// A larger kernel buffer keeps bursts of datagrams from being dropped before they are read.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// Packets read per wake-up before the connection writes its acknowledgements.
constexpr int kPacketsPerRead = 64;

bool server_uni(std::int64_t stream_id) {
    return (stream_id & 0x3) == 0x3;
}

QuicLimits client_limits() {
    QuicLimits limits;
    limits.max_streams_bidi = 0;  // the relay opens no bidirectional streams
    return limits;
}

}  // namespace

QuicClientTransport::QuicClientTransport(boost::asio::any_io_executor executor,
                                         std::shared_ptr<udp::socket> socket)
    : executor_(std::move(executor)), socket_(std::move(socket)), receive_buffer_(65536) {}

QuicClientTransport::~QuicClientTransport() {
    stop();
}

Result<std::shared_ptr<QuicClientTransport>> QuicClientTransport::start(
    boost::asio::any_io_executor executor, const udp::endpoint& server, const std::string& host,
    std::shared_ptr<TlsCredentials> credentials, const ngtcp2_mem* mem) {
    auto tls = TlsSession::client(std::move(credentials), host);
    if (!tls) return tl::unexpected(tls.error());

    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    // The wildcard address of the server's own family, so that IPv6 relays are reachable too.
    const udp::endpoint wildcard(server.protocol(), 0);
    if (socket->open(server.protocol(), ec); ec) return make_error(ec.message(), ErrorKind::Io);
    if (socket->bind(wildcard, ec); ec) return make_error(ec.message(), ErrorKind::Io);
    socket->set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
    if (socket->non_blocking(true, ec); ec) return make_error(ec.message(), ErrorKind::Io);
    const udp::endpoint local = socket->local_endpoint(ec);
    if (ec) return make_error(ec.message(), ErrorKind::Io);

    std::shared_ptr<QuicClientTransport> self(new QuicClientTransport(executor, socket));
    auto connection = QuicConnection::connect(executor, socket, local, server, std::move(*tls),
                                              client_limits(), self.get(), mem);
    if (!connection) return tl::unexpected(connection.error());
    self->connection_ = std::move(*connection);
    self->connection_->flush();
    self->read_packets();
    return self;
}

void QuicClientTransport::read_packets() {
    socket_->async_wait(
        udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->socket_->is_open()) return;
            udp::endpoint sender;
            for (int i = 0; i < kPacketsPerRead && !self->connection_->ended(); ++i) {
                boost::system::error_code rec;
                const std::size_t n = self->socket_->receive_from(
                    boost::asio::buffer(self->receive_buffer_), sender, 0, rec);
                if (rec == boost::asio::error::would_block) break;
                if (rec) continue;  // an ICMP error report for an earlier packet
                if (sender != self->connection_->remote()) continue;
                self->connection_->receive({self->receive_buffer_.data(), n}, sender);
                for (std::int64_t id : self->retired_) self->uni_streams_.erase(id);
                self->retired_.clear();
            }
            self->connection_->flush();
            if (!self->connection_->ended()) self->read_packets();
        });
}

Result<void> QuicClientTransport::open_control() {
    auto id = connection_->open_bidi_stream();
    if (!id) return tl::unexpected(id.error());
    control_id_ = *id;
    return {};
}

Result<void> QuicClientTransport::write_control(std::string data) {
    if (connection_->ended()) return make_error(failure(), failure_kind());
    connection_->write_stream(control_id_, std::move(data), false);
    connection_->flush();
    if (connection_->ended()) return make_error(failure(), failure_kind());
    return {};
}

std::optional<std::uint8_t> QuicClientTransport::read_control_byte() {
    if (control_buffer_.empty()) return std::nullopt;
    const std::uint8_t byte = control_buffer_.front();
    control_buffer_.pop_front();
    connection_->consumed(control_id_, 1);
    return byte;
}

void QuicClientTransport::drop_skipped() {
    bool granted = false;
    while (!stream_slots_.empty() && stream_slots_.front().skip) {
        stream_slots_.pop_front();
        grant_stream();
        granted = true;
    }
    if (granted) connection_->flush();
}

void QuicClientTransport::grant_stream() {
    // ngtcp2 0.12.1 never reports the end of a peer-opened unidirectional stream, so it never
    // grants the relay a new one by itself: grant it here, once per stream.
    connection_->grant_uni_stream();
}

bool QuicClientTransport::stream_first() const {
    return !stream_slots_.empty() &&
           (datagrams_.empty() || stream_slots_.front().arrival < datagrams_.front().arrival);
}

std::optional<QuicIncoming> QuicClientTransport::next_incoming() {
    drop_skipped();
    if (stream_first()) {
        StreamSlot& slot = stream_slots_.front();
        if (!slot.ready) return std::nullopt;  // its frame is still coming
        QuicStreamEvent event = std::move(slot.event);
        stream_slots_.pop_front();
        grant_stream();
        if (!event.too_large) {
            // The frame's bytes were held against the connection window until now.
            connection_->consumed_connection(4 + event.payload.size());
        }
        connection_->flush();
        return QuicIncoming{std::move(event)};
    }
    if (datagrams_.empty()) return std::nullopt;
    std::vector<std::uint8_t> datagram = std::move(datagrams_.front().bytes);
    datagrams_.pop_front();
    datagram_bytes_ -= datagram.size();
    return QuicIncoming{std::move(datagram)};
}

std::optional<std::vector<std::uint8_t>> QuicClientTransport::next_datagram() {
    drop_skipped();
    if (datagrams_.empty() || stream_first()) return std::nullopt;
    return std::get<std::vector<std::uint8_t>>(*next_incoming());
}

std::optional<QuicStreamEvent> QuicClientTransport::next_stream_event() {
    drop_skipped();
    if (!stream_first() || !stream_slots_.front().ready) return std::nullopt;
    return std::get<QuicStreamEvent>(*next_incoming());
}

void QuicClientTransport::close(std::uint64_t code, std::string_view reason) {
    if (connection_) connection_->close(code, reason);
    stop();
}

void QuicClientTransport::stop() {
    if (connection_) connection_->abandon();
    boost::system::error_code ec;
    socket_->close(ec);
}

QuicClientTransport::UniStream* QuicClientTransport::open_uni_through(std::int64_t stream_id) {
    if (stream_id < next_uni_id_) {
        auto found = uni_streams_.find(stream_id);
        return found == uni_streams_.end() ? nullptr : &found->second;
    }
    // ngtcp2 refuses ids beyond the streams granted, so this adds at most that many.
    const std::uint64_t arrival = next_arrival_++;
    for (; next_uni_id_ <= stream_id; next_uni_id_ += 4) {
        StreamSlot& slot = stream_slots_.emplace_back();
        slot.stream_id = next_uni_id_;
        slot.arrival = arrival;
        uni_streams_[next_uni_id_].slot = &slot;
    }
    return &uni_streams_[stream_id];
}

void QuicClientTransport::resolve(UniStream& stream, std::optional<QuicStreamEvent> event) {
    stream.done = true;
    if (stream.slot == nullptr) return;
    stream.slot->ready = true;
    if (event) {
        stream.slot->event = std::move(*event);
    } else {
        stream.slot->skip = true;
    }
    stream.slot = nullptr;
}

void QuicClientTransport::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                         bool fin) {
    if (stream_id == control_id_) {
        control_buffer_.insert(control_buffer_.end(), data.begin(), data.end());
        if (fin) control_fin_ = true;
        return;
    }
    if (!server_uni(stream_id)) {
        connection_->consumed(stream_id, data.size());
        return;
    }
    UniStream* found = open_uni_through(stream_id);
    if (found == nullptr) {
        // A stream already finished with: nothing more is read from it.
        connection_->consumed_connection(data.size());
        return;
    }
    UniStream& stream = *found;
    if (stream.done) {
        // Bytes after the frame, still in the packet that completed it.
        connection_->consumed_connection(data.size());
        if (fin) uni_streams_.erase(stream_id);
        return;
    }
    // Bytes that belong to the frame are held against the connection window until the session
    // takes the frame; everything else is credited back at once.
    std::size_t pos = 0;
    std::size_t discarded = 0;
    while (stream.header_size < 4 && pos < data.size()) {
        stream.header[stream.header_size++] = data[pos++];
    }
    if (stream.header_size == 4 && !stream.sized) {
        stream.sized = true;
        stream.length = (std::uint32_t{stream.header[0]} << 24) |
                        (std::uint32_t{stream.header[1]} << 16) |
                        (std::uint32_t{stream.header[2]} << 8) | stream.header[3];
        if (stream.length > kQuicMaxStreamPayload) {
            resolve(stream, QuicStreamEvent{true, stream.length, {}});
            discarded += 4;
        } else {
            stream.payload.reserve(stream.length);
        }
    }
    if (stream.sized && !stream.done) {
        const std::size_t take =
            std::min<std::size_t>(stream.length - stream.payload.size(), data.size() - pos);
        stream.payload.insert(stream.payload.end(), data.begin() + static_cast<long>(pos),
                              data.begin() + static_cast<long>(pos + take));
        pos += take;
        if (stream.payload.size() == stream.length) {
            resolve(stream, QuicStreamEvent{false, stream.length, std::move(stream.payload)});
        }
    }
    discarded += data.size() - pos;
    if (fin && !stream.done) {
        // Ended before its frame was complete: dropped without a word.
        discarded += stream.header_size + stream.payload.size();
        resolve(stream, std::nullopt);
    }
    if (discarded > 0) connection_->consumed_connection(discarded);
    if (fin) {
        uni_streams_.erase(stream_id);
    } else if (stream.done) {
        // One frame per stream: the relay need not send the rest. The entry stays until this
        // packet is processed, so that later pieces in it are recognised as discarded.
        connection_->stop_reading(stream_id);
        retired_.push_back(stream_id);
    }
}

void QuicClientTransport::on_stream_reset(std::int64_t stream_id) {
    if (stream_id == control_id_) {
        control_reset_ = true;
        return;
    }
    if (!server_uni(stream_id)) return;
    UniStream* found = open_uni_through(stream_id);
    if (found == nullptr) return;
    if (!found->done) {
        connection_->consumed_connection(found->header_size + found->payload.size());
        resolve(*found, std::nullopt);
    }
    uni_streams_.erase(stream_id);
}

void QuicClientTransport::on_datagram(std::span<const std::uint8_t> data) {
    QueuedDatagram& queued = datagrams_.emplace_back();
    queued.arrival = next_arrival_++;
    queued.bytes.assign(data.begin(), data.end());
    datagram_bytes_ += data.size();
    while ((datagram_bytes_ > kMaxQueuedDatagramBytes && datagrams_.size() > 1) ||
           datagrams_.size() > kMaxQueuedDatagrams) {
        datagram_bytes_ -= datagrams_.front().bytes.size();
        datagrams_.pop_front();
    }
}

}  // namespace tessary
