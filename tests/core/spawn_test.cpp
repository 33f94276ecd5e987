// test label: concurrent
// A spawned task's exception is logged with the task's name and handed to its failure action;
// a task that ends normally leaves no line.
#include "core/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/runtime.hpp"
#include "log_capture.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> failing(bool fail) {
    if (fail) {
        throw std::runtime_error("boom");
    }
    co_return;
}

TEST(SpawnTask, AnEscapingExceptionIsLoggedWithTheTasksNameAndHandedOn) {
    Runtime runtime(2);
    LogCapture logs;
    std::mutex mutex;
    std::string handed;
    std::atomic<int> failures{0};
    for (const bool fail : {false, true}) {
        spawn_task(runtime.executor(), failing(fail), TaskName{"tessary::ibkr", "Market depth"},
                   [&](const std::string& what) {
                       std::lock_guard lock(mutex);
                       handed = what;
                       ++failures;
                   });
    }
    ASSERT_TRUE(wait_until([&] { return failures.load() == 1; }, 10s));
    EXPECT_TRUE(logs.wait_for("ERROR tessary::ibkr: Market depth task failed: boom", 10s));
    EXPECT_EQ(logs.count("task failed"), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(handed, "boom");
}

}  // namespace
}  // namespace tessary
