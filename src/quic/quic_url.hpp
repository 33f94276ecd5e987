// Relay QUIC URLs: "quic://" then an address literal with its port, or a host name and port.
#pragma once

#include <boost/asio/ip/udp.hpp>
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

// Resolves host names with a blocking look-up; address literals need none.
Result<QuicServerAddress> parse_quic_url(std::string_view url);

}  // namespace tessary
