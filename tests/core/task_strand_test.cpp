// test label: concurrent
#include "core/task_strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "log_capture.hpp"
#include "wait.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;

// Counts handlers inside the strand at once; more than one is a broken exclusion.
struct Exclusion {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    void enter() {
        if (inside.fetch_add(1) != 0) overlapped = true;
    }
    void leave() { inside.fetch_sub(1); }
};

// A handler that posts the next step of itself to the strand, as an operation completing at
// once does; `on_step` sees each step number.
template <class OnStep>
void chain(asio::any_io_executor strand, int step, int last, std::shared_ptr<OnStep> on_step) {
    (*on_step)(step);
    if (step < last) {
        asio::post(strand,
                   [strand, step, last, on_step] { chain(strand, step + 1, last, on_step); });
    }
}

TEST(TaskStrand, KeepsTheStrandsOrderAndExclusionUnderManyPosters) {
    Runtime runtime(4);
    const auto strand = make_task_strand(runtime.executor());
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 2000;
    Exclusion exclusion;
    std::vector<std::vector<int>> seen(kPosters);
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                asio::post(strand, [&, p, i] {
                    exclusion.enter();
                    seen[p].push_back(i);  // only ever touched inside the strand
                    // Every tenth handler also queues a follow-up from inside, like a read
                    // that completes at once.
                    if (i % 10 == 0) {
                        asio::post(strand, [&] {
                            exclusion.enter();
                            exclusion.leave();
                            ++done;
                        });
                    }
                    exclusion.leave();
                    ++done;
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    const int expected = kPosters * kPerPoster + kPosters * kPerPoster / 10;
    ASSERT_TRUE(wait_until([&] { return done.load() == expected; }));
    EXPECT_FALSE(exclusion.overlapped);
    asio::post(strand, [&] {
        for (int p = 0; p < kPosters; ++p) {
            ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerPoster));
            for (int i = 0; i < kPerPoster; ++i) EXPECT_EQ(seen[p][i], i);
        }
        ++done;
    });
    EXPECT_TRUE(wait_until([&] { return done.load() == expected + 1; }));
}

TEST(TaskStrand, ABusyTaskStaysOnItsThreadButLetsTheRestGoWithinItsBudget) {
    // One worker: what else is queued can only run when the chain gives the thread back.
    Runtime runtime(1);
    const auto strand = make_task_strand(runtime.executor());
    constexpr int kLast = 10 * static_cast<int>(kTaskStrandBudget);
    std::atomic<int> step_now{0};
    std::atomic<int> other_ran_at{-1};
    std::atomic<bool> finished{false};
    auto on_step = std::make_shared<std::function<void(int)>>([&](int step) {
        step_now = step;
        if (step == 1) {
            asio::post(runtime.executor(), [&] { other_ran_at = step_now.load(); });
        }
        if (step == kLast) finished = true;
    });
    asio::post(strand, [strand, on_step] { chain(strand, 1, kLast, on_step); });
    ASSERT_TRUE(wait_until([&] { return finished.load(); }));
    // The other handler ran before the chain ended, and no later than one budget after it was
    // queued; the chain ran more than one step per turn of the scheduler.
    ASSERT_GE(other_ran_at.load(), 1);
    EXPECT_LE(other_ran_at.load(), static_cast<int>(kTaskStrandBudget) + 1);
    EXPECT_GT(other_ran_at.load(), 1);
}

TEST(TaskStrand, HandlersQueuedBehindOneThatThrowsStillRun) {
    LogCapture capture;
    Runtime runtime(1);
    const auto strand = make_task_strand(runtime.executor());
    std::atomic<bool> later_ran{false};
    asio::post(strand, [&, strand] {
        asio::post(strand, [&] { later_ran = true; });
        throw std::runtime_error("strand handler failed");
    });
    EXPECT_TRUE(capture.wait_for("task failed: strand handler failed", std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return later_ran.load(); }));
}

TEST(TaskStrand, ANeverEndingChainDoesNotHoldTheRuntimesEnd) {
    std::atomic<int> steps{0};
    {
        Runtime runtime(2);
        const auto strand = make_task_strand(runtime.executor());
        auto on_step = std::make_shared<std::function<void(int)>>([&](int) { ++steps; });
        asio::post(strand, [strand, on_step] { chain(strand, 1, 1 << 30, on_step); });
        ASSERT_TRUE(wait_until([&] { return steps.load() > 10000; }));
    }
    const int at_end = steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(steps.load(), at_end);
}

TEST(TaskStrand, AnyOtherExecutorGetsAPlainStrand) {
    asio::io_context context(1);
    // A strand is not an io_context executor itself, so this falls back.
    const auto strand = make_task_strand(asio::make_strand(context));
    int ran = 0;
    for (int i = 0; i < 3; ++i) asio::post(strand, [&] { ++ran; });
    context.run();
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace tessary
