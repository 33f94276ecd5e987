// Result type used by every fallible operation of the library.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessary {

// A readable error: the message, then the underlying causes from the nearest to the root.
struct Error {
    std::string message;
    std::vector<std::string> causes;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> make_error(std::string message) {
    return tl::unexpected<Error>(Error{std::move(message), {}});
}

// The message followed by "Caused by:" and one indented line per cause, as the program prints it.
std::string describe(const Error& error);

}  // namespace tessary
