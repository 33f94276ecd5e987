// The WebSocket endpoints. Beast reads the HTTP upgrade request and writes the response; the
// frames after it are this file's own: server frames are unmasked and trivial to build, and
// writing many of them with one socket write is what lets the simulator outrun a client at
// full speed (one Beast write per frame costs a system call per message).
#include "ws_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "events.hpp"
#include "ws_framing.hpp"

namespace relay_sim {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = net::ssl::stream<tcp::socket>;

namespace {

// The path the handshake matched. On subscribe it chooses between a Market (L2) and a BandFeed
// (Luld), and it prefixes every event line.
enum class Endpoint { L2, Luld };

std::string_view name_of(Endpoint endpoint) {
    return endpoint == Endpoint::L2 ? "l2" : "luld";
}

// fill stops adding envelopes once out_ reaches this size, so one write stays bounded and pings
// and control replies get their turn. The size is checked before each append, so a batch can
// overshoot by one frame.
constexpr std::size_t kBatchBytes = 64 * 1024;
// How long server_close waits for the client's Close reply before giving up.
constexpr auto kCloseReplyWait = std::chrono::seconds(2);
constexpr std::string_view kPingText = R"({"type":"Ping"})";

// Payloads that no envelope decoder accepts, used in turn: a reserved marker, a map cut short,
// a value that is not a map, nothing at all.
const std::array<std::string_view, 4> kBadFrames = {
    std::string_view("\xc1", 1), std::string_view("\x83\xa3seq", 5),
    std::string_view("\xa5hello", 6), std::string_view()};

// Both overloads reach the raw TCP socket under a plain or a TLS stream, so close_socket can shut
// down either kind of stream.
tcp::socket& lowest(tcp::socket& socket) {
    return socket;
}
tcp::socket& lowest(TlsStream& stream) {
    return stream.next_layer();
}

// Lets Impl keep sessions of both stream types in one list and stop them alike.
class SessionBase {
  public:
    virtual ~SessionBase() = default;
    virtual void stop() = 0;
};

}  // namespace

// Owned jointly by WsServer and every session through shared_ptr, so options, acceptor and session
// list stay alive while any coroutine still uses them.
struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
    Impl(net::io_context& io, WsOptions options)
        : io(io), options(std::move(options)), acceptor(io) {}

    net::awaitable<void> accept_loop();

    net::io_context& io;
    WsOptions options;
    // Engaged only when start() received a certificate and key. accept_loop uses it to choose TLS
    // sessions.
    std::optional<net::ssl::context> tls;
    tcp::acceptor acceptor;
    // Weak pointers keep ended sessions from being held alive. Expired entries are pruned on each
    // accept.
    std::list<std::weak_ptr<SessionBase>> sessions;
    // Gives each connection its index, which run-time code adds to the market seed so concurrent
    // clients get different streams.
    std::uint64_t accepted = 0;
    bool stopped = false;
};

namespace {

// Runs one connection. The handshake comes first. Then read_loop and write_loop run as two
// coroutines that share member state: the reader queues control frames in control_, sets flags and
// calls wake(); the writer drains control_, produces data and sleeps on wake_.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(std::shared_ptr<WsServer::Impl> server, Stream stream, std::uint64_t index)
        : server_(std::move(server)),
          options_(server_->options),
          stream_(std::move(stream)),
          wake_(server_->io),
          index_(index) {}

    // Must be called after make_shared, because run receives shared_from_this().
    void start() { net::co_spawn(server_->io, run(this->shared_from_this()), net::detached); }

    // Closing the socket fails any pending read or write. wake() breaks a timer wait, so both
    // coroutines notice stopping_.
    void stop() override {
        stopping_ = true;
        close_socket();
        wake();
    }

  private:
    net::awaitable<void> run(std::shared_ptr<Session> self) {
        bool open = false;
        try {
            open = co_await handshake();
        } catch (const std::exception&) {
            // A peer that went away during the handshake: nothing to report.
        }
        // stop() may have arrived while the handshake was still in progress.
        if (!open || stopping_) {
            close_socket();
            co_return;
        }
        // The reader runs alongside the writer. When write_loop returns, ended_ is set and the
        // socket closed, which makes the reader's pending read fail and end.
        net::co_spawn(server_->io, read_loop(self), net::detached);
        try {
            co_await write_loop();
        } catch (const boost::system::system_error& e) {
            lost(e.code().message());
        }
        ended_ = true;
        close_socket();
    }

    // ---- handshake ---------------------------------------------------------------------------

    net::awaitable<bool> handshake() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            co_await stream_.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
        }
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Caps the request so a client cannot make the parser buffer without limit.
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        co_await http::async_read(stream_, buffer, parser, net::use_awaitable);
        const auto& request = parser.get();

        const std::string_view target_text(request.target().data(), request.target().size());
        auto target = boost::urls::parse_origin_form(target_text);
        if (!target) {
            emit_event("http reject status=400 target=" + printable(target_text));
            co_await respond(http::status::bad_request, request.version(), "bad target\n");
            co_return false;
        }
        const std::string path = target->path();
        if (path == "/api/ws/l2") {
            endpoint_ = Endpoint::L2;
        } else if (path == "/api/ws/luld") {
            endpoint_ = Endpoint::Luld;
        } else {
            emit_event("http reject status=404 target=" + printable(target_text));
            co_await respond(http::status::not_found, request.version(), "no such endpoint\n");
            co_return false;
        }
        std::optional<std::string> key;
        // The first api_key parameter wins. A parameter with no "=" counts as an empty key, while
        // a missing one stays nullopt and is logged as "-".
        for (auto param : target->params()) {
            if (param.key == "api_key") {
                key = param.has_value ? std::string(param.value) : std::string();
                break;
            }
        }
        const std::string name(name_of(endpoint_));
        emit_event(name + " connect api_key=" + (key ? printable(*key) : std::string("-")));

        const auto header = [&request](http::field field) {
            auto value = request[field];
            return std::string_view(value.data(), value.size());
        };
        // Requires a GET with Upgrade: websocket (case-insensitive), a non-empty key and version
        // 13. Anything else gets a 400.
        const bool upgrade = request.method() == http::verb::get &&
                             boost::beast::iequals(header(http::field::upgrade), "websocket") &&
                             !header(http::field::sec_websocket_key).empty() &&
                             header(http::field::sec_websocket_version) == "13";
        if (!upgrade) {
            emit_event(name + " reject status=400");
            co_await respond(http::status::bad_request, request.version(),
                             "WebSocket upgrade expected\n");
            co_return false;
        }
        // A missing key is nullopt, which never equals a configured key, so it is refused like a
        // wrong one.
        if (options_.api_key && key != options_.api_key) {
            emit_event(name + " reject status=401");
            co_await respond(http::status::unauthorized, request.version(), "invalid api key\n");
            co_return false;
        }
        http::response<http::empty_body> response(http::status::switching_protocols,
                                                  request.version());
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::connection, "Upgrade");
        response.set(http::field::sec_websocket_accept,
                     accept_key(header(http::field::sec_websocket_key)));
        co_await http::async_write(stream_, response, net::use_awaitable);
        // Whatever followed the request already belongs to the frame stream.
        const auto rest = buffer.data();
        // in_ starts out with any bytes that followed the request, and take_frame parses them
        // before anything new is read.
        in_.assign(static_cast<const char*>(rest.data()), rest.size());
        co_return true;
    }

    net::awaitable<void> respond(http::status status, unsigned version, std::string_view body) {
        http::response<http::string_body> response(status, version);
        response.set(http::field::content_type, "text/plain");
        response.body() = std::string(body);
        // Every error response ends the connection, because handshake then returns false and run
        // closes the socket.
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream_, response, net::use_awaitable);
    }

    // ---- reading -----------------------------------------------------------------------------

    // `self` keeps the session alive while the loop runs.
    net::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<Session> self) {
        std::array<char, 16 * 1024> chunk;
        try {
            for (;;) {
                // Frames already buffered are taken before the next read, so several frames from
                // one read are all handled.
                auto frame = take_frame(in_, in_pos_);
                if (!frame) {
                    // The consumed prefix is erased only when no whole frame remains, just before
                    // reading, so in_ does not grow with handled frames.
                    if (in_pos_ > 0) {
                        in_.erase(0, in_pos_);
                        in_pos_ = 0;
                    }
                    const std::size_t n =
                        co_await stream_.async_read_some(net::buffer(chunk), net::use_awaitable);
                    in_.append(chunk.data(), n);
                    continue;
                }
                if (!on_frame(std::move(*frame))) {
                    co_return;
                }
            }
        } catch (const ProtocolError& e) {
            // Reported with a 1002 Close through protocol_failure, not as a plain disconnect.
            protocol_failure(e.what());
        } catch (const boost::system::system_error& e) {
            lost(e.code().message());
        }
    }

    // False once the reading is over (a Close frame).
    bool on_frame(Frame frame) {
        // Opcodes 8 to 15 are control frames. They may not be fragmented or exceed 125 bytes.
        if (frame.opcode & 0x8) {
            if (!frame.fin || frame.payload.size() > 125) {
                throw ProtocolError("bad control frame");
            }
            switch (frame.opcode) {
                case kClose:
                    on_close(frame.payload);
                    return false;
                case kPing:
                    // The Pong echoes the Ping's payload. It goes through control_ so the writer
                    // sends it ahead of data, and wake() makes the writer run now.
                    append_frame(control_, kPong, frame.payload);
                    wake();
                    return true;
                case kPong:
                    return true;
                default:
                    throw ProtocolError("unknown control opcode");
            }
        }
        // in_message_ is true between the first and the final fragment. Text or Binary may only
        // start a message, and Continuation may only extend one.
        if (frame.opcode == kContinuation) {
            if (!in_message_) {
                throw ProtocolError("continuation without a message");
            }
        } else if (frame.opcode == kText || frame.opcode == kBinary) {
            if (in_message_) {
                throw ProtocolError("new message inside a fragmented one");
            }
            in_message_ = true;
            message_opcode_ = frame.opcode;
            message_.clear();
        } else {
            throw ProtocolError("unknown data opcode");
        }
        // The limit covers the whole message. Two 600 KiB fragments each pass take_frame, but
        // together they exceed 1 MiB and fail here.
        if (message_.size() + frame.payload.size() > kMaxMessage) {
            throw ProtocolError("message too large");
        }
        message_ += frame.payload;
        if (frame.fin) {
            in_message_ = false;
            // Only text messages are acted on. A binary message is gathered and then dropped.
            if (message_opcode_ == kText) {
                on_text(message_);
            }
        }
        return true;
    }

    void on_close(const std::string& payload) {
        // If the server sent Close first, this frame is the reply that server_close is waiting
        // for.
        if (server_close_sent_) {
            peer_replied_ = true;
        } else {
            emit_event(std::string(name_of(endpoint_)) + " close");
            // The reply echoes the status code, if the client sent one.
            append_frame(control_, kClose, std::string_view(payload).substr(0, 2));
            // Makes the writer flush control_, including this reply, and then stop.
            client_closing_ = true;
        }
        wake();
    }

    void on_text(const std::string& text) {
        const std::string name(name_of(endpoint_));
        emit_event(name + " text " + printable(text));
        // The parse does not throw. Invalid JSON gives a discarded value, which is not an object
        // and is ignored.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object()) {
            return;
        }
        const auto action = json.find("action");
        const auto symbol = json.find("symbol");
        if (action == json.end() || !action->is_string() || *action != "subscribe" ||
            symbol == json.end() || !symbol->is_string()) {
            return;
        }
        const auto& sym = symbol->get_ref<const std::string&>();
        emit_event(name + " subscribe symbol=" + printable(sym));
        // The seed is offset by the connection index: seed 7 and index 3 give 10. A later
        // subscribe replaces the current market and sends its opening again.
        if (endpoint_ == Endpoint::L2) {
            MarketOptions market = options_.market;
            market.seed += index_;
            market_.emplace(sym, market);
            opening_pending_ = true;
        } else {
            // next_band_ is set to now, so the first band goes out on the writer's next turn.
            bands_.emplace(sym, options_.market.seed + index_);
            next_band_ = Clock::now();
        }
        wake();
    }

    // ---- writing -----------------------------------------------------------------------------

    net::awaitable<void> write_loop() {
        const auto ping_interval = std::chrono::milliseconds(options_.ping_interval_ms);
        next_ping_ = Clock::now() + ping_interval;
        for (;;) {
            if (stopping_ || ended_) {
                co_return;
            }
            out_.clear();
            // out_ is cleared and then swapped with control_, so queued control frames go first
            // and control_ is left empty for the reader.
            out_.swap(control_);
            // Once the client has closed, only the queued control frames, which end with the Close
            // reply, are written.
            if (client_closing_) {
                co_await net::async_write(stream_, net::buffer(out_), net::use_awaitable);
                co_return;
            }
            const auto now = Clock::now();
            if (now >= next_ping_) {
                append_frame(out_, kText, kPingText);
                next_ping_ = now + ping_interval;
            }
            fill(now);
            if (!out_.empty()) {
                co_await net::async_write(stream_, net::buffer(out_), net::use_awaitable);
            }
            // add_data set close_due_ after close_after messages. The batch is written first, then
            // the Close follows.
            if (close_due_) {
                co_await server_close();
                co_return;
            }
            // With rate 0 every pass fills a full batch, so the loop waits only on async_write.
            if (market_ && options_.rate == 0) {
                continue;  // full speed: the socket's pace is the only limit
            }
            // A wake() during a write cancels a timer nobody waits on, which has no effect. The
            // flag makes the loop run again instead of sleeping through that wake.
            if (wake_pending_) {
                wake_pending_ = false;
                continue;
            }
            // Sleeps until the next ping, envelope or band is due. wake() cancels the timer early,
            // and that error is ignored on purpose.
            wake_.expires_at(next_deadline());
            boost::system::error_code ignored;
            co_await wake_.async_wait(net::redirect_error(net::use_awaitable, ignored));
            wake_pending_ = false;
        }
    }

    void fill(Clock::time_point now) {
        if (market_) {
            // The opening envelopes go out once per subscribe. The pacing clock restarts after
            // them, so the rate counts from the live stream.
            if (opening_pending_) {
                opening_pending_ = false;
                for (const auto& envelope : market_->opening()) {
                    add_data(kBinary, envelope);
                }
                stream_start_ = now;
                streamed_ = 0;
            }
            // due is how many envelopes should have gone out since stream_start_. At rate 1000,
            // after 2.5 ms it is 2, so streaming continues while streamed_ < 2.
            std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
            if (options_.rate != 0) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - stream_start_);
                due = static_cast<std::uint64_t>(static_cast<long double>(elapsed.count()) *
                                                 options_.rate / 1e9L);
            }
            while (!close_due_ && streamed_ < due && out_.size() < kBatchBytes) {
                add_data(kBinary, market_->next());
                ++streamed_;
            }
        }
        if (bands_ && !close_due_ && now >= next_band_) {
            add_data(kText, bands_->next());
            // The next band is scheduled from now, so a late pass delays the bands rather than
            // sending a burst.
            next_band_ = now + std::chrono::milliseconds(options_.luld_interval_ms);
        }
    }

    void add_data(std::uint8_t opcode, std::string_view payload) {
        append_frame(out_, opcode, payload);
        ++data_sent_;
        // Each data message counts, including the opening envelopes, but bad frames do not. With
        // bad_frame_every 3, a bad frame follows the 3rd, 6th and 9th message when that message is
        // binary.
        if (opcode == kBinary && options_.bad_frame_every != 0 &&
            data_sent_ % options_.bad_frame_every == 0) {
            append_frame(out_, kBinary, kBadFrames[bad_sent_++ % kBadFrames.size()]);
        }
        // Band texts count toward close_after as well as envelopes.
        if (options_.close_after != 0 && data_sent_ >= options_.close_after) {
            close_due_ = true;
        }
    }

    Clock::time_point next_deadline() const {
        auto deadline = next_ping_;
        if (market_ && options_.rate != 0) {
            // Envelope n + 1 is due (n + 1) / rate seconds after the start. At rate 200 with
            // streamed_ 9, that is 50 ms after stream_start_.
            const auto next_due =
                stream_start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                    (streamed_ + 1) * 1e9L / options_.rate));
            deadline = std::min(deadline, std::chrono::time_point_cast<Clock::duration>(next_due));
        }
        if (bands_) {
            deadline = std::min(deadline, next_band_);
        }
        return deadline;
    }

    // Sends a Close frame (1000) and gives the client a moment to answer it.
    net::awaitable<void> server_close() {
        std::string frame;
        append_frame(frame, kClose, std::string_view("\x03\xe8", 2));
        // Set before the write, so a Close read during the write counts as the reply rather than
        // as a client-initiated close.
        server_close_sent_ = true;
        emit_event(std::string(name_of(endpoint_)) + " server close");
        co_await net::async_write(stream_, net::buffer(frame), net::use_awaitable);
        // The expiry is set once, so re-waiting after a cancel keeps the 2-second bound. A cancel
        // from wake() re-checks the flags; a wait that ends without error means the time ran out.
        wake_.expires_after(kCloseReplyWait);
        while (!peer_replied_ && !ended_ && !stopping_) {
            boost::system::error_code ec;
            co_await wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
            if (!ec) {
                break;  // no answer in time
            }
        }
    }

    // ---- ending ------------------------------------------------------------------------------

    void wake() {
        wake_pending_ = true;
        wake_.cancel();
    }

    // The connection ended without a closing handshake.
    void lost(const std::string& reason) {
        // Logs a disconnect only when no stop, earlier end or closing handshake accounts for it.
        // Every call still ends the session.
        if (!stopping_ && !ended_ && !client_closing_ && !server_close_sent_) {
            emit_event(std::string(name_of(endpoint_)) + " disconnect reason=" + printable(reason));
        }
        ended_ = true;
        wake();
    }

    void protocol_failure(const std::string& reason) {
        append_frame(control_, kClose, std::string_view("\x03\xea", 2));  // 1002
        lost("protocol error: " + reason);
        // lost() marked the session ended. Clearing ended_ lets the writer make one more pass: it
        // sees client_closing_, sends the 1002 Close from control_ and returns.
        ended_ = false;
        client_closing_ = true;  // the writer sends the Close frame, then ends
    }

    // Works on the raw TCP socket, so a TLS stream gets no shutdown alert. Errors are ignored
    // because several paths call this on an already closed socket.
    void close_socket() {
        boost::system::error_code ignored;
        lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream_).close(ignored);
        wake_.cancel();
    }

    std::shared_ptr<WsServer::Impl> server_;
    // Refers into server_->options and stays valid because server_ holds the Impl.
    const WsOptions& options_;
    Stream stream_;
    net::steady_timer wake_;
    std::uint64_t index_;
    Endpoint endpoint_ = Endpoint::L2;

    // Unparsed client bytes, and how far take_frame has consumed them.
    std::string in_;
    std::size_t in_pos_ = 0;
    bool in_message_ = false;
    std::uint8_t message_opcode_ = 0;
    std::string message_;

    // Filled by the reader and swapped into out_ by the writer on its next pass.
    std::string control_;
    std::string out_;
    std::optional<Market> market_;
    std::optional<BandFeed> bands_;
    bool opening_pending_ = false;
    Clock::time_point stream_start_{};
    Clock::time_point next_ping_{};
    Clock::time_point next_band_{};
    // Envelopes sent since stream_start_, compared against due for pacing.
    std::uint64_t streamed_ = 0;
    std::uint64_t data_sent_ = 0;
    std::uint64_t bad_sent_ = 0;

    bool wake_pending_ = false;
    bool close_due_ = false;
    bool server_close_sent_ = false;
    bool peer_replied_ = false;
    bool client_closing_ = false;
    bool stopping_ = false;
    bool ended_ = false;
};

}  // namespace

net::awaitable<void> WsServer::Impl::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
        // stop() closes the acceptor, which fails the pending accept. Checking stopped first keeps
        // that failure from being retried after a pause.
        if (stopped) {
            co_return;
        }
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            net::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        // Sends small frames without Nagle delay. A failure here is ignored through ec.
        socket.set_option(tcp::no_delay(true), ec);
        sessions.remove_if([](const auto& weak) { return weak.expired(); });
        const std::uint64_t index = accepted++;
        if (tls) {
            auto session = std::make_shared<Session<TlsStream>>(
                self, TlsStream(std::move(socket), *tls), index);
            sessions.push_back(session);
            session->start();
        } else {
            auto session = std::make_shared<Session<tcp::socket>>(self, std::move(socket), index);
            sessions.push_back(session);
            session->start();
        }
    }
}

WsServer::WsServer(net::io_context& io, WsOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

WsServer::~WsServer() {
    stop();
}

void WsServer::start() {
    auto& o = impl_->options;
    // Exactly one of the two being set is an error. Both empty means plain ws.
    if (o.tls_cert.empty() != o.tls_key.empty()) {
        throw std::runtime_error("--tls-cert and --tls-key go together");
    }
    if (!o.tls_cert.empty()) {
        auto& tls = impl_->tls.emplace(net::ssl::context::tls_server);
        tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3);
        tls.use_certificate_chain_file(o.tls_cert);
        tls.use_private_key_file(o.tls_key, net::ssl::context::pem);
    }
    const tcp::endpoint endpoint(net::ip::make_address(o.bind), o.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    const auto local = acceptor.local_endpoint();
    // IPv6 addresses are bracketed so the port can follow, for example [::1]:30083.
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    emit_event(fmt::format("listening ws {}:{}", host, local.port()));
    net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
}

void WsServer::stop() {
    // Repeated calls are no-ops, including the call from the destructor after an explicit stop().
    if (impl_->stopped) {
        return;
    }
    impl_->stopped = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    // Live sessions are stopped and the list is cleared. Sessions that have ended already just
    // fail to lock.
    for (auto& weak : impl_->sessions) {
        if (auto session = weak.lock()) {
            session->stop();
        }
    }
    impl_->sessions.clear();
}

}  // namespace relay_sim
