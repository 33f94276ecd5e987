/*
 * Serves the simulated relay over QUIC. An Endpoint listens, and each accepted session runs a
 * coroutine that reads an auth line and a subscribe line on the control stream, answers, and then
 * streams one Market's envelopes. Envelopes go as datagrams or as unidirectional streams that each
 * carry one length-prefixed frame, and every send first waits for room so queues stay bounded.
 * Optional fault switches alter the auth reply or send oversized, doubled or split frames before
 * the opening envelopes. The endpoint runs on a strand, each connection coroutine holds a
 * shared_ptr to it, and the server's accept callback holds only a weak one.
 */
#include "quic_endpoint.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "events.hpp"
#include "quic/quic_client_transport.hpp"
#include "quic/quic_server.hpp"
#include "quic/quic_tls.hpp"

namespace relay_sim {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tessary::QuicServer;
using tessary::QuicServerSession;

// Sending stops while this much is queued and unacknowledged, so memory stays bounded.
constexpr std::size_t kMaxQueuedDatagrams = 256;
constexpr std::size_t kMaxUnackedStreamBytes = 2 * 1024 * 1024;

// Prefixes the payload with its length as four big-endian bytes; a 300-byte payload gets 00 00 01
// 2C.
std::string framed(std::string_view payload) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out.append(payload);
    return out;
}

// A frame header announcing `length` bytes followed by at most `body` bytes of them.
std::string header_only(std::uint64_t length, std::string_view body) {
    // Starts from framed("") to get the four header bytes, then overwrites them with length, which
    // may exceed body; with length 5000000 and body "ignored" the reader is promised far more than
    // follows.
    std::string out = framed("");
    const auto n = static_cast<std::uint32_t>(length);
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out.append(body);
    return out;
}

void put_str(std::string& out, std::string_view text) {
    // Texts under 32 bytes take a one-byte fixstr header; from 32 up the str 32 form with a
    // four-byte big-endian length is used, never str 8 or 16.
    if (text.size() < 32) {
        out.push_back(static_cast<char>(0xa0 | text.size()));
    } else {
        const auto n = static_cast<std::uint32_t>(text.size());
        out.push_back(static_cast<char>(0xdb));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    out.append(text);
}

// A depth-status envelope with seq 0 (so it never counts as a gap) and the given text.
std::string status_envelope(std::string_view symbol, std::string_view message) {
    std::string out;
    // A fixmap of four entries: seq, type, symbol and message.
    out.push_back(static_cast<char>(0x84));
    put_str(out, "seq");
    // seq as positive fixint 0.
    out.push_back(0x00);
    put_str(out, "type");
    put_str(out, "depth_status");
    put_str(out, "symbol");
    put_str(out, symbol);
    put_str(out, "message");
    put_str(out, message);
    return out;
}

// A depth-status envelope of exactly `size` bytes (its text padded), or `size` zero bytes
// when that is too small to hold one.
std::string status_envelope_of_size(std::string_view symbol, std::size_t size) {
    // The overhead is measured with a 32-character text because from 32 on put_str's header has a
    // fixed size, so any size of at least fixed + 32 yields exactly size bytes. Anything smaller
    // yields zeros rather than an envelope.
    const std::size_t fixed = status_envelope(symbol, std::string(32, 'x')).size() - 32;
    if (size < fixed + 32) return std::string(size, '\0');
    return status_envelope(symbol, std::string(size - fixed, 'x'));
}

std::string auth_reply(bool accepted, const QuicEndpointOptions& options) {
    // A reply set in the options wins over both the accepted and the refused JSON.
    std::string reply = options.auth_reply ? *options.auth_reply
                        : accepted         ? R"({"status":"ok"})"
                                           : R"({"status":"error","message":"invalid api key"})";
    // resize pads with spaces or truncates, so the length counts only the text; the line feed is
    // added afterwards.
    if (options.reply_length) reply.resize(*options.reply_length, ' ');
    if (!options.reply_no_newline) reply.push_back('\n');
    return reply;
}

class Endpoint : public QuicEndpoint, public std::enable_shared_from_this<Endpoint> {
  public:
    Endpoint(boost::asio::any_io_executor executor, QuicEndpointOptions options,
             QuicSharedOptions shared)
        : executor_(std::move(executor)),
          options_(std::move(options)),
          shared_(std::move(shared)) {}

    // Must run on an Endpoint already owned by a shared_ptr, as start_quic_endpoint arranges,
    // because shared_from_this is called below.
    tessary::Result<void> start() {
        auto credentials =
            options_.cert_file.empty()
                ? tessary::TlsCredentials::server_self_signed()
                : tessary::TlsCredentials::server_from_files(options_.cert_file, options_.key_file);
        if (!credentials) return tl::unexpected(credentials.error());
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(shared_.bind, ec);
        if (ec)
            return tessary::make_error(
                fmt::format("bad --bind {}: {}", shared_.bind, ec.message()));
        // The accept callback holds only a weak pointer, so the server does not keep the endpoint
        // alive; sessions arriving after the endpoint is gone are not served.
        std::weak_ptr<Endpoint> weak = shared_from_this();
        auto server =
            QuicServer::start(executor_, {address, *options_.port}, *credentials, {},
                              [weak](std::shared_ptr<QuicServerSession> session) {
                                  if (auto self = weak.lock()) {
                                      // The coroutine keeps the endpoint alive while it serves the
                                      // connection.
                                      boost::asio::co_spawn(
                                          self->executor_,
                                          [self, session]() -> boost::asio::awaitable<void> {
                                              co_await self->serve(session);
                                          },
                                          boost::asio::detached);
                                  }
                              });
        if (!server) return tl::unexpected(server.error());
        server_ = *server;
        const auto local = server_->local_endpoint();
        // IPv6 addresses are bracketed so the printed HOST:PORT stays unambiguous.
        const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                         : local.address().to_string();
        emit_event(fmt::format("listening quic {}:{}", host, local.port()));
        return {};
    }

    // Destruction stops the server too; stop() tolerates a server that never started.
    ~Endpoint() override { stop(); }

    void stop() override {
        if (server_) server_->stop();
    }

  private:
    // Waits for a line on the control stream; nothing when the connection or stream ended.
    boost::asio::awaitable<std::optional<std::string>> next_line(QuicServerSession& session) {
        for (;;) {
            // A buffered line is returned before the end checks, so a line that arrived just
            // before the connection ended is still read.
            if (auto line = session.take_line()) co_return line;
            if (session.connection().ended() || session.control_finished()) co_return std::nullopt;
            co_await session.connection().wait_event();
        }
    }

    // Keeps the coroutine, and with it the endpoint and session, alive until the connection ends.
    boost::asio::awaitable<void> wait_end(QuicServerSession& session) {
        while (!session.connection().ended()) co_await session.connection().wait_event();
    }

    // Waits until the connection can take more; false when it ended.
    boost::asio::awaitable<bool> wait_room(QuicServerSession& session, bool stream) {
        auto& connection = session.connection();
        for (;;) {
            if (connection.ended()) co_return false;
            // A stream send needs a free unidirectional stream credit and less than
            // kMaxUnackedStreamBytes outstanding; a datagram needs fewer than kMaxQueuedDatagrams
            // queued.
            const bool room = stream
                                  ? connection.uni_streams_left() > 0 &&
                                        connection.unacked_stream_bytes() < kMaxUnackedStreamBytes
                                  : connection.queued_datagrams() < kMaxQueuedDatagrams;
            if (room) co_return true;
            co_await connection.wait_event();
        }
    }

    // Returns false only when the connection ended while waiting. An envelope that queue_datagram
    // rejects falls back to a framed stream, so envelopes may travel on streams even in datagram
    // mode.
    boost::asio::awaitable<bool> send(QuicServerSession& session, std::string envelope,
                                      bool as_datagram) {
        if (as_datagram) {
            const bool room = co_await wait_room(session, false);
            if (!room) co_return false;
            if (session.connection().queue_datagram(envelope)) co_return true;
            // Too large for a datagram: it goes on a stream instead.
        }
        const bool room = co_await wait_room(session, true);
        if (!room) co_return false;
        session.send_on_new_stream(framed(envelope));
        co_return true;
    }

    boost::asio::awaitable<bool> send_faults(QuicServerSession& session,
                                             const std::string& symbol) {
        // Fault streams go out in a fixed order: the announced-length frame, then a stream with
        // two frames, then one with a single frame, and finally the split frame after a flush.
        std::vector<std::string> streams;
        if (options_.frame_length) {
            const std::uint64_t length = *options_.frame_length;
            // Past kQuicMaxStreamPayload only the header and a short body are sent, so the
            // announced length never arrives; otherwise the frame holds a status envelope padded
            // to exactly length bytes.
            streams.push_back(
                length > tessary::kQuicMaxStreamPayload
                    ? header_only(length, "ignored")
                    : framed(status_envelope_of_size(symbol, static_cast<std::size_t>(length))));
        }
        if (options_.two_frames) {
            streams.push_back(framed(status_envelope(symbol, "frame-one")) +
                              framed(status_envelope(symbol, "frame-two")));
            streams.push_back(framed(status_envelope(symbol, "frame-three")));
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const bool room = co_await wait_room(session, true);
            if (!room) co_return false;
            session.send_on_new_stream(std::move(streams[i]));
        }
        // Flushes so the fault streams leave before the split frame begins.
        session.connection().flush();
        if (options_.split_frame) {
            const bool room = co_await wait_room(session, true);
            if (!room) co_return false;
            send_split_frame(session.connection(), symbol, *options_.split_frame);
        }
        co_return true;
    }

    // The frame's first bytes go out, then three datagrams ("after-1" to "after-3"), then the
    // rest of the frame: the datagrams arrive while the frame is incomplete.
    static void send_split_frame(tessary::QuicConnection& connection, const std::string& symbol,
                                 std::size_t length) {
        const std::string frame = framed(status_envelope_of_size(symbol, length));
        // At most 1000 bytes go first; a frame of 1000 bytes or fewer goes whole, and the final
        // write is then empty and only ends the stream.
        const std::size_t first = std::min<std::size_t>(frame.size(), 1000);
        const auto id = connection.open_uni_stream();
        // Without a free stream the split frame is not sent at all.
        if (!id) return;
        connection.write_stream(*id, frame.substr(0, first), false);
        connection.flush();
        for (int i = 1; i <= 3; ++i) {
            // The datagrams are queued only after the first part was flushed, and the final part
            // follows their flush, which fixes the order on the wire.
            connection.queue_datagram(status_envelope(symbol, fmt::format("after-{}", i)));
        }
        connection.flush();
        connection.write_stream(*id, frame.substr(first), true);
        connection.flush();
    }

    boost::asio::awaitable<void> stream_market(QuicServerSession& session, std::string symbol) {
        auto& connection = session.connection();
        Market market(symbol, shared_.market);
        // Faults precede the opening, so a client meets them before contract_info.
        const bool faults_sent = co_await send_faults(session, symbol);
        if (!faults_sent) co_return;
        // Named locals throughout: GCC 12 mishandles temporaries in co_await expressions.
        std::vector<std::string> opening = market.opening();
        for (std::size_t i = 0; i < opening.size(); ++i) {
            // Opening envelopes always go on streams, never as datagrams.
            const bool sent = co_await send(session, std::move(opening[i]), false);
            if (!sent) co_return;
        }
        connection.flush();
        // Pacing counts from this moment rather than per envelope, so a late envelope is followed
        // by a catch-up burst instead of a lasting drift.
        const auto started = std::chrono::steady_clock::now();
        boost::asio::steady_timer pace(executor_);
        std::uint64_t sent = 0;
        for (;;) {
            if (shared_.rate > 0) {
                // Envelope n is due n / rate seconds after the start; at rate 200 the one sent as
                // number 10 is due 50 ms in.
                const auto due_at =
                    started + std::chrono::nanoseconds(sent * 1'000'000'000ULL / shared_.rate);
                if (std::chrono::steady_clock::now() < due_at) {
                    // Flushing before the wait lets queued envelopes leave meanwhile.
                    connection.flush();
                    pace.expires_at(due_at);
                    // Waking on either the timer or a connection event lets the loop notice a
                    // closed connection without waiting out the timer; the loop then rechecks the
                    // due time.
                    co_await (pace.async_wait(boost::asio::use_awaitable) ||
                              connection.wait_event());
                    if (connection.ended()) co_return;
                    continue;
                }
            }
            const bool as_datagram =
                options_.send == "datagrams" || (options_.send == "both" && sent % 2 == 0);
            std::string envelope = market.next();
            const bool delivered = co_await send(session, std::move(envelope), as_datagram);
            if (!delivered) co_return;
            ++sent;
            // Between paced waits, data is flushed only every 32 envelopes, batching sends.
            if (sent % 32 == 0) connection.flush();
        }
    }

    // Waits for the connection to end even after converse returns, a refused auth included, then
    // logs the peer's close and removes the session from the server.
    boost::asio::awaitable<void> serve(std::shared_ptr<QuicServerSession> session) {
        co_await converse(*session);
        co_await wait_end(*session);
        if (const auto& close = session->connection().peer_close()) {
            emit_event(
                fmt::format("quic close code={} reason={}", close->code, printable(close->reason)));
        }
        if (server_) server_->remove(session);
    }

    boost::asio::awaitable<void> converse(QuicServerSession& session) {
        // Only a JSON value holding a string api_key yields a key; bad JSON or a missing or
        // non-string field leaves key unset rather than failing.
        auto auth = co_await next_line(session);
        if (!auth) co_return;
        std::optional<std::string> key;
        try {
            const auto parsed = nlohmann::json::parse(*auth);
            if (parsed.contains("api_key") && parsed["api_key"].is_string()) {
                key = parsed["api_key"].get<std::string>();
            }
        } catch (const std::exception&) {
        }
        emit_event(
            fmt::format("quic auth api_key={}", key && !key->empty() ? printable(*key) : "-"));
        if (options_.close_control) {
            // An empty write that finishes the control stream, so the client gets no reply at all.
            session.write_control("", true);
            co_return;
        }
        // With no api_key configured any key, or none, is accepted; otherwise a missing key
        // compares unequal to the configured one and is refused.
        const bool accepted = !options_.refuse_auth && (!shared_.api_key || key == shared_.api_key);
        session.write_control(auth_reply(accepted, options_), false);
        // A refused client gets its reply and nothing more; serve then waits for the connection to
        // close.
        if (!accepted) co_return;
        auto subscribe = co_await next_line(session);
        if (!subscribe) co_return;
        // A missing or malformed symbol leaves it empty, and the market is still streamed under
        // that empty symbol.
        std::string symbol;
        try {
            const auto parsed = nlohmann::json::parse(*subscribe);
            if (parsed.contains("symbol") && parsed["symbol"].is_string()) {
                symbol = parsed["symbol"].get<std::string>();
            }
        } catch (const std::exception&) {
        }
        emit_event(fmt::format("quic subscribe symbol={}", printable(symbol)));
        co_await stream_market(session, symbol);
    }

    boost::asio::any_io_executor executor_;
    QuicEndpointOptions options_;
    QuicSharedOptions shared_;
    std::shared_ptr<QuicServer> server_;
};

}  // namespace

void add_quic_options(CLI::App& app, QuicEndpointOptions& options) {
    // Optional fields stay unset unless their flag is given, and start_quic_endpoint refuses to
    // start without a port.
    app.add_option("--quic-port", options.port, "QUIC port (0 = ephemeral); no QUIC without it");
    app.add_option("--quic-cert", options.cert_file, "QUIC certificate chain (PEM)");
    app.add_option("--quic-key", options.key_file, "QUIC private key (PEM)");
    app.add_option("--quic-send", options.send, "datagrams, streams or both")
        ->check(CLI::IsMember({"datagrams", "streams", "both"}));
    app.add_option("--quic-frame-length", options.frame_length,
                   "first stream announces this many bytes");
    app.add_flag("--quic-two-frames", options.two_frames, "first stream carries two frames");
    app.add_option("--quic-split-frame", options.split_frame,
                   "a frame of N bytes in two parts, three datagrams between them");
    app.add_flag("--quic-refuse-auth", options.refuse_auth, "answer every auth with an error");
    app.add_option("--quic-auth-reply", options.auth_reply, "answer every auth with this line");
    app.add_option("--quic-reply-length", options.reply_length, "pad the auth reply to N bytes");
    app.add_flag("--quic-reply-no-newline", options.reply_no_newline,
                 "end the auth reply without its line feed");
    app.add_flag("--quic-close-control", options.close_control,
                 "end the control stream instead of replying");
}

tessary::Result<std::shared_ptr<QuicEndpoint>> start_quic_endpoint(
    boost::asio::any_io_executor executor, const QuicEndpointOptions& options,
    const QuicSharedOptions& shared) {
    if (!options.port) return tessary::make_error("no --quic-port");
    // Only one of the two is refused; both, or neither for a self-signed certificate, are
    // accepted.
    if (options.cert_file.empty() != options.key_file.empty()) {
        return tessary::make_error("--quic-cert and --quic-key go together");
    }
    // A strand of executor, so the handlers and coroutines that run on executor_ never run at the
    // same time.
    auto endpoint = std::make_shared<Endpoint>(boost::asio::make_strand(executor), options, shared);
    // start is called only after make_shared, since it relies on shared_from_this.
    if (auto started = endpoint->start(); !started) return tl::unexpected(started.error());
    return std::shared_ptr<QuicEndpoint>(endpoint);
}

}  // namespace relay_sim
