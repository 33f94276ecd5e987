// The relay simulator as a child process of a test (see SimProcess): started with --port 0
// unless the arguments name a port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_process.hpp"

namespace tessary {

class RelaySimProcess : public SimProcess {
  public:
    // Starts relay-sim of the build directory with `args` and waits (up to 10 s) for its
    // "listening ws" line; a test failure is recorded when it does not come.
    explicit RelaySimProcess(std::vector<std::string> args);

    // The port of the "listening ws HOST:PORT" line; 0 if there was none.
    std::uint16_t port() const { return port_; }
    // The port of the "listening quic HOST:PORT" line, waiting up to 10 s for it; 0 if none.
    std::uint16_t quic_port() const { return wait_for_port("listening quic "); }

  private:
    std::uint16_t port_ = 0;
};

}  // namespace tessary
