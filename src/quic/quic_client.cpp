#include "quic/quic_client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/task_strand.hpp"
#include "feed/ws_session.hpp"
#include "net/url.hpp"
#include "quic/quic_client_transport.hpp"
#include "quic/quic_tls.hpp"
#include "text/utf8.hpp"
#include "wire/messages.hpp"

namespace tessary {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kMaxReplyBytes = 4096;
constexpr std::uint64_t kCloseCode = 0;
constexpr std::string_view kCloseReason = "shutdown";

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string auth_line(const std::optional<std::string>& api_key) {
    return R"({"action":"auth","api_key":)" + json_string(api_key.value_or("")) + "}\n";
}

std::string subscribe_line(const std::string& symbol) {
    return subscribe_text(symbol) + "\n";
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

// Checks UTF-8 and describes the first fault as the conversion does.
std::optional<std::string> utf8_fault(std::string_view text) {
    const auto fault = first_utf8_fault(text);
    if (!fault) return std::nullopt;
    if (fault->incomplete()) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->invalid_bytes,
                       fault->index);
}

// Ends the connection however the session ends. Without the explicit close of a shutdown the
// relay still learns at once that the client is gone (code 0, no reason) instead of waiting
// for its idle timeout.
struct TransportGuard {
    std::shared_ptr<QuicClientTransport> transport;
    ~TransportGuard() { transport->close(0, ""); }
};

// Decodes one envelope and checks its seq; nothing (after the DEBUG line) when it is not one.
// A plain function rather than a coroutine: it runs for every message.
std::optional<L2Message> accept_envelope(QuicClientTask& task,
                                         std::span<const std::uint8_t> payload,
                                         std::string_view what) {
    auto envelope = decode_envelope(payload);
    if (!envelope) {
        log_target(kTargetQuicClient)
            ->debug("Failed to decode QUIC {}: {}", what, envelope.error().message);
        return std::nullopt;
    }
    check_seq_gap_quic(envelope->seq, task.last_seq);
    return std::move(envelope->message);
}

}  // namespace

// The coroutines of this namespace take the task by reference: run_quic_client, whose frame
// owns it, awaits quic_session at once, and quic_session awaits each of the others at once, with
// the transport it holds.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
namespace {

// The server's address; nothing when the signal changed first (a clean end). The look-up gives
// up at once when cancelled, so racing it loses nothing, as with a timer.
boost::asio::awaitable<std::optional<Result<QuicServerAddress>>> look_up(QuicClientTask& task,
                                                                         QuicUrl url) {
    if (url.literal) {
        co_return Result<QuicServerAddress>(QuicServerAddress{*url.literal, std::move(url.host)});
    }
    if (task.shutdown.should_stop()) co_return std::nullopt;
    auto lookup = resolve_quic_url(std::move(url), task.options.resolver);
    auto woke = co_await (task.shutdown.changed() || std::move(lookup));
    if (woke.index() == 0) co_return std::nullopt;
    co_return std::get<1>(std::move(woke));
}

// Waits for the handshake; nothing when the signal changed first (a clean end).
boost::asio::awaitable<std::optional<Result<void>>> handshake(QuicClientTask& task,
                                                              QuicClientTransport& transport) {
    while (!transport.handshake_completed()) {
        if (task.shutdown.should_stop()) co_return std::nullopt;
        if (transport.ended()) co_return make_error(transport.failure(), transport.failure_kind());
        auto woke = co_await (task.shutdown.changed() || transport.wait_event());
        // Any change of the signal abandons the attempt; the loop then reads its value.
        if (woke.index() == 0) co_return std::nullopt;
    }
    co_return Result<void>{};
}

// The auth line, its one-line reply and the subscribe line; nothing when the signal asked to
// stop while the reply was awaited (a clean end).
boost::asio::awaitable<std::optional<Result<void>>> authenticate(QuicClientTask& task,
                                                                 QuicClientTransport& transport) {
    if (auto opened = transport.open_control(); !opened) co_return tl::unexpected(opened.error());
    if (auto written = transport.write_control(auth_line(task.api_key)); !written) {
        co_return tl::unexpected(written.error());
    }
    std::string reply;
    for (;;) {
        if (auto byte = transport.read_control_byte()) {
            if (*byte == '\n') break;
            reply.push_back(static_cast<char>(*byte));
            if (reply.size() > kMaxReplyBytes)
                co_return make_error("Response too large", ErrorKind::Protocol);
            continue;
        }
        if (transport.control_finished()) {
            co_return make_error("read_line failed: the stream ended before a line feed",
                                 ErrorKind::Closed);
        }
        if (transport.control_reset()) {
            co_return make_error("read_line failed: the stream was reset by the relay",
                                 ErrorKind::Closed);
        }
        if (transport.ended()) {
            co_return make_error(fmt::format("read_line failed: {}", transport.failure()),
                                 transport.failure_kind());
        }
        // A relay that never answers must not hold the run's end up to the idle timeout.
        if (task.shutdown.should_stop()) co_return std::nullopt;
        co_await (task.shutdown.changed() || transport.wait_event());
    }
    if (auto fault = utf8_fault(reply)) co_return make_error(*fault, ErrorKind::Protocol);
    if (reply.find("\"ok\"") == std::string::npos) {
        co_return make_error(fmt::format("QUIC auth failed: {}", reply), ErrorKind::Refused);
    }
    Result<void> subscribed = transport.write_control(subscribe_line(task.symbol));
    co_return subscribed;
}

boost::asio::awaitable<Result<void>> receive(QuicClientTask& task, QuicClientTransport& transport) {
    auto log = log_target(kTargetQuicClient);
    for (;;) {
        // A closed signal counts as a stop too: it can never change again.
        if (task.shutdown.should_stop()) {
            log->info("L2 QUIC: shutdown signal for {}", task.symbol);
            transport.close(kCloseCode, kCloseReason);
            co_return Result<void>{};
        }
        // In the relay's order: a stream's frame before anything that came after the stream
        // was opened, so a newer datagram is never applied before an older snapshot.
        std::optional<L2Message> message;
        if (auto incoming = transport.next_incoming()) {
            if (auto* datagram = std::get_if<std::vector<std::uint8_t>>(&*incoming)) {
                message = accept_envelope(task, *datagram, "datagram");
            } else if (auto& event = std::get<QuicStreamEvent>(*incoming); event.too_large) {
                log->warn("QUIC reliable stream payload too large: {} bytes", event.length);
            } else {
                message = accept_envelope(task, event.payload, "stream payload");
            }
        } else if (transport.ended()) {
            const std::string text =
                fmt::format("QUIC datagram read error: {}", transport.failure());
            log->error("{}", text);
            co_return make_error(text, transport.failure_kind());
        } else {
            co_await (task.shutdown.changed() || transport.wait_event());
            continue;
        }
        if (message) {
            FeedSenders& s = task.senders;
            const bool gone = co_await forward_l2_message(std::move(*message), s.depth, s.trade,
                                                          s.volume, s.contract, s.status);
            if (gone) co_return Result<void>{};
        }
    }
}

// One connection from URL parsing to its end: success for a clean end, else the error.
// Runs on a strand: the connection's I/O shares it.
boost::asio::awaitable<Result<void>> quic_session(QuicClientTask& task) {
    auto url = parse_quic_url(task.quic_url);
    if (!url) co_return tl::unexpected(url.error());
    std::optional<Result<QuicServerAddress>> server = co_await look_up(task, std::move(*url));
    if (!server) co_return Result<void>{};
    if (!*server) co_return tl::unexpected(server->error());
    auto credentials = TlsCredentials::client(task.options.extra_ca_file);
    if (!credentials) co_return tl::unexpected(credentials.error());
    auto executor = co_await boost::asio::this_coro::executor;
    auto started =
        QuicClientTransport::start(executor, (*server)->address, (*server)->host, *credentials);
    if (!started) co_return tl::unexpected(started.error());
    TransportGuard guard{*started};
    QuicClientTransport& transport = **started;

    std::optional<Result<void>> connected = co_await handshake(task, transport);
    if (!connected) co_return Result<void>{};
    if (!*connected) co_return *connected;
    log_target(kTargetQuicClient)
        ->info("L2 QUIC: connected to {}", endpoint_text((*server)->address));
    std::optional<Result<void>> subscribed = co_await authenticate(task, transport);
    if (!subscribed) co_return Result<void>{};
    if (!*subscribed) co_return *subscribed;
    task.connected->store(true);
    log_target(kTargetQuicClient)->info("L2 QUIC: authenticated and subscribed to {}", task.symbol);
    task.last_seq = 0;
    Result<void> ended = co_await receive(task, transport);
    co_return ended;
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

boost::asio::awaitable<void> run_quic_client(QuicClientTask task) {
    auto log = log_target(kTargetQuicClient);
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        // A closed signal counts as a stop too: it can never change again.
        if (task.shutdown.should_stop()) {
            log->info("L2 QUIC task: shutdown before connect for {}", task.symbol);
            co_return;
        }
        Result<void> outcome;
        try {
            outcome = co_await quic_session(task);
        } catch (const std::exception& error) {
            outcome = make_error(error.what());
        }
        if (outcome) {
            log->info("L2 QUIC: clean disconnect for {}", task.symbol);
        } else {
            // URL errors quote parts of the URL, which may carry an api_key parameter.
            log->warn("L2 QUIC connection error for {}: {}", task.symbol,
                      redact_api_key(outcome.error().message));
        }
        task.connected->store(false);
        if (task.shutdown.should_stop()) co_return;
        log->info("L2 QUIC disconnected for {}, reconnecting in 3s...", task.symbol);
        boost::asio::steady_timer timer(executor, task.options.reconnect_delay);
        auto woke =
            co_await (task.shutdown.changed() || timer.async_wait(boost::asio::use_awaitable));
        if (woke.index() == 0) co_return;
    }
}

FeedChannels spawn_quic_client(boost::asio::any_io_executor executor, std::string quic_url,
                               std::string symbol, std::optional<std::string> api_key,
                               ShutdownReceiver shutdown, QuicClientOptions options) {
    auto [senders, channels] = make_feed_channels();
    QuicClientTask task{std::move(symbol),
                        std::move(quic_url),
                        std::move(api_key),
                        channels.connected,
                        std::move(senders),
                        std::move(shutdown),
                        0,
                        std::move(options)};
    spawn_task(make_task_strand(executor), run_quic_client(std::move(task)),
               TaskName{kTargetQuicClient, "L2 QUIC"});
    return std::move(channels);
}

void check_seq_gap_quic(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(kTargetQuicClient, "L2 QUIC", seq, last_seq);
}

}  // namespace tessary
