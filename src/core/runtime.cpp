#include "core/runtime.hpp"

#include <algorithm>
#include <exception>

#include "core/log.hpp"

namespace tessary {

namespace {

// A task that lets an exception escape must not take the process (and the terminal state) down
// with it: the worker logs it and goes on serving the other tasks.
void serve(boost::asio::io_context& context) {
    while (true) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log_target("tessary::runtime")->error("task failed: {}", e.what());
        } catch (...) {
            log_target("tessary::runtime")->error("task failed with an unknown exception");
        }
    }
}

}  // namespace

// Concurrency hint 1: work that a worker queues stays with that worker instead of waking an
// idle one for every handler. Feeds hand each message from the reading task to a forwarder; a
// wake-up per message (a system call here and one in the woken thread) cost more than the
// whole message's work. Every worker still runs the context's queue and its I/O, and work from
// outside the pool (the main thread) still wakes one; locking stays on.
Runtime::Runtime(std::size_t threads) : context_(1), work_(context_.get_executor()) {
    if (threads == 0) {
        threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    }
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { serve(context_); });
        }
    } catch (...) {
        context_.stop();
        for (auto& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
}

}  // namespace tessary
