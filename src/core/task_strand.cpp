#include "core/task_strand.hpp"

#include <boost/asio/detail/executor_function.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary {

namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

// Asio's own type-erased handler: its storage comes from the thread's recycling cache.
using Function = asio::detail::executor_function;

// The handlers queued on this thread while a task strand's handler runs, to run after it.
struct Run {
    asio::io_context* context = nullptr;
    std::vector<Function> queue;
    std::size_t next = 0;
};

thread_local Run* t_run = nullptr;

template <class F>
void run_here(asio::io_context& context, F& first);

// Hands a handler to the context's shared queue, where it starts a run of its own.
template <class F>
void post_run(asio::io_context& context, F f) {
    asio::require(context.get_executor(), execution::blocking.never)
        .execute([&context, f = std::move(f)]() mutable { run_here(context, f); });
}

// Runs `first`, then what it and its successors queue, in order, up to the budget; whatever is
// left (also when a handler throws) goes back to the shared queue, still in order. A stop of the
// context is not looked at here (that takes the scheduler's lock, for every handler): like the
// ready queue of an Asio strand, the run ends within its budget.
template <class F>
void run_here(asio::io_context& context, F& first) {
    Run run;
    run.context = &context;
    struct Leave {
        Run& run;
        Run* outer;
        ~Leave() {
            t_run = outer;
            for (; run.next < run.queue.size(); ++run.next) {
                post_run(*run.context, std::move(run.queue[run.next]));
            }
        }
    } leave{run, std::exchange(t_run, &run)};
    first();
    for (std::size_t budget = kTaskStrandBudget; budget > 0 && run.next < run.queue.size();
         --budget) {
        Function next = std::move(run.queue[run.next++]);
        next();
    }
}

// The properties that the executor below passes on to the io_context's executor.
template <class P>
concept ForwardedProperty = std::is_same_v<P, execution::outstanding_work_t::tracked_t> ||
    std::is_same_v<P, execution::outstanding_work_t::untracked_t> ||
    std::is_same_v<P, execution::relationship_t::fork_t> ||
    std::is_same_v<P, execution::relationship_t::continuation_t>;

// The executor under the strand: an io_context executor whose never-blocking submissions,
// made while a handler of a task strand runs on this thread, run on this thread right after it.
// The blocking property is part of the type, so that the strand around it stays as small as one
// around the context's own executor: any_io_executor then holds it inline, with no shared count.
template <class Inner, bool kPossibly>
class TaskExecutor {
  public:
    explicit TaskExecutor(const Inner& inner) noexcept : inner_(inner) {}

    asio::io_context& query(execution::context_t) const noexcept {
        return asio::query(inner_, execution::context);
    }
    static constexpr execution::blocking_t query(execution::blocking_t) noexcept {
        if constexpr (kPossibly) {
            return execution::blocking.possibly;
        } else {
            return execution::blocking.never;
        }
    }

    TaskExecutor<Inner, false> require(execution::blocking_t::never_t) const noexcept {
        return TaskExecutor<Inner, false>(inner_);
    }
    TaskExecutor<Inner, true> prefer(execution::blocking_t::possibly_t) const noexcept {
        return TaskExecutor<Inner, true>(inner_);
    }
    template <ForwardedProperty Property>
    auto prefer(const Property& property) const noexcept {
        using Next = std::decay_t<decltype(asio::prefer(inner_, property))>;
        return TaskExecutor<Next, kPossibly>(asio::prefer(inner_, property));
    }

    template <class F>
    void execute(F&& f) const {
        asio::io_context& context = asio::query(inner_, execution::context);
        if constexpr (kPossibly) {
            if (context.get_executor().running_in_this_thread()) {
                std::decay_t<F> local(std::forward<F>(f));
                local();
                return;
            }
        }
        if (t_run != nullptr && t_run->context == &context) {
            t_run->queue.emplace_back(std::forward<F>(f), std::allocator<void>());
            return;
        }
        post_run(context, std::decay_t<F>(std::forward<F>(f)));
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
};

}  // namespace

asio::any_io_executor make_task_strand(const asio::any_io_executor& executor) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* io = executor.target<IoExecutor>()) {
        auto strand = asio::make_strand(TaskExecutor<IoExecutor, false>(*io));
        static_assert(sizeof(strand) <= sizeof(asio::make_strand(*io)));
        // The strand counts its pending work through this preference: it must reach the context.
        static_assert(!std::is_same_v<decltype(asio::prefer(TaskExecutor<IoExecutor, false>(*io),
                                                            execution::outstanding_work.tracked)),
                                      TaskExecutor<IoExecutor, false>>);
        return strand;
    }
    return asio::make_strand(executor);
}

}  // namespace tessary
