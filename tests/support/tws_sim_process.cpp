/*
 * Puts --parent-pid with this test's PID in front of the caller's arguments, starts tws-sim, and
 * reads its port from the "listening tws " line. A zero port records a non-fatal test failure.
 */
#include "tws_sim_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace tessary {

namespace {

std::vector<std::string> with_parent(std::vector<std::string> args) {
    args.insert(args.begin(), {"--parent-pid", std::to_string(getpid())});
    return args;
}

}  // namespace

TwsSimProcess::TwsSimProcess(std::vector<std::string> args)
    : SimProcess("tws-sim", with_parent(std::move(args))), port_(wait_for_port("listening tws ")) {
    if (port_ == 0) {
        ADD_FAILURE() << "tws-sim did not report its port";
    }
}

}  // namespace tessary
