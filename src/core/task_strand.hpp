// The strand a long-running task (a feed, a TWS connection's reader) runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace tessary {

// How many handlers of one strand a worker thread runs back to back before it lets the rest of
// the context's queue (and the I/O poll) go first.
inline constexpr std::size_t kTaskStrandBudget = 32;

// A strand over `executor` that keeps a busy task on the thread it runs on. An Asio strand
// hands every next handler back to the shared queue: a task whose operations complete at once
// (a WebSocket message already buffered) pays a round of the scheduler, with an I/O poll and
// often a wake of another thread, per message. Here the next handler of the strand runs on the
// same thread as soon as the current one returns, up to kTaskStrandBudget in a row. Ordering
// and exclusion are the strand's own. It is as small as a strand of the context's own executor,
// so any_io_executor holds it inline: a larger one would be shared through a count that Asio
// releases with a fence, which ThreadSanitizer cannot follow. For an executor that is not an
// io_context's, a plain strand.
boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor);

}  // namespace tessary
