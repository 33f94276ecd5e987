// The async runtime: one io_context run by a pool of worker threads, plus a way to run the
// program's main task on the calling thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tessary {

class Runtime {
  public:
    // threads 0: the hardware's thread count (at least one). Throws std::system_error when a
    // worker thread cannot be started.
    explicit Runtime(std::size_t threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the context (tasks still running are abandoned) and joins the workers.
    ~Runtime();

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    std::size_t thread_count() const { return workers_.size(); }

    // Runs `task` on the calling thread until it completes and returns its value (or rethrows its
    // exception). The task's own executor is the calling thread's; what it spawns on executor()
    // runs on the workers.
    template <class T>
    T block_on(boost::asio::awaitable<T> task);

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context local(1);
    std::exception_ptr failure;
    std::optional<T> value;
    boost::asio::co_spawn(local, std::move(task), [&](std::exception_ptr e, T result) {
        failure = e;
        if (!e) {
            value.emplace(std::move(result));
        }
    });
    local.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*value);
}

}  // namespace tessary
