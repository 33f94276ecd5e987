/*
 * Starts relay-sim through SimProcess and takes its port from the first "listening ws" line,
 * recording a failure if none comes.
 */
#include "relay_sim_process.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tessary {

RelaySimProcess::RelaySimProcess(std::vector<std::string> args)
    : SimProcess("relay-sim", std::move(args)), port_(wait_for_port("listening ws ")) {
    if (port_ == 0) {
        ADD_FAILURE() << "relay-sim did not report its port";
    }
}

}  // namespace tessary
