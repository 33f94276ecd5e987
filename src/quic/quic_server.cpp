/*
 * Accepts QUIC connections on one non-blocking UDP socket and routes each datagram to its
 * connection by destination connection id. start opens and binds the socket and begins
 * read_packets, which waits until the socket is readable, drains up to kPacketsPerRead datagrams,
 * and hands each one either to the session whose id it carries or to accept. After each batch,
 * every touched connection is flushed once. routes_ maps every id a session uses to that session,
 * while sessions_ owns the sessions until remove or stop. QuicServerSession observes its
 * connection, buffers the first client bidirectional stream as a line-based control stream and
 * gives back credit for everything else.
 */
#include "quic/quic_server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace tessary {
namespace {

// Length of the server's own connection ids, passed to the decoder as the destination id length of
// short-header packets, which do not encode it.
constexpr std::size_t kServerCidLength = 16;
// Caps one read pass, after which touched connections are flushed and a new readiness wait starts.
constexpr int kPacketsPerRead = 64;
// Requested socket buffer size; the requests at start are best effort and their errors are not
// checked.
constexpr int kBufferBytes = 4 * 1024 * 1024;

// Raw id bytes become the map key unchanged, so a 16-byte id is a 16-char string, zero bytes
// included.
std::string cid_key(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

// Takes only complete lines. With control_in_ = "HELLO\nWO" it returns "HELLO", leaves "WO" and
// grants 6 bytes of stream credit, so unread bytes keep counting against the peer's window.
std::optional<std::string> QuicServerSession::take_line() {
    const auto end = control_in_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = control_in_.substr(0, end);
    control_in_.erase(0, end + 1);
    connection_->consumed(control_id_, end + 1);
    return line;
}

// Flushes at once so the reply leaves without waiting for the next read batch.
void QuicServerSession::write_control(std::string data, bool fin) {
    connection_->write_stream(control_id_, std::move(data), fin);
    connection_->flush();
}

// Nothing is flushed here; the data leaves on the connection's next flush.
bool QuicServerSession::send_on_new_stream(std::string data) {
    auto id = connection_->open_uni_stream();
    if (!id) return false;
    connection_->write_stream(*id, std::move(data), true);
    return true;
}

// Runs inside ngtcp2's callbacks, so consumed() is deferred. The first client-initiated
// bidirectional stream (low two bits 0, e.g. 0, 4, 8) to send data becomes the control stream.
// Data on any other stream is dropped, but its credit is returned at once so the connection window
// is not drained by it.
void QuicServerSession::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                       bool fin) {
    if (control_id_ < 0 && (stream_id & 0x3) == 0) control_id_ = stream_id;
    if (stream_id != control_id_) {
        connection_->consumed(stream_id, data.size());
        return;
    }
    control_in_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (fin) control_fin_ = true;
}

// The key always goes into cids_ for remove(). A route is added only when this session is already
// in sessions_, found by scanning for the shared_ptr that owns this.
void QuicServerSession::on_new_connection_id(const ngtcp2_cid& cid) {
    std::string key = cid_key(cid.data, cid.datalen);
    cids_.push_back(key);
    for (const auto& session : server_->sessions_) {
        if (session.get() == this) server_->routes_[key] = session;
    }
}

// Only the route goes; the key stays in cids_, and erasing an absent key in remove() does nothing.
void QuicServerSession::on_retire_connection_id(const ngtcp2_cid& cid) {
    server_->routes_.erase(cid_key(cid.data, cid.datalen));
}

QuicServer::QuicServer(boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket)
    : executor_(std::move(executor)), socket_(std::move(socket)), buffer_(65536) {}

QuicServer::~QuicServer() {
    stop();
}

// The socket must be non-blocking because read_packets drains it with synchronous receive_from
// until would_block. For an IPv6 bind, v6_only keeps it from also taking IPv4. local_ is read back
// after bind so a port-0 bind reports the real port. Reading starts before returning, so the
// executor must run for anything to arrive.
Result<std::shared_ptr<QuicServer>> QuicServer::start(boost::asio::any_io_executor executor,
                                                      const udp::endpoint& bind,
                                                      std::shared_ptr<TlsCredentials> credentials,
                                                      QuicLimits limits, AcceptHandler on_accept) {
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    if (socket->open(bind.protocol(), ec); ec) return make_error(ec.message(), ErrorKind::Io);
    if (bind.address().is_v6()) socket->set_option(boost::asio::ip::v6_only(true), ec);
    if (socket->bind(bind, ec); ec) return make_error(ec.message(), ErrorKind::Io);
    socket->set_option(boost::asio::socket_base::receive_buffer_size(kBufferBytes), ec);
    socket->set_option(boost::asio::socket_base::send_buffer_size(kBufferBytes), ec);
    if (socket->non_blocking(true, ec); ec) return make_error(ec.message(), ErrorKind::Io);
    std::shared_ptr<QuicServer> self(new QuicServer(executor, socket));
    self->local_ = socket->local_endpoint(ec);
    if (ec) return make_error(ec.message(), ErrorKind::Io);
    self->credentials_ = std::move(credentials);
    self->limits_ = limits;
    self->on_accept_ = std::move(on_accept);
    self->read_packets();
    return self;
}

// Sessions are dropped without sending CONNECTION_CLOSE. Closing the socket completes the pending
// readiness wait with an error, which ends the read chain.
void QuicServer::stop() {
    for (const auto& session : sessions_) session->connection_->abandon();
    sessions_.clear();
    routes_.clear();
    boost::system::error_code ec;
    socket_->close(ec);
}

// The session object lives on while the caller still holds it, but it receives no more packets.
void QuicServer::remove(const std::shared_ptr<QuicServerSession>& session) {
    for (const std::string& key : session->cids_) routes_.erase(key);
    sessions_.erase(session);
    session->connection_->abandon();
}

// The lambda holds a shared_ptr to the server, so the server outlives any pending wait. One
// buffer_ is enough because each datagram is fully handled before the next receive overwrites it.
// Receive errors other than would_block skip that datagram. Undecodable headers are dropped.
// touched deduplicates sessions so each is flushed once per batch.
void QuicServer::read_packets() {
    socket_->async_wait(
        udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->socket_->is_open()) return;
            std::set<std::shared_ptr<QuicServerSession>> touched;
            for (int i = 0; i < kPacketsPerRead; ++i) {
                udp::endpoint sender;
                boost::system::error_code rec;
                const std::size_t n =
                    self->socket_->receive_from(boost::asio::buffer(self->buffer_), sender, 0, rec);
                if (rec == boost::asio::error::would_block) break;
                if (rec) continue;
                ngtcp2_version_cid vc;
                if (ngtcp2_pkt_decode_version_cid(&vc, self->buffer_.data(), n, kServerCidLength) !=
                    0) {
                    continue;
                }
                auto route = self->routes_.find(cid_key(vc.dcid, vc.dcidlen));
                if (route != self->routes_.end()) {
                    auto session = route->second;
                    session->connection_->receive({self->buffer_.data(), n}, sender);
                    touched.insert(session);
                } else {
                    self->accept({self->buffer_.data(), n}, sender);
                }
            }
            for (const auto& session : touched) session->connection_->flush();
            self->read_packets();
        });
}

// Unknown ids end here. Packets ngtcp2_accept rejects, and failures to make TLS or the connection,
// are dropped with no reply. The session is built first because the connection needs it as
// observer. Both the client's original destination id and the server's source ids are routed, so
// retransmitted Initials and later packets reach the same session. The first packet is fed and
// flushed before on_accept_ runs.
void QuicServer::accept(std::span<const std::uint8_t> packet, const udp::endpoint& sender) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
    auto tls = TlsSession::server(credentials_);
    if (!tls) return;
    std::shared_ptr<QuicServerSession> session(new QuicServerSession(this));
    auto connection = QuicConnection::accept(executor_, socket_, local_, sender, header,
                                             std::move(*tls), limits_, session.get());
    if (!connection) return;
    session->connection_ = std::move(*connection);
    sessions_.insert(session);
    const std::string original = cid_key(header.dcid.data, header.dcid.datalen);
    session->cids_.push_back(original);
    routes_[original] = session;
    std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(session->connection_->native()));
    ngtcp2_conn_get_scid(session->connection_->native(), scids.data());
    for (const ngtcp2_cid& cid : scids) {
        std::string key = cid_key(cid.data, cid.datalen);
        session->cids_.push_back(key);
        routes_[key] = session;
    }
    session->connection_->receive(packet, sender);
    session->connection_->flush();
    if (on_accept_) on_accept_(session);
}

}  // namespace tessary
