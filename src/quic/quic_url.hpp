// Relay QUIC URLs: "quic://" then an address literal with its port, or a host name and port.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessary {

struct QuicServerAddress {
    boost::asio::ip::udp::endpoint address;
    // The name the server's certificate is checked against: the URL's host, or for an
    // address literal the address as text (without brackets).
    std::string host;
};

// A URL that passed the syntax checks. An address literal needs no look-up.
struct QuicUrl {
    std::string host;  // as QuicServerAddress::host
    std::uint16_t port = 0;
    std::optional<boost::asio::ip::udp::endpoint> literal;
};

// The scheme and port checks, at once and without any look-up; their errors are InvalidInput.
Result<QuicUrl> parse_quic_url(std::string_view url);

// A host name look-up: calls `done` once, from any thread, with the first IPv4 or IPv6 address
// (or the error), while the executor's context lives. It may also never call it.
using QuicResolveDone = std::function<void(Result<boost::asio::ip::udp::endpoint>)>;
using QuicResolver = std::function<void(boost::asio::any_io_executor executor, std::string host,
                                        std::uint16_t port, QuicResolveDone done)>;

// Asio's asynchronous resolver. A name that does not resolve gives "DNS resolution failed for
// '<host>': <the system resolver's text>" or "No addresses found for '<host>'" (kind Resolve).
void resolve_quic_host(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
                       QuicResolveDone done);

// The URL's server address: an address literal at once, else what `resolver` finds. Cancelling
// the wait ends it at once (kind Aborted) and leaves the look-up behind, its answer dropped: a
// look-up stalled in the system resolver cannot be interrupted, only abandoned. Runs on a
// strand (or a context of one thread): the answer is handed over on the same executor.
boost::asio::awaitable<Result<QuicServerAddress>> resolve_quic_url(QuicUrl url,
                                                                   QuicResolver resolver);

}  // namespace tessary
