/*
 * Starts coroutines on an executor with a completion handler that, when an exception escapes,
 * turns it into text, logs it at error under the task's target, then calls the optional failure
 * callback. A task that ends normally leaves no trace.
 */
#include "core/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "core/log.hpp"

namespace tessary {

namespace {

// Rethrows the captured exception only to read it: what() for std::exception types, a fixed phrase
// for anything else.
std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                TaskName name, TaskFailure on_failure) {
    // The names are copied: a caller's views need not outlive the task.
    boost::asio::co_spawn(executor, std::move(task),
                          [target = std::string(name.target), task_name = std::string(name.name),
                           on_failure = std::move(on_failure)](std::exception_ptr failure) {
                              // A null exception pointer means the task returned normally, so
                              // nothing is logged or called.
                              if (!failure) {
                                  return;
                              }
                              // The text is made once and shared by the log line and the callback.
                              const std::string what = exception_text(failure);
                              log_target(target)->error("{} task failed: {}", task_name, what);
                              // An empty std::function is skipped, which is what makes the
                              // callback optional.
                              if (on_failure) {
                                  on_failure(what);
                              }
                          });
}

}  // namespace tessary
