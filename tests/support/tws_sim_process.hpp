// The TWS simulator as a child process of a test (see SimProcess): started with --port 0 unless
// the arguments name a port, and with --parent-pid so that it also watches the test itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_process.hpp"

namespace tessary {

class TwsSimProcess : public SimProcess {
  public:
    // Starts tws-sim of the build directory with `args` and waits (up to 10 s) for its
    // "listening tws" line; a test failure is recorded when it does not come.
    explicit TwsSimProcess(std::vector<std::string> args = {});

    // The port of the "listening tws HOST:PORT" line; 0 if there was none.
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", the address text the client connects to.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::uint16_t port_ = 0;
};

}  // namespace tessary
