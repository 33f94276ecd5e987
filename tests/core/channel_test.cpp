// test label: concurrent
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs one coroutine on its own context to the end and gives its result.
template <class T>
T run_to_end(asio::awaitable<T> coroutine) {
    asio::io_context io;
    // The context runs out of work only once the coroutine has finished, so future.get then
    // returns its value or rethrows what it threw.
    auto future = asio::co_spawn(io, std::move(coroutine), asio::use_future);
    io.run();
    return future.get();
}

// A worker thread running one context until its work runs out.
struct Worker {
    asio::io_context io;
    std::thread thread;
    // Work has to be spawned before start, because run returns as soon as the context has nothing
    // left to do.
    void start() {
        thread = std::thread([this] { io.run(); });
    }
    // Joining here means a test that leaves early on a failed assertion does not destroy a
    // joinable thread, which would terminate the process.
    ~Worker() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

TEST(Channel, FullChannelHoldsTheSenderAndLosesNothing) {
    asio::io_context io;
    // Capacity 2: poll runs only ready work, so the producer stops suspended in its third send
    // until the consumer frees room.
    auto [tx, rx] = make_channel<int>(2);
    int sent = 0;
    bool producer_done = false;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                const bool queued = co_await tx.send(i);
                EXPECT_TRUE(queued);
                ++sent;
            }
            producer_done = true;
        },
        asio::detached);
    io.poll();
    // Two values fill the channel; the third send waits for room.
    EXPECT_EQ(sent, 2);
    EXPECT_FALSE(producer_done);

    std::vector<int> received;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto value = co_await rx.recv()) {
                received.push_back(*value);
            }
        },
        asio::detached);
    // When the producer's coroutine ends, its captured sender goes with it, which closes the
    // channel; the receive loop then ends and run returns, and all 50 values must arrive once and
    // in order.
    io.run();
    EXPECT_TRUE(producer_done);
    ASSERT_EQ(received.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(received[i], i);
    }
}

// Copies of a sender share one channel, and values already queued stay readable after every sender
// is gone, arriving in send order before recv gives nullopt.
TEST(Channel, QueuedValuesOutliveTheSenders) {
    auto result = run_to_end([]() -> asio::awaitable<std::vector<std::string>> {
        auto [tx, rx] = make_channel<std::string>(8);
        auto second = tx;
        // Named values only: GCC 12 mishandles class temporaries inside co_await expressions.
        std::string a = "a", b = "b", c = "c";
        co_await tx.send(std::move(a));
        co_await second.send(std::move(b));
        co_await tx.send(std::move(c));
        { auto gone = std::move(tx); }
        { auto gone = std::move(second); }
        std::vector<std::string> values;
        while (auto value = co_await rx.recv()) {
            values.push_back(*value);
        }
        // Closed and drained stays closed.
        const auto after = co_await rx.recv();
        EXPECT_EQ(after, std::nullopt);
        EXPECT_EQ(rx.try_recv(), std::nullopt);
        co_return values;
    }());
    EXPECT_EQ(result, (std::vector<std::string>{"a", "b", "c"}));
}

// The channel closes only when the last sender copy is destroyed: a receiver parked in recv stays
// parked after the first goes and wakes with nullopt after the second.
TEST(Channel, WaitingReceiverSeesTheCloseOfTheLastSender) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    auto copy = tx;
    // The outer optional tells whether recv has completed; the inner one is what recv returned.
    std::optional<std::optional<int>> result;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> { result = co_await rx.recv(); },
        asio::detached);
    io.poll();
    { auto gone = std::move(tx); }
    io.poll();
    EXPECT_FALSE(result.has_value()) << "one sender is still there";
    { auto gone = std::move(copy); }
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
}

// Dropping the receiver wakes the send that is waiting for room with false, and later sends fail
// at once; the lambda holds a copy of the sender, so receiver_alive can still be asked afterwards.
TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&, tx = tx]() mutable -> asio::awaitable<void> {
            results.push_back(co_await tx.send(1));  // queued
            results.push_back(co_await tx.send(2));  // waits: the channel is full
            results.push_back(co_await tx.send(3));  // the receiver is gone by now
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(results, std::vector<bool>{true});
    { auto gone = std::move(rx); }
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(tx.receiver_alive());
}

// With capacity zero a send waits until someone takes the value, so sent is still false after
// poll; try_recv takes 7 straight from the waiting sender, and a second try_recv finds nothing.
TEST(Channel, ZeroCapacityHandsOverDirectly) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(0);
    bool sent = false;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> { sent = co_await tx.send(7); },
        asio::detached);
    io.poll();
    EXPECT_FALSE(sent);
    EXPECT_EQ(rx.try_recv(), 7);
    io.run();
    EXPECT_TRUE(sent);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Each side runs on its own context and thread, and each coroutine checks that it always resumes
// on its own context's thread, so the channel must deliver wake-ups to the waiter's executor
// rather than the waker's.
TEST(Channel, ProducersAndConsumerOnDifferentThreads) {
    constexpr int kPerProducer = 20000;
    auto [tx, rx] = make_channel<int>(16);
    Worker consumer;
    Worker producers[2];
    std::vector<int> received;
    bool resumed_elsewhere = false;
    asio::co_spawn(
        consumer.io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto value = co_await rx.recv()) {
                if (!consumer.io.get_executor().running_in_this_thread()) {
                    resumed_elsewhere = true;
                }
                received.push_back(*value);
            }
        },
        asio::detached);
    // Producer p sends p*20000 up to p*20000+19999, so value / kPerProducer gives the sender:
    // 20005 is producer 1's sixth value.
    for (int p = 0; p < 2; ++p) {
        asio::co_spawn(
            producers[p].io,
            [&, p, tx = tx]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) {
                    const bool queued = co_await tx.send(p * kPerProducer + i);
                    EXPECT_TRUE(queued);
                    if (!producers[p].io.get_executor().running_in_this_thread()) {
                        resumed_elsewhere = true;
                    }
                }
            },
            asio::detached);
    }
    { auto gone = std::move(tx); }
    consumer.start();
    producers[0].start();
    producers[1].start();
    // The consumer is joined last; its loop ends only after both producers' senders are gone.
    producers[0].thread.join();
    producers[1].thread.join();
    consumer.thread.join();

    EXPECT_FALSE(resumed_elsewhere);
    ASSERT_EQ(received.size(), 2u * kPerProducer);
    // Each producer's values arrive once and in its own order.
    int next[2] = {0, kPerProducer};
    for (int value : received) {
        int p = value / kPerProducer;
        ASSERT_EQ(value, next[p]);
        ++next[p];
    }
}

// A coroutine parked in a channel owns the channel that owns it; shutting the context down must
// still free it.
TEST(Channel, ContextShutdownFreesParkedCoroutines) {
    // A local's destructor clears the flag, so it shows whether the frame was destroyed. The
    // coroutine parks on a signal no one sends, while a second coroutine parks sending into the
    // full channel with a sender copy; run_for returns after 20ms with both still parked, and
    // destroying io has to destroy their frames.
    auto frame_alive = std::make_shared<bool>(false);
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [frame_alive]() -> asio::awaitable<void> {
                struct Flag {
                    std::shared_ptr<bool> alive;
                    ~Flag() { *alive = false; }
                } flag{frame_alive};
                *frame_alive = true;
                auto [tx, rx] = make_channel<int>(1);
                auto [stop_tx, stop_rx] = make_shutdown_signal();
                co_await tx.send(1);
                // The executor first: a lambda temporary beside a co_await in one
                // full-expression is destroyed twice by GCC 12.
                auto executor = co_await asio::this_coro::executor;
                asio::co_spawn(
                    executor, [tx = tx]() mutable -> asio::awaitable<void> { co_await tx.send(2); },
                    asio::detached);
                co_await stop_rx.changed();
                co_await rx.recv();
            },
            asio::detached);
        io.run_for(20ms);
        EXPECT_TRUE(*frame_alive);
    }
    EXPECT_FALSE(*frame_alive);
}

// ---------------------------------------------------------------------------------------------

TEST(ShutdownSignal, ValueClosedAndShouldStop) {
    // value follows the last send; should_stop is true when the value is true or all senders are
    // gone; closing keeps the last sent value; a default-built receiver counts as stopped; and the
    // signal can start out true.
    auto [tx, rx] = make_shutdown_signal();
    auto copy = rx;
    EXPECT_FALSE(rx.value());
    EXPECT_FALSE(rx.closed());
    EXPECT_FALSE(rx.should_stop());
    tx.send(true);
    EXPECT_TRUE(copy.value());
    EXPECT_TRUE(copy.should_stop());
    tx.send(false);
    EXPECT_FALSE(rx.should_stop());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.closed());
    EXPECT_TRUE(rx.should_stop());
    EXPECT_FALSE(rx.value());

    auto [initially_true, rx2] = make_shutdown_signal(true);
    EXPECT_TRUE(rx2.value());
    EXPECT_TRUE(ShutdownReceiver().should_stop());
}

TEST(ShutdownSignal, ChangedCoalescesAndCompletesAtOnceWhenClosed) {
    // Racing changed() against a zero-length timer with || shows whether changed() was already
    // ready: index 1 means the timer won and changed() was cancelled. Several sends before one
    // wait give one wake-up carrying only the last value, and once the sender is gone changed()
    // completes at once on every call.
    run_to_end([]() -> asio::awaitable<int> {
        auto [tx, rx] = make_shutdown_signal();
        auto timer = asio::steady_timer(co_await asio::this_coro::executor);
        // Nothing sent yet: changed() is still waiting when a zero timer fires.
        timer.expires_after(0ms);
        auto first = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        // Three sends are one notification.
        tx.send(false);
        tx.send(true);
        tx.send(false);
        co_await rx.changed();
        EXPECT_FALSE(rx.value());
        timer.expires_after(0ms);
        auto second = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(second.index(), 1u);
        { auto gone = std::move(tx); }
        co_await rx.changed();
        co_await rx.changed();
        EXPECT_TRUE(rx.closed());
        co_return 0;
    }());
}

TEST(ShutdownSignal, CancelledWaitLosesNothing) {
    // A wait cancelled by the timer must not consume a later send; the 10 s timer would turn a
    // lost change into index 1.
    run_to_end([]() -> asio::awaitable<int> {
        auto [tx, rx] = make_shutdown_signal();
        auto timer = asio::steady_timer(co_await asio::this_coro::executor);
        timer.expires_after(0ms);
        auto result = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(result.index(), 1u);
        // The send comes after the cancelled wait: the next wait reports it at once.
        tx.send(true);
        timer.expires_after(10s);
        result = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(result.index(), 0u);
        EXPECT_TRUE(rx.value());
        co_return 0;
    }());
}

// Sends from another thread race with waits that a timer keeps cancelling: the waiting side
// must still see the final true, every time.
TEST(ShutdownSignal, FinalTrueIsNeverLostAcrossThreads) {
    // Each round sends round false values and then true while timers of 0 to 4 microseconds keep
    // cancelling the wait, so sends land before, during and between waits. The sender is still
    // alive at the join, so the loop can end only by seeing true.
    for (int round = 0; round < 50; ++round) {
        auto [tx, rx] = make_shutdown_signal();
        Worker watcher;
        std::atomic<bool> stopped{false};
        asio::co_spawn(
            watcher.io,
            [&, rx = rx]() mutable -> asio::awaitable<void> {
                auto timer = asio::steady_timer(co_await asio::this_coro::executor);
                while (!rx.should_stop()) {
                    timer.expires_after(std::chrono::microseconds(round % 5));
                    co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
                }
                stopped = rx.value();
            },
            asio::detached);
        watcher.start();
        for (int i = 0; i < round; ++i) {
            tx.send(false);
        }
        tx.send(true);
        watcher.thread.join();
        EXPECT_TRUE(stopped) << "round " << round;
    }
}

// Three receiver copies park in changed(), and dropping the only sender must wake all three, each
// seeing closed.
TEST(ShutdownSignal, EveryReceiverWakesOnClose) {
    asio::io_context io;
    auto [tx, rx] = make_shutdown_signal();
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [&woken, rx = rx]() mutable -> asio::awaitable<void> {
                co_await rx.changed();
                EXPECT_TRUE(rx.closed());
                ++woken;
            },
            asio::detached);
    }
    io.poll();
    EXPECT_EQ(woken, 0);
    { auto gone = std::move(tx); }
    io.run();
    EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace tessary
