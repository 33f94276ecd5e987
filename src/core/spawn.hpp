// The one way the product starts a long-running task: its exception is never lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace tessary {

// Who a task is, for the line that reports its failure.
struct TaskName {
    std::string_view target;  // the log target
    std::string_view name;    // "Market depth", "TWS reader", ...
};

// Runs after the failure line with the exception's text, on the task's executor.
using TaskFailure = std::function<void(const std::string& what)>;

// Spawns `task` on `executor`. An exception that escapes it is logged at ERROR under the task's
// target as "{name} task failed: {what}", then `on_failure` runs (to end what the task kept
// alive, say).
void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                TaskName name, TaskFailure on_failure = {});

}  // namespace tessary
