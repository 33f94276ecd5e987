#include "quic/quic_url.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>

namespace tessary {
namespace {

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

std::optional<boost::asio::ip::udp::endpoint> socket_address_literal(std::string_view text) {
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address =
            boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        auto port = literal_port(text.substr(close + 2));
        if (ec || !port) return std::nullopt;
        return boost::asio::ip::udp::endpoint(address, *port);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    auto port = literal_port(text.substr(colon + 1));
    if (ec || !port) return std::nullopt;
    return boost::asio::ip::udp::endpoint(address, *port);
}

}  // namespace

Result<QuicServerAddress> parse_quic_url(std::string_view url) {
    if (!url.starts_with(kScheme)) return make_error("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(kScheme.size());
    if (auto literal = socket_address_literal(rest)) {
        return QuicServerAddress{*literal, literal->address().to_string()};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return make_error(fmt::format("QUIC URL must include port: {}", rest));
    }
    const std::string host(rest.substr(0, colon));
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) {
        return make_error(fmt::format("Invalid port '{}': {}", port_text, port.error().message));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(*port);
    if (int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rv != 0) {
        const std::string reason = rv == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rv);
        return make_error(fmt::format("DNS resolution failed for '{}': {}", host, reason));
    }
    std::optional<boost::asio::ip::udp::endpoint> first;
    for (addrinfo* entry = found; entry != nullptr && !first; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        boost::asio::ip::udp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        first = endpoint;
    }
    ::freeaddrinfo(found);
    if (!first) return make_error(fmt::format("No addresses found for '{}'", host));
    return QuicServerAddress{*first, host};
}

}  // namespace tessary
