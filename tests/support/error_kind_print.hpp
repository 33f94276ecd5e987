// Lets a failed expectation on an ErrorKind print its name instead of its bytes.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>

#include "core/result.hpp"

namespace tessary {

inline void PrintTo(ErrorKind kind, std::ostream* out) {
    constexpr const char* kNames[] = {"Other",  "InvalidInput", "Resolve",  "Refused", "Timeout",
                                      "Closed", "Tls",          "Protocol", "Aborted", "Io"};
    const auto index = static_cast<std::size_t>(kind);
    if (index < std::size(kNames)) {
        *out << kNames[index];
    } else {
        *out << "kind " << index;
    }
}

}  // namespace tessary
