// The only file that instantiates Beast's WebSocket stream: the clients use it through
// WebSocketConnection, so this heavy compile happens once.
#include "net/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <tuple>
#include <utility>
#include <vector>

namespace tessary {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// clang-tidy 16 takes the reference parameters of a lambda written inside a coroutine (and of
// its implicit copy and move constructors) for the coroutine's own: the lambdas it flags here
// are plain function objects, marked "a lambda" where they stand.
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The most a single read takes from the stream into a buffer.
constexpr std::size_t kReadPiece = 64 * 1024;

using PlainStream = websocket::stream<tcp::socket>;
using SecureStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string step_error(std::string_view step, const boost::system::error_code& ec) {
    std::string text(step);
    text += ": ";
    text += ec.message();
    return text;
}

ErrorKind tcp_connect_kind(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) return ErrorKind::Refused;
    if (ec == asio::error::timed_out) return ErrorKind::Timeout;
    return ErrorKind::Io;
}

bool ended_by_peer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
           ec == beast::http::error::end_of_stream || ec == websocket::error::closed;
}

ErrorKind ws_handshake_kind(const boost::system::error_code& ec) {
    // The server answered, but not with an upgrade (an unknown path, a refused key).
    if (ec == websocket::error::upgrade_declined) return ErrorKind::Refused;
    if (ec == beast::error::timeout) return ErrorKind::Timeout;
    if (ended_by_peer(ec)) return ErrorKind::Closed;
    if (ec == websocket::condition::handshake_failed ||
        ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
        return ErrorKind::Protocol;
    }
    return ErrorKind::Io;
}

ErrorKind write_kind(bool aborted, const boost::system::error_code& ec) {
    if (aborted || ec == asio::error::operation_aborted) return ErrorKind::Aborted;
    if (ended_by_peer(ec)) return ErrorKind::Closed;
    return ErrorKind::Io;
}

// The certificate check is OpenSSL's own, so that a refusal carries its verify result and the
// peer gets the matching alert (a verify callback that says no sends internal_error). The rules
// are the ones Boost's host_name_verification applied: an address literal must be among the IP
// SANs, a name is matched with X509_check_host's default flags, and only a name goes out as SNI.
Result<void> check_peer_as(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            return make_error("TLS: cannot check the address " + host, ErrorKind::InvalidInput);
        }
        return {};
    }
    // With its length: a name with a NUL in it is refused rather than checked cut short.
    if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) {
        return make_error("TLS: cannot check the host name " + host, ErrorKind::InvalidInput);
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return make_error("TLS: cannot set the server name " + host, ErrorKind::InvalidInput);
    }
    return {};
}

// A refused certificate is named by its verify result ("certificate has expired", "hostname
// mismatch"); any other failure by the handshake's own error.
std::string tls_handshake_error(SSL* ssl, const boost::system::error_code& ec) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        return std::string("TLS handshake: ") + X509_verify_cert_error_string(verified);
    }
    return step_error("TLS handshake", ec);
}

// Beast adds a User-Agent header of its own; the relay handshake carries no extra headers.
void strip_extra_headers(websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
}

}  // namespace

Result<WebSocketUrl> parse_websocket_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return make_error("invalid URL: " + parsed.error().message(), ErrorKind::InvalidInput);
    }
    const auto& url = *parsed;
    WebSocketUrl out;
    const std::string scheme = url.scheme();
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return make_error("unsupported URL scheme \"" + scheme + "\" (expected ws or wss)",
                          ErrorKind::InvalidInput);
    }
    if (url.host_type() == boost::urls::host_type::ipv6) {
        out.host = url.host_ipv6_address().to_string();
    } else {
        out.host = url.host_address();
    }
    if (out.host.empty()) {
        return make_error("URL has no host", ErrorKind::InvalidInput);
    }
    if (url.has_port()) {
        const auto port = url.port();
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            return make_error("invalid URL port \"" + std::string(port) + "\"",
                              ErrorKind::InvalidInput);
        }
        out.port = std::string(port);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    out.host_header = url.encoded_host_and_port();
    // Path and query only: a fragment never goes to the server.
    out.target = url.encoded_path();
    if (url.has_query()) {
        out.target += '?';
        out.target += url.encoded_query();
    }
    if (out.target.empty() || out.target.front() != '/') {
        out.target.insert(0, "/");
    }
    return out;
}

struct WebSocketConnection::Impl {
    Impl(asio::any_io_executor executor, WebSocketOptions opts)
        : strand(std::move(executor)),
          options(std::move(opts)),
          resolver(strand),
          teardown_timer(strand) {}

    template <class F>
    auto with_stream(F&& f) {
        if (plain) {
            return f(*plain);
        }
        return f(*secure);
    }

    tcp::socket* lowest_socket() {
        if (plain) {
            return &plain->next_layer();
        }
        if (secure) {
            return &secure->next_layer().next_layer();
        }
        return nullptr;
    }

    void drop_socket() {
        if (auto* socket = lowest_socket(); socket != nullptr && socket->is_open()) {
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
    }

    // Writes are queued: Beast allows one user write (text or close) on the wire at a time.
    asio::awaitable<void> acquire_write() {
        while (writing) {
            auto waiter = std::make_shared<asio::steady_timer>(strand);
            waiter->expires_at(asio::steady_timer::time_point::max());
            write_waiters.push_back(waiter);
            co_await waiter->async_wait(kAwait);
        }
        writing = true;
    }

    void release_write() {
        writing = false;
        // Wake every waiter: they check again in turn, and one that left never blocks the rest.
        for (auto& waiter : write_waiters) {
            waiter->cancel();
        }
        write_waiters.clear();
    }

    // Releases the write turn however the writing coroutine leaves (a cancelled caller throws).
    struct WriteTurn {
        Impl& impl;
        ~WriteTurn() { impl.release_write(); }
    };

    asio::any_io_executor strand;
    WebSocketOptions options;
    tcp::resolver resolver;
    asio::steady_timer teardown_timer;
    std::unique_ptr<asio::ssl::context> tls_context;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<SecureStream> secure;
    beast::flat_buffer buffer;
    beast::flat_buffer overflow;  // the dropped part of an over-long message, piece by piece
    bool open = false;
    bool peer_closed = false;
    bool aborted = false;
    bool close_started = false;
    bool writing = false;
    std::vector<std::shared_ptr<asio::steady_timer>> write_waiters;
};

WebSocketConnection::WebSocketConnection(asio::any_io_executor strand, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(strand), std::move(options))) {}

WebSocketConnection::~WebSocketConnection() {
    abort();
}

void WebSocketConnection::abort() {
    impl_->aborted = true;
    impl_->open = false;
    impl_->resolver.cancel();
    impl_->drop_socket();
}

asio::awaitable<Result<void>> WebSocketConnection::connect(std::string url_text) {
    auto impl = impl_;
    auto url = parse_websocket_url(url_text);
    if (!url) {
        co_return tl::unexpected(url.error());
    }
    auto [resolve_ec, endpoints] =
        co_await impl->resolver.async_resolve(url->host, url->port, kAwait);
    if (impl->aborted) {
        co_return make_error("connection aborted", ErrorKind::Aborted);
    }
    if (resolve_ec) {
        co_return make_error(step_error("resolve " + url->host, resolve_ec), ErrorKind::Resolve);
    }

    if (url->tls) {
        impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        boost::system::error_code ec;
        impl->tls_context->set_default_verify_paths(ec);
        if (ec) {
            co_return make_error(step_error("loading the system's trusted roots", ec),
                                 ErrorKind::Io);
        }
        if (impl->options.extra_ca_file) {
            impl->tls_context->load_verify_file(*impl->options.extra_ca_file, ec);
            if (ec) {
                co_return make_error(
                    step_error("loading CA file " + *impl->options.extra_ca_file, ec),
                    ErrorKind::InvalidInput);
            }
        }
        impl->tls_context->set_verify_mode(asio::ssl::verify_peer);
        impl->secure = std::make_unique<SecureStream>(impl->strand, *impl->tls_context);
        auto checked = check_peer_as(impl->secure->next_layer().native_handle(), url->host);
        if (!checked) {
            co_return tl::unexpected(checked.error());
        }
    } else {
        impl->plain = std::make_unique<PlainStream>(impl->strand);
    }

    auto [connect_ec, endpoint] =
        co_await asio::async_connect(*impl->lowest_socket(), endpoints, kAwait);
    if (impl->aborted) {
        co_return make_error("connection aborted", ErrorKind::Aborted);
    }
    if (connect_ec) {
        co_return make_error(step_error("TCP connect", connect_ec), tcp_connect_kind(connect_ec));
    }
    boost::system::error_code ignored;
    impl->lowest_socket()->set_option(tcp::no_delay(true), ignored);

    if (impl->secure) {
        auto [tls_ec] = co_await impl->secure->next_layer().async_handshake(
            asio::ssl::stream_base::client, kAwait);
        if (impl->aborted) {
            co_return make_error("connection aborted", ErrorKind::Aborted);
        }
        if (tls_ec) {
            co_return make_error(
                tls_handshake_error(impl->secure->next_layer().native_handle(), tls_ec),
                ErrorKind::Tls);
        }
    }

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    auto [ws_ec] = co_await impl->with_stream([&](auto& ws) {
        ws.set_option(websocket::stream_base::decorator(strip_extra_headers));
        // The limits are read()'s own: Beast's would fail the connection on a long message.
        ws.read_message_max(0);
        return ws.async_handshake(url->host_header, url->target, kAwait);
    });
    if (impl->aborted) {
        co_return make_error("connection aborted", ErrorKind::Aborted);
    }
    if (ws_ec) {
        co_return make_error(step_error("WebSocket handshake", ws_ec), ws_handshake_kind(ws_ec));
    }
    // Beast answers a peer's Close and then waits for the peer to end the TCP connection, with
    // no limit of its own: give that wait close_timeout, then drop the socket.
    std::weak_ptr<Impl> weak = impl;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    impl->with_stream([&](auto& ws) {
        ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
            auto self = weak.lock();
            if (!self || kind != websocket::frame_type::close) {
                return;
            }
            self->peer_closed = true;
            self->teardown_timer.expires_after(self->options.close_timeout);
            self->teardown_timer.async_wait([weak](boost::system::error_code ec) {
                if (auto later = weak.lock(); later && !ec) {
                    later->drop_socket();
                }
            });
        });
    });
    impl->open = true;
    co_return Result<void>{};
}

asio::awaitable<WebSocketFrame> WebSocketConnection::read() {
    auto impl = impl_;
    WebSocketFrame frame;
    if (!impl->plain && !impl->secure) {
        frame.kind = FrameKind::Error;
        frame.error = "not connected";
        co_return frame;
    }
    impl->buffer.consume(impl->buffer.size());
    // The message is read piece by piece so that one over its limit costs no more memory than
    // the limit: past it, the rest goes through a scratch buffer and is dropped.
    boost::system::error_code ec;
    bool text = false;
    std::size_t limit = 0;
    for (;;) {
        beast::flat_buffer& into = frame.dropped == 0 ? impl->buffer : impl->overflow;
        auto [read_ec, size] = co_await impl->with_stream(
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            [&](auto& ws) { return ws.async_read_some(into, kReadPiece, kAwait); });
        if (read_ec) {
            ec = read_ec;
            break;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        text = impl->with_stream([](auto& ws) { return ws.got_text(); });
        limit = text ? impl->options.max_text_message : impl->options.max_binary_message;
        if (frame.dropped > 0) {
            frame.dropped += impl->overflow.size();
            impl->overflow.consume(impl->overflow.size());
        } else if (impl->buffer.size() > limit) {
            frame.dropped = impl->buffer.size() - limit;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        if (impl->with_stream([](auto& ws) { return ws.is_message_done(); })) break;
    }
    if (!ec) {
        frame.kind = text ? FrameKind::Text : FrameKind::Binary;
        const auto bytes = impl->buffer.cdata();
        frame.data = std::string_view(static_cast<const char*>(bytes.data()),
                                      frame.dropped > 0 ? limit : impl->buffer.size());
        co_return frame;
    }
    frame.dropped = 0;
    impl->open = false;
    impl->teardown_timer.cancel();
    if (ec == websocket::error::closed || impl->peer_closed || impl->close_started) {
        frame.kind = FrameKind::Close;
    } else if (impl->aborted || ec == asio::error::eof ||
               ec == asio::ssl::error::stream_truncated) {
        frame.kind = FrameKind::End;
    } else {
        frame.kind = FrameKind::Error;
        frame.error = ec.message();
    }
    co_return frame;
}

asio::awaitable<Result<void>> WebSocketConnection::send_text(std::string text) {
    auto impl = impl_;
    if (!impl->open || impl->close_started) {
        co_return make_error("the connection is closed", ErrorKind::Closed);
    }
    co_await impl->acquire_write();
    Impl::WriteTurn turn{*impl};
    if (!impl->open || impl->close_started) {
        co_return make_error("the connection is closed", ErrorKind::Closed);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    auto [ec, written] = co_await impl->with_stream([&](auto& ws) {
        ws.text(true);
        return ws.async_write(asio::buffer(text), kAwait);
    });
    if (ec) {
        co_return make_error(ec.message(), write_kind(impl->aborted, ec));
    }
    co_return Result<void>{};
}

asio::awaitable<void> WebSocketConnection::close() {
    auto impl = impl_;
    if (!impl->open || impl->close_started) {
        co_return;
    }
    impl->close_started = true;
    co_await impl->acquire_write();
    Impl::WriteTurn turn{*impl};
    if (impl->open) {
        // Beast's close waits for the peer's Close and then for the end of the TCP connection,
        // without a limit and without honouring cancellation in every phase: a timer that drops
        // the socket bounds it instead.
        std::weak_ptr<Impl> weak = impl;
        asio::steady_timer deadline(impl->strand, impl->options.close_timeout);
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        deadline.async_wait([weak](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->drop_socket();
            }
        });
        co_await impl->with_stream(
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            [](auto& ws) { return ws.async_close(websocket::close_reason{}, kAwait); });
        deadline.cancel();
    }
    impl->open = false;
}

}  // namespace tessary
