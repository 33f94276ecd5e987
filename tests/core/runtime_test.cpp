/*
 * Checks Runtime, a worker pool whose block_on runs one main task on the calling thread while
 * anything posted to its executor runs on worker threads. The tests cover which thread each task
 * runs on, that block_on rethrows a task's exception, that a throwing handler is logged and the
 * workers keep going, and that destroying the runtime drops waits still pending.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "log_capture.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;

TEST(Runtime, MainTaskRunsOnTheCallingThreadAndSpawnedTasksOnWorkers) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.thread_count(), 2U);
    const auto caller = std::this_thread::get_id();

    // block_on hands back the task's co_return value, here the thread ids seen by the main task
    // and by the worker it awaited.
    const auto ids = runtime.block_on(
        [](Runtime& rt) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
            const auto main_id = std::this_thread::get_id();
            // Hop to a worker and back: the task resumes on its own (the caller's) executor.
            const auto worker_id = co_await asio::co_spawn(
                rt.executor(),
                []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                asio::use_awaitable);
            EXPECT_EQ(std::this_thread::get_id(), main_id);
            co_return std::make_pair(main_id, worker_id);
        }(runtime));
    EXPECT_EQ(ids.first, caller);
    EXPECT_NE(ids.second, caller);

    // A runtime built with no count still starts at least one worker.
    EXPECT_GE(Runtime().thread_count(), 1U);
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
    Runtime runtime(1);
    // The throw happens on the task's first resume, before any co_return, and block_on passes that
    // exception on to its caller.
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    }()),
                 std::runtime_error);
}

TEST(Runtime, AThrowingHandlerIsLoggedAndTheWorkersGoOn) {
    LogCapture capture;
    Runtime runtime(1);
    // Nothing here catches the exception; the runtime logs it with its message after "task failed:
    // ".
    asio::post(runtime.executor(), [] { throw std::runtime_error("handler failed"); });
    EXPECT_TRUE(capture.wait_for("task failed: handler failed", std::chrono::seconds(10)));

    std::atomic<bool> ran{false};
    asio::post(runtime.executor(), [&] { ran = true; });
    // The timer polls the flag every 10 ms for up to about 10 s, so this holds only if the lone
    // worker still ran the second handler after the first one threw.
    EXPECT_TRUE(runtime.block_on([](Runtime& rt, std::atomic<bool>& flag) -> asio::awaitable<bool> {
        asio::steady_timer timer(rt.executor());
        for (int i = 0; i < 1000 && !flag; ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return flag.load();
    }(runtime, ran)));
}

TEST(Runtime, DestructionEndsPendingWork) {
    std::atomic<bool> fired{false};
    {
        Runtime runtime(2);
        auto timer =
            std::make_shared<asio::steady_timer>(runtime.executor(), std::chrono::hours(1));
        timer->async_wait([&, timer](boost::system::error_code) { fired = true; });
    }
    // The hour-long wait neither blocks the destructor nor completes.
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace tessary
