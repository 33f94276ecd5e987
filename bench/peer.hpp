// The simulator a benchmark starts and the benchmark's main. The simulator runs as a
// tessary::ChildProcess (tests/support/child_process.hpp): start it from the main thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "child_process.hpp"

namespace bench {

// A simulator a benchmark starts: the build's own, or the one in $TESSARY_PEER_DIR.
inline std::string peer_path(const std::string& name) {
    const char* dir = std::getenv("TESSARY_PEER_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : TESSARY_BINARY_DIR) + "/" + name;
}

// A benchmark's main: an exception ends it with a line on stderr and status 1. Left to escape
// main, it would abort the program without unwinding, so no destructor would end the children.
template <class Body>
int run_main(const char* name, Body body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name, error.what());
        return 1;
    }
}

}  // namespace bench
