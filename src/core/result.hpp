// Result type used by every fallible operation of the library.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessary {

// What went wrong, for the code that decides what to do next (retry, give up); the message is
// for people and is never searched. The kinds below are the ones every layer meets; a layer adds
// its own as constants from its own range (see kLayerKindStep), so no central list must know them.
enum class ErrorKind : std::uint16_t {
    Other = 0,
    InvalidInput,  // a URL, an address or a setting that cannot be used
    Resolve,       // a host name did not resolve
    Refused,       // nothing listens there, or the peer refused the connection
    Timeout,
    Closed,    // the peer closed the connection, or it ended
    Tls,       // the TLS handshake or the peer's certificate failed
    Protocol,  // the peer sent something the protocol does not allow
    Aborted,   // our own shutdown cut the operation short
    Io,        // any other socket or system failure
};

// Each layer that defines kinds of its own takes the range [n * kLayerKindStep, (n + 1) * ...).
inline constexpr std::uint16_t kLayerKindStep = 0x100;

// A readable error: the message, then the underlying causes from the nearest to the root, and
// its kind.
struct Error {
    std::string message;
    std::vector<std::string> causes;
    ErrorKind kind = ErrorKind::Other;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> make_error(std::string message, ErrorKind kind = ErrorKind::Other) {
    return tl::unexpected<Error>(Error{std::move(message), {}, kind});
}

// The message followed by "Caused by:" and one indented line per cause, as the program prints it.
std::string describe(const Error& error);

}  // namespace tessary
