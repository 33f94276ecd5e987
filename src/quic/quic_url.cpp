#include "quic/quic_url.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace tessary {
namespace {

using boost::asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A port in decimal, 0 to 65535, with an optional leading "+"; the error is the parser's text.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (text.empty()) return make_error("cannot parse integer from empty string");
    if (!all_digits(digits)) return make_error("invalid digit found in string");
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return make_error("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// A literal port: digits only.
std::optional<std::uint16_t> literal_port(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    auto port = parse_port(text);
    if (!port) return std::nullopt;
    return *port;
}

std::optional<udp::endpoint> socket_address_literal(std::string_view text) {
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address =
            boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        auto port = literal_port(text.substr(close + 2));
        if (ec || !port) return std::nullopt;
        return udp::endpoint(address, *port);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    auto port = literal_port(text.substr(colon + 1));
    if (ec || !port) return std::nullopt;
    return udp::endpoint(address, *port);
}

tl::unexpected<Error> lookup_failed(const std::string& host, std::string_view reason) {
    return make_error(fmt::format("DNS resolution failed for '{}': {}", host, reason),
                      ErrorKind::Resolve);
}

// The system resolver's own words for a failed look-up, as getaddrinfo's caller reads them:
// Asio turns getaddrinfo's codes into errors with texts of its own.
std::string system_resolver_text(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec == error::host_not_found) return ::gai_strerror(EAI_NONAME);
    if (ec == error::host_not_found_try_again) return ::gai_strerror(EAI_AGAIN);
    if (ec == error::no_recovery) return ::gai_strerror(EAI_FAIL);
    if (ec == error::service_not_found) return ::gai_strerror(EAI_SERVICE);
    if (ec == error::socket_type_not_supported) return ::gai_strerror(EAI_SOCKTYPE);
    return ec.message();  // EAI_SYSTEM: errno's text
}

}  // namespace

Result<QuicUrl> parse_quic_url(std::string_view url) {
    if (!url.starts_with(kScheme)) {
        return make_error("QUIC URL must start with quic://", ErrorKind::InvalidInput);
    }
    const std::string_view rest = url.substr(kScheme.size());
    if (auto literal = socket_address_literal(rest)) {
        return QuicUrl{literal->address().to_string(), literal->port(), *literal};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return make_error(fmt::format("QUIC URL must include port: {}", rest),
                          ErrorKind::InvalidInput);
    }
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) {
        return make_error(fmt::format("Invalid port '{}': {}", port_text, port.error().message),
                          ErrorKind::InvalidInput);
    }
    return QuicUrl{std::string(rest.substr(0, colon)), *port, std::nullopt};
}

void resolve_quic_host(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
                       QuicResolveDone done) {
    // Asio looks up the local host for an empty name, where getaddrinfo finds no such name.
    if (host.empty()) {
        done(lookup_failed(host, ::gai_strerror(EAI_NONAME)));
        return;
    }
    auto resolver = std::make_shared<udp::resolver>(executor);
    const std::string service = std::to_string(port);
    auto finish = [resolver, host, done = std::move(done)](const boost::system::error_code& ec,
                                                           udp::resolver::results_type found) {
        if (ec) {
            done(lookup_failed(host, system_resolver_text(ec)));
        } else if (found.empty()) {
            done(make_error(fmt::format("No addresses found for '{}'", host), ErrorKind::Resolve));
        } else {
            done(found.begin()->endpoint());
        }
    };
    // Only the numeric service flag: Asio's default would add AI_ADDRCONFIG.
    resolver->async_resolve(host, service, udp::resolver::numeric_service, std::move(finish));
}

namespace {

// The answer lands in a state the wait does not own, so that a cancelled wait can leave before
// it: the timer is the only thing awaited, and a timer's wait is cancellable. Outside the
// coroutine, as is the callback, since clang-tidy takes the parameters of classes written inside
// a coroutine (a lambda's copy constructor too) for the coroutine's own.
struct PendingLookup {
    explicit PendingLookup(const boost::asio::any_io_executor& executor)
        : wake(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    std::optional<Result<udp::endpoint>> answer;
};

// Hands the answer to `pending` on `executor`, and wakes its wait.
QuicResolveDone deliver_to(std::shared_ptr<PendingLookup> pending,
                           boost::asio::any_io_executor executor) {
    return [pending = std::move(pending), executor](Result<udp::endpoint> answer) {
        boost::asio::post(executor, [pending, answer = std::move(answer)]() mutable {
            pending->answer = std::move(answer);
            pending->wake.cancel();
        });
    };
}

}  // namespace

boost::asio::awaitable<Result<QuicServerAddress>> resolve_quic_url(QuicUrl url,
                                                                   QuicResolver resolver) {
    if (url.literal) co_return QuicServerAddress{*url.literal, std::move(url.host)};
    const auto executor = co_await boost::asio::this_coro::executor;
    auto pending = std::make_shared<PendingLookup>(executor);
    QuicResolveDone done = deliver_to(pending, executor);
    resolver(executor, url.host, url.port, std::move(done));
    // Woken by the answer or by a cancellation; which one, the answer's presence tells.
    co_await pending->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!pending->answer) {
        co_return make_error(fmt::format("DNS resolution of '{}' abandoned", url.host),
                             ErrorKind::Aborted);
    }
    if (!*pending->answer) co_return tl::unexpected(pending->answer->error());
    co_return QuicServerAddress{**pending->answer, std::move(url.host)};
}

}  // namespace tessary
