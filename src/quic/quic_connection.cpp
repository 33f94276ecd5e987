/*
 * Runs one QUIC connection over ngtcp2 with GnuTLS, either as a client (connect) or as a server
 * for a received Initial packet (accept), sending through a shared UDP socket that the caller
 * reads from. Incoming datagrams enter through receive, which feeds ngtcp2, while ngtcp2's C
 * callbacks report stream data, acknowledgements, datagrams and connection ids back to the
 * observer. Outgoing stream data is queued per stream in send_streams_ and send_order_, with
 * DATAGRAM payloads in datagrams_, and flush turns them into packets within the send quantum.
 * arm_timer drives ngtcp2's loss and idle timers. Flow-control and stream-credit calls made while
 * a packet is being read are deferred until ngtcp2 returns. fail records the first error, stops
 * the connection and wakes wait_event.
 */
#include "quic/quic_connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

namespace tessary {
namespace {

// Length of every source connection id this side creates at setup; ids made later in
// on_get_new_connection_id take the length ngtcp2 asks for.
constexpr std::size_t kScidLength = 16;
// Cap on chunks gathered into one writev call; a stream with more unsent chunks than this sends
// the rest on later passes, and its FIN waits until the last chunk fits.
constexpr std::size_t kMaxStreamVecs = 16;
// Bytes of a packet that a DATAGRAM frame cannot use (header, packet number, AEAD tag, frame).
constexpr std::size_t kDatagramOverhead = 64;

// Shared by connect, accept and check_random, so every random-source failure reads the same.
constexpr std::string_view kRandomFailed = "QUIC error: the random source failed";

// False when the random source failed; a connection cannot go on without one.
bool random_bytes(std::uint8_t* dest, std::size_t size) {
    // gnutls_rnd returns zero on success and a negative code otherwise.
    return gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) == 0;
}

// Sets datalen before filling so that cid.data gets exactly length random bytes; returns nullopt
// rather than an id with predictable content.
std::optional<ngtcp2_cid> random_cid(std::size_t length) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    if (!random_bytes(cid.data, length)) return std::nullopt;
    return cid;
}

// The pointer refers into endpoint, so the result is only valid while that endpoint lives.
ngtcp2_addr to_addr(const boost::asio::ip::udp::endpoint& endpoint) {
    // ngtcp2 copies the address; the const_cast only satisfies its C signature.
    return ngtcp2_addr{
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data())),
        static_cast<ngtcp2_socklen>(endpoint.size())};
}

// Both local and remote bidirectional stream windows take the same limit. The idle timeout is
// converted from milliseconds to ngtcp2's nanosecond units, so 30000 ms becomes 30,000,000,000.
void apply_limits(ngtcp2_transport_params& params, const QuicLimits& limits) {
    params.initial_max_data = limits.max_data;
    params.initial_max_stream_data_bidi_local = limits.max_stream_data_bidi;
    params.initial_max_stream_data_bidi_remote = limits.max_stream_data_bidi;
    params.initial_max_stream_data_uni = limits.max_stream_data_uni;
    params.initial_max_streams_bidi = limits.max_streams_bidi;
    params.initial_max_streams_uni = limits.max_streams_uni;
    params.max_datagram_frame_size = limits.max_datagram_frame_size;
    params.max_idle_timeout = limits.idle_timeout_ms * NGTCP2_MILLISECONDS;
}

}  // namespace

// Nanoseconds on the steady clock; arm_timer turns ngtcp2 expiries back into steady_clock time
// points, which is only right because every timestamp given to ngtcp2 comes from here.
std::uint64_t quic_timestamp() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

QuicConnection::QuicConnection(boost::asio::any_io_executor executor,
                               std::shared_ptr<udp::socket> socket, const udp::endpoint& local,
                               const udp::endpoint& remote, std::unique_ptr<TlsSession> tls,
                               QuicConnectionObserver* observer)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      tls_(std::move(tls)),
      observer_(observer),
      timer_(executor_),
      event_(executor_) {
    // conn_ref_ lets ngtcp2's GnuTLS crypto helpers find conn_ from the TLS session, which holds a
    // pointer to it after connect or accept.
    conn_ref_.get_conn = &QuicConnection::get_conn;
    conn_ref_.user_data = this;
}

QuicConnection::~QuicConnection() {
    // conn_ stays null when ngtcp2_conn_client_new or ngtcp2_conn_server_new failed.
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

void QuicConnection::init_callbacks(ngtcp2_callbacks& cb, bool server) {
    // Zeroing first leaves every callback not set below unset for ngtcp2.
    cb = ngtcp2_callbacks{};
    // A server takes the client's first Initial; a client sends its own and may have to handle a
    // Retry.
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // The remaining callbacks reach this object through the user_data pointer given to the
    // ngtcp2_conn_*_new call.
    cb.rand = &QuicConnection::on_rand;
    cb.get_new_connection_id = &QuicConnection::on_get_new_connection_id;
    cb.remove_connection_id = &QuicConnection::on_remove_connection_id;
    cb.handshake_completed = &QuicConnection::on_handshake_completed;
    cb.recv_stream_data = &QuicConnection::on_recv_stream_data;
    cb.acked_stream_data_offset = &QuicConnection::on_acked_stream_data_offset;
    cb.stream_close = &QuicConnection::on_stream_close;
    cb.stream_reset = &QuicConnection::on_stream_reset;
    cb.recv_datagram = &QuicConnection::on_recv_datagram;
    // Both stream-limit callbacks share one handler that does nothing; new credit is read on
    // demand through uni_streams_left and open_uni_stream.
    cb.extend_max_local_streams_uni = &QuicConnection::on_extend_max_streams;
    cb.extend_max_local_streams_bidi = &QuicConnection::on_extend_max_streams;
    cb.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
}

// Builds the client side; the result is owned by a shared_ptr because timer, write-wait and posted
// handlers keep it alive through shared_from_this.
Result<std::shared_ptr<QuicConnection>> QuicConnection::connect(
    boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket,
    const udp::endpoint& local, const udp::endpoint& remote, std::unique_ptr<TlsSession> tls,
    const QuicLimits& limits, QuicConnectionObserver* observer, const ngtcp2_mem* mem) {
    std::shared_ptr<QuicConnection> self(new QuicConnection(
        std::move(executor), std::move(socket), local, remote, std::move(tls), observer));
    ngtcp2_callbacks callbacks;
    self->init_callbacks(callbacks, false);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_timestamp();
    // on_rand reads this handle to flag a failed random source on this connection.
    settings.rand_ctx.native_handle = self.get();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    apply_limits(params, limits);
    // The client picks an 18-byte random destination id for its first Initial; the server later
    // replaces it with its own.
    const std::optional<ngtcp2_cid> dcid = random_cid(18);
    const std::optional<ngtcp2_cid> scid = random_cid(kScidLength);
    if (!dcid || !scid) return make_error(std::string(kRandomFailed));
    ngtcp2_path path{to_addr(self->local_), to_addr(self->remote_), nullptr};
    // On success conn_ is owned by this object and freed in the destructor.
    int rv = ngtcp2_conn_client_new(&self->conn_, &*dcid, &*scid, &path, NGTCP2_PROTO_VER_V1,
                                    &callbacks, &settings, &params, mem, self.get());
    if (rv != 0) return make_error(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
    // Links the TLS session to conn_ref_ and conn_ to the TLS session; both must be set before the
    // first flush writes the ClientHello.
    gnutls_session_set_ptr(self->tls_->get(), &self->conn_ref_);
    ngtcp2_conn_set_tls_native_handle(self->conn_, self->tls_->get());
    return self;
}

// Builds the server side from the parsed header of the client's first packet.
Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(
    boost::asio::any_io_executor executor, std::shared_ptr<udp::socket> socket,
    const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& header,
    std::unique_ptr<TlsSession> tls, const QuicLimits& limits, QuicConnectionObserver* observer) {
    std::shared_ptr<QuicConnection> self(new QuicConnection(
        std::move(executor), std::move(socket), local, remote, std::move(tls), observer));
    ngtcp2_callbacks callbacks;
    self->init_callbacks(callbacks, true);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_timestamp();
    settings.rand_ctx.native_handle = self.get();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    apply_limits(params, limits);
    // Echoes the client's chosen destination id in the transport parameters, as QUIC requires the
    // server to.
    params.original_dcid = header.dcid;
    const std::optional<ngtcp2_cid> scid = random_cid(kScidLength);
    if (!scid) return make_error(std::string(kRandomFailed));
    ngtcp2_path path{to_addr(self->local_), to_addr(self->remote_), nullptr};
    // The client's source id becomes this side's destination id, and the connection uses the
    // version the client offered.
    int rv = ngtcp2_conn_server_new(&self->conn_, &header.scid, &*scid, &path, header.version,
                                    &callbacks, &settings, &params, nullptr, self.get());
    if (rv != 0) return make_error(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
    gnutls_session_set_ptr(self->tls_->get(), &self->conn_ref_);
    ngtcp2_conn_set_tls_native_handle(self->conn_, self->tls_->get());
    return self;
}

// Feeds one received datagram to ngtcp2; does nothing once stopped.
void QuicConnection::receive(std::span<const std::uint8_t> packet, const udp::endpoint& remote) {
    if (stopped_) return;
    // The path uses the sender's endpoint as given here, while send_packet always writes to
    // remote_.
    ngtcp2_path path{to_addr(local_), to_addr(remote), nullptr};
    ngtcp2_pkt_info info{};
    // While in_read_ is set, the credit and stop-reading calls an observer makes from inside
    // callbacks are queued in deferred_ instead of calling back into conn_.
    in_read_ = true;
    const int rv =
        ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), quic_timestamp());
    in_read_ = false;
    // On a read error or a random-source failure the queued calls are dropped because the
    // connection is ending; otherwise they are applied now that ngtcp2 has returned.
    if (rv != 0) {
        deferred_.clear();
        fail_from(rv);
    } else if (!check_random()) {
        deferred_.clear();
    } else {
        apply_deferred();
    }
    // Wakes a wait_event caller after every packet, whether or not anything changed.
    notify();
}

// Turns the flag set by on_rand into a connection failure; called after each ngtcp2 entry point
// that may have drawn random bytes.
bool QuicConnection::check_random() {
    if (!random_failed_) return true;
    fail(std::string(kRandomFailed));
    return false;
}

// Only the first failure's text and kind are kept, so a later close or abandon does not overwrite
// the real cause; stopping, cancelling the timer and notifying still happen each time.
void QuicConnection::fail(std::string text, ErrorKind kind) {
    if (!failure_) {
        failure_ = std::move(text);
        failure_kind_ = kind;
    }
    stopped_ = true;
    timer_.cancel();
    notify();
}

// For example, an application close with code 5 and reason "bye" gives "connection closed by peer:
// application error 5 (bye)".
std::string QuicConnection::describe_peer_close() const {
    if (!peer_close_) return "connection closed by peer";
    std::string text =
        fmt::format("connection closed by peer: {} error {}",
                    peer_close_->application ? "application" : "transport", peer_close_->code);
    if (!peer_close_->reason.empty()) text += fmt::format(" ({})", peer_close_->reason);
    return text;
}

// Maps an ngtcp2 error to the stored failure and, for local errors, sends the peer one
// CONNECTION_CLOSE.
void QuicConnection::fail_from(int liberr) {
    // In the draining and closing states a close has already been exchanged, so nothing is sent;
    // only draining records the peer's close in peer_close_, while closing reuses whatever is
    // already there.
    if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        QuicPeerClose close;
        close.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        close.code = ccerr.error_code;
        if (ccerr.reason != nullptr) {
            close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        }
        if (liberr == NGTCP2_ERR_DRAINING) peer_close_ = std::move(close);
        fail(describe_peer_close(), ErrorKind::Closed);
        return;
    }
    // A dropped connection ends silently with no packet.
    if (liberr == NGTCP2_ERR_DROP_CONN) {
        fail("connection dropped", ErrorKind::Closed);
        return;
    }
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The crypto case is checked first so a TLS alert wins over the ALPN flag; certificate
    // verification text from the TLS session is preferred over the bare alert name.
    if (liberr == NGTCP2_ERR_CRYPTO) {
        kind = ErrorKind::Tls;
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        const std::string why = tls_->verification_failure();
        if (!why.empty()) {
            text = fmt::format("TLS handshake failed: certificate verification failed: {}", why);
        } else {
            const char* name =
                gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
            text = fmt::format("TLS handshake failed: alert {} ({})", alert,
                               name != nullptr ? name : "unknown");
        }
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else if (alpn_failed_) {
        kind = ErrorKind::Tls;
        text = "TLS handshake failed: the server did not select the application protocol";
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
    } else if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
        fail("connection timed out", ErrorKind::Timeout);
        return;
    } else if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        fail("handshake timed out", ErrorKind::Timeout);
        return;
    } else if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && !callback_failure_.empty()) {
        text = "QUIC error: " + callback_failure_;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    } else {
        text = fmt::format("QUIC error: {}", ngtcp2_strerror(liberr));
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    // Tell the peer why, once; the connection is unusable afterwards.
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
    // The path storage only receives the path ngtcp2 writes for; the packet is sent to remote_
    // regardless.
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &info, buffer.data(), buffer.size(), &ccerr, quic_timestamp());
    // A non-positive result means no close packet could be written, and the failure is recorded
    // anyway.
    if (n > 0) send_packet(buffer.data(), static_cast<std::size_t>(n));
    fail(std::move(text), kind);
}

// Sends an application CONNECTION_CLOSE with the given code and reason, then stops; the stored
// failure reads "connection closed" with kind Closed unless an earlier failure is already
// recorded.
void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    if (stopped_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &info, buffer.data(), buffer.size(), &ccerr, quic_timestamp());
    if (n > 0) send_packet(buffer.data(), static_cast<std::size_t>(n));
    fail("connection closed", ErrorKind::Closed);
}

// Stops without telling the peer; the peer notices only through its own idle timeout.
void QuicConnection::abandon() {
    fail("connection abandoned", ErrorKind::Aborted);
}

// Returns false only when the socket would block, which is the one case flush keeps the packet for
// a retry.
bool QuicConnection::send_packet(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    socket_->send_to(boost::asio::buffer(data, size), remote_, 0, ec);
    // Other send errors (an unreachable peer, say) lose the packet; loss recovery or the idle
    // timeout deals with them.
    return ec != boost::asio::error::would_block;
}

// At most one write-readiness wait is outstanding; the handler holds a shared_ptr so the
// connection outlives it, and it resumes flushing once the socket can take data.
void QuicConnection::wait_writable() {
    if (waiting_writable_) return;
    waiting_writable_ = true;
    socket_->async_wait(udp::socket::wait_write,
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                            self->waiting_writable_ = false;
                            if (!ec) self->flush();
                        });
}

// Applies queued flow-control changes in the order they were made; when stopped, they are dropped
// because conn_ no longer accepts changes.
void QuicConnection::apply_deferred() {
    if (stopped_) {
        deferred_.clear();
        return;
    }
    for (const Deferred& item : deferred_) {
        switch (item.kind) {
            // Consumed stream bytes also count against the connection window, so both are extended
            // by the same amount.
            case Deferred::Kind::StreamCredit:
                ngtcp2_conn_extend_max_stream_offset(conn_, item.stream_id, item.bytes);
                ngtcp2_conn_extend_max_offset(conn_, item.bytes);
                break;
            case Deferred::Kind::ConnectionCredit:
                ngtcp2_conn_extend_max_offset(conn_, item.bytes);
                break;
            case Deferred::Kind::UniStream:
                ngtcp2_conn_extend_max_streams_uni(conn_, 1);
                break;
            case Deferred::Kind::StopReading:
                // Error code zero is sent to the peer with the STOP_SENDING.
                ngtcp2_conn_shutdown_stream_read(conn_, item.stream_id, 0);
                break;
        }
    }
    deferred_.clear();
}

// Writes as many packets as ngtcp2 allows, first retrying a packet the socket refused earlier;
// until that one goes out, nothing new is written.
void QuicConnection::flush() {
    if (stopped_) return;
    if (!pending_packet_.empty()) {
        if (!send_packet(pending_packet_.data(), pending_packet_.size())) {
            wait_writable();
            return;
        }
        pending_packet_.clear();
    }
    const std::uint64_t ts = quic_timestamp();
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    // Packet budget for this call: a 12000-byte send quantum with 1200-byte packets gives 10, and
    // at least one is always allowed.
    const std::size_t max_packets =
        std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_udp);
    packet_buffer_.resize(max_udp);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::size_t packets = 0;
    bool more_later = false;
    for (;;) {
        SendStream* stream = nullptr;
        std::int64_t stream_id = -1;
        // Picks the stream at the front of send_order_, discarding entries for streams that were
        // closed, are blocked by flow control, or have all data sent and no FIN left to send;
        // duplicates from repeated write_stream calls fall out here.
        while (!send_order_.empty()) {
            auto found = send_streams_.find(send_order_.front());
            if (found == send_streams_.end() || found->second.blocked ||
                (found->second.sent == found->second.queued &&
                 (!found->second.fin || found->second.fin_sent))) {
                send_order_.pop_front();
                continue;
            }
            stream = &found->second;
            stream_id = found->first;
            break;
        }
        std::array<ngtcp2_vec, kMaxStreamVecs> vecs;
        std::size_t vec_count = 0;
        // MORE asks ngtcp2 to keep the packet open for further frames, which it signals by
        // returning NGTCP2_ERR_WRITE_MORE.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        bool whole = true;
        if (stream != nullptr) {
            // Chunks begin at the acked offset because fully acknowledged chunks have been popped.
            // With acked 0, chunks of 100 and 50 bytes and sent 120, the first chunk is skipped
            // and the second contributes its last 30 bytes.
            std::uint64_t offset = stream->acked;
            for (const std::string& chunk : stream->chunks) {
                const std::uint64_t end = offset + chunk.size();
                if (end > stream->sent) {
                    if (vec_count == vecs.size()) {
                        whole = false;
                        break;
                    }
                    const std::size_t skip =
                        static_cast<std::size_t>(std::max(stream->sent, offset) - offset);
                    vecs[vec_count++] = ngtcp2_vec{
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + skip,
                        chunk.size() - skip};
                }
                offset = end;
            }
            // FIN is only attached when every unsent chunk fit in the vector array, so it cannot
            // go out ahead of data.
            if (stream->fin && whole) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written;
        ngtcp2_ssize data_length = -1;
        int accepted = 0;
        // Datagrams are only written when no stream has data ready, so stream data takes priority.
        const bool datagram = stream == nullptr && !datagrams_.empty();
        if (datagram) {
            const std::string& front = datagrams_.front();
            ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(const_cast<char*>(front.data())),
                           front.size()};
            written = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, packet_buffer_.data(),
                                                  max_udp, &accepted,
                                                  NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
        } else {
            // With no stream the id stays -1, which lets ngtcp2 write only its own frames such as
            // ACKs.
            written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packet_buffer_.data(),
                                                max_udp, &data_length, flags, stream_id,
                                                vecs.data(), vec_count, ts);
        }
        // accepted reports whether the datagram made it into the packet; if not, it stays queued
        // for a later packet.
        if (datagram && accepted != 0) datagrams_.pop_front();
        // data_length counts the stream bytes that went into the packet, which can be fewer than
        // offered; the stream stays at the front of send_order_ for the rest.
        if (stream != nullptr && data_length >= 0) {
            stream->sent += static_cast<std::uint64_t>(data_length);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream->sent == stream->queued) {
                stream->fin_sent = true;
            }
        }
        if (written < 0) {
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
            // The blocked stream leaves the order until on_extend_max_stream_data requeues it.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                stream->blocked = true;
                send_order_.pop_front();
                continue;
            }
            if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                send_order_.pop_front();
                continue;
            }
            // A datagram ngtcp2 rejects as invalid is dropped so it cannot stall the queue.
            if (datagram && written == NGTCP2_ERR_INVALID_ARGUMENT) {
                datagrams_.pop_front();
                continue;
            }
            fail_from(static_cast<int>(written));
            return;
        }
        // Zero means nothing more can be sent now, for example because of congestion control.
        if (written == 0) break;
        if (!send_packet(packet_buffer_.data(), static_cast<std::size_t>(written))) {
            // Keeps a copy because packet_buffer_ is reused by the next flush.
            pending_packet_.assign(packet_buffer_.begin(), packet_buffer_.begin() + written);
            wait_writable();
            break;
        }
        // When the budget runs out, the rest is sent from a posted handler so other work on the
        // executor can run in between.
        if (++packets >= max_packets) {
            more_later = true;
            break;
        }
    }
    if (!check_random()) return;
    // Pacing uses this timestamp, and the timer is rearmed for the next loss, ACK or pacing
    // deadline.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
    if (more_later && !stopped_) {
        boost::asio::post(executor_, [self = shared_from_this()] { self->flush(); });
    }
}

// Keeps one timer pointed at ngtcp2's earliest expiry; a later expiry than the one already armed
// needs no change, as the handler flushes and rearms when it fires.
void QuicConnection::arm_timer() {
    if (stopped_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // The maximum timestamp means ngtcp2 has nothing timed.
    if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) return;
    if (timer_armed_ && timer_at_ <= expiry) return;
    timer_at_ = expiry;
    timer_armed_ = true;
    // Resetting the expiry aborts the old wait; the generation check lets that stale handler
    // return without clearing timer_armed_ for the new wait.
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
        if (generation != self->timer_generation_) return;
        self->timer_armed_ = false;
        if (ec || self->stopped_) return;
        const std::uint64_t now = quic_timestamp();
        // The timer can fire slightly early relative to ngtcp2's view, so expiry is only handled
        // once it has really passed; a flush follows either way and rearms.
        if (now >= ngtcp2_conn_get_expiry(self->conn_)) {
            const int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
            if (rv != 0) {
                self->fail_from(rv);
                return;
            }
            if (!self->check_random()) return;
        }
        self->flush();
    });
}

// Fails when the peer's stream limit is reached; on success the send-side entry is created empty
// so write_stream and the ack callbacks find it.
Result<std::int64_t> QuicConnection::open_bidi_stream() {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv != 0) return make_error(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
    send_streams_[id];
    return id;
}

// nullopt covers both a stopped connection and no remaining stream credit.
std::optional<std::int64_t> QuicConnection::open_uni_stream() {
    if (stopped_) return std::nullopt;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return std::nullopt;
    send_streams_[id];
    return id;
}

// Reports zero after the connection stops so callers do not try to open streams.
std::uint64_t QuicConnection::uni_streams_left() const {
    return stopped_ ? 0 : ngtcp2_conn_get_streams_uni_left(conn_);
}

// Queues data without sending; the next flush writes it. Once FIN is queued, later writes to the
// stream are ignored.
void QuicConnection::write_stream(std::int64_t stream_id, std::string data, bool fin) {
    if (stopped_) return;
    // Peer-opened bidirectional streams get their send side on first use.
    SendStream& stream = send_streams_[stream_id];
    if (stream.fin) return;
    // queued and unacked_bytes_ grow by the data size; on_acked_stream_data_offset and
    // on_stream_close shrink unacked_bytes_ again.
    stream.queued += data.size();
    unacked_bytes_ += data.size();
    // Empty data is not stored as a chunk, so a call with no data and fin set queues only the FIN.
    if (!data.empty()) stream.chunks.push_back(std::move(data));
    stream.fin = fin;
    send_order_.push_back(stream_id);
}

// This and the three calls below go through deferred_ so that, when made from an observer callback
// during receive, they run after ngtcp2_conn_read_pkt returns.
void QuicConnection::stop_reading(std::int64_t stream_id) {
    deferred_.push_back({Deferred::Kind::StopReading, stream_id, 0});
    if (!in_read_) apply_deferred();
}

void QuicConnection::consumed(std::int64_t stream_id, std::size_t bytes) {
    deferred_.push_back({Deferred::Kind::StreamCredit, stream_id, bytes});
    if (!in_read_) apply_deferred();
}

void QuicConnection::consumed_connection(std::size_t bytes) {
    deferred_.push_back({Deferred::Kind::ConnectionCredit, 0, bytes});
    if (!in_read_) apply_deferred();
}

void QuicConnection::grant_uni_stream() {
    deferred_.push_back({Deferred::Kind::UniStream, 0, 0});
    if (!in_read_) apply_deferred();
}

// Returns false when stopped, before the peer's transport parameters are known, or when the
// payload exceeds the peer's frame limit or one packet's room. With a 1200-byte maximum payload,
// the room is 1136 bytes.
bool QuicConnection::queue_datagram(std::string data) {
    if (stopped_) return false;
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
    const std::size_t room = ngtcp2_conn_get_max_tx_udp_payload_size(conn_) - kDatagramOverhead;
    if (peer == nullptr || data.size() > peer->max_datagram_frame_size || data.size() > room) {
        return false;
    }
    datagrams_.push_back(std::move(data));
    return true;
}

// A steady timer set to never expire serves as a signal: notify cancels it, which ends the wait
// with an error that is ignored. event_pending_ keeps a notify that comes before the wait, and
// several notifies wake it only once.
boost::asio::awaitable<void> QuicConnection::wait_event() {
    if (!event_pending_) {
        event_.expires_at(std::chrono::steady_clock::time_point::max());
        boost::system::error_code ec;
        co_await event_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    event_pending_ = false;
}

void QuicConnection::notify() {
    event_pending_ = true;
    event_.cancel();
}

// Every callback that runs our code: an exception cannot unwind through ngtcp2's C frames, so
// it becomes a callback failure, which ends the connection with the exception's text.
template <class Body>
int QuicConnection::guarded(void* user_data, Body&& body) noexcept {
    // The body's return value is passed to ngtcp2 unchanged when no exception is thrown.
    auto* self = static_cast<QuicConnection*>(user_data);
    try {
        return body(*self);
    } catch (const std::exception& error) {
        self->callback_failure_ = error.what();
    } catch (...) {
        self->callback_failure_ = "unknown exception";
    }
    return NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                        std::uint64_t, const std::uint8_t* data,
                                        std::size_t datalen, void* user_data, void*) {
    return guarded(user_data, [&](QuicConnection& self) {
        // The observer must hand flow-control credit back through consumed and
        // consumed_connection; otherwise the peer's windows are not extended.
        self.observer_->on_stream_data(stream_id, {data, datalen},
                                       (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    });
}

int QuicConnection::on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id,
                                                std::uint64_t offset, std::uint64_t datalen,
                                                void* user_data, void*) {
    // Chunks are released only once fully acknowledged. With chunks of 100 and 50 bytes, an ack up
    // to 120 frees the first and keeps the second until 150 is reached; std::max ignores acks for
    // ranges already released.
    return guarded(user_data, [&](QuicConnection& self) {
        auto found = self.send_streams_.find(stream_id);
        if (found == self.send_streams_.end()) return 0;
        SendStream& stream = found->second;
        const std::uint64_t acked = std::max(stream.acked, offset + datalen);
        while (!stream.chunks.empty() && stream.acked + stream.chunks.front().size() <= acked) {
            stream.acked += stream.chunks.front().size();
            self.unacked_bytes_ -= stream.chunks.front().size();
            stream.chunks.pop_front();
        }
        return 0;
    });
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id,
                                    std::uint64_t, void* user_data, void*) {
    // Bytes still queued on a closed stream leave the unacked count, and the erased entry makes
    // flush drop the stream from send_order_.
    return guarded(user_data, [&](QuicConnection& self) {
        auto found = self.send_streams_.find(stream_id);
        if (found != self.send_streams_.end()) {
            for (const std::string& chunk : found->second.chunks) {
                self.unacked_bytes_ -= chunk.size();
            }
            self.send_streams_.erase(found);
        }
        return 0;
    });
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    std::uint64_t, void* user_data, void*) {
    return guarded(user_data, [&](QuicConnection& self) {
        self.observer_->on_stream_reset(stream_id);
        return 0;
    });
}

int QuicConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                     std::size_t datalen, void* user_data) {
    return guarded(user_data, [&](QuicConnection& self) {
        self.observer_->on_datagram({data, datalen});
        return 0;
    });
}

// A completed handshake without an agreed application protocol is treated as a failure, which
// fail_from reports through alpn_failed_.
int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    return guarded(user_data, [&](QuicConnection& self) {
        if (!self.tls_->alpn_selected()) {
            self.alpn_failed_ = true;
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        self.handshake_completed_ = true;
        return 0;
    });
}

int QuicConnection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                              void* user_data, void*) {
    // A stream that hit its flow-control limit goes back into send_order_ once the peer grants
    // more, so the next flush resumes it.
    return guarded(user_data, [&](QuicConnection& self) {
        auto found = self.send_streams_.find(stream_id);
        if (found != self.send_streams_.end() && found->second.blocked) {
            found->second.blocked = false;
            self.send_order_.push_back(stream_id);
        }
        return 0;
    });
}

// Fills the new id and its stateless reset token with random bytes, then tells the observer about
// the id.
int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t cidlen, void* user_data) {
    return guarded(user_data, [&](QuicConnection& self) {
        cid->datalen = cidlen;
        if (!random_bytes(cid->data, cidlen) ||
            !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
            self.callback_failure_ = "the random source failed";
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        self.observer_->on_new_connection_id(*cid);
        return 0;
    });
}

// Tells the observer about each id ngtcp2 retires.
int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return guarded(user_data, [&](QuicConnection& self) {
        self.observer_->on_retire_connection_id(*cid);
        return 0;
    });
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t destlen,
                             const ngtcp2_rand_ctx* rand_ctx) {
    if (random_bytes(dest, destlen)) return;
    // This callback cannot report a failure: the bytes are zero, and the connection ends as
    // soon as ngtcp2 returns.
    std::fill(dest, dest + destlen, std::uint8_t{0});
    // The handle is the connection set in connect or accept; check_random sees the flag after the
    // ngtcp2 call returns.
    if (rand_ctx != nullptr && rand_ctx->native_handle != nullptr) {
        static_cast<QuicConnection*>(rand_ctx->native_handle)->random_failed_ = true;
    }
}

// Called by ngtcp2's GnuTLS crypto helpers with the conn_ref_ stored on the TLS session.
ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

}  // namespace tessary
