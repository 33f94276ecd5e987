#include "direct_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "ibkr/ibkr_client.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when it inlines a
// co_spawn awaited inside a coroutine (a false positive: both use Asio's aligned operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

IbkrSettings ibkr_settings(const Args& args) {
    return IbkrSettings{args.host, args.port, args.client_id, args.ibkr_rows};
}

// `runtime` runs this coroutine (the mode-run loop awaits it at once), so it outlives it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<Result<RunOutcome>> run_direct_ibkr(Runtime& runtime, std::string symbol, Args args,
                                                    ModeRunHooks hooks) {
    const auto executor = runtime.executor();

    SharedState state = make_shared_state(shared_state_options(args, symbol), nullptr);
    auto [shutdown, shutdown_rx] = make_shutdown_signal(false);

    // The connection runs on the workers; this thread only waits for it.
    auto starting = start_direct_feed(ibkr_settings(args), symbol, shutdown_rx);
    Result<DirectFeed> feed =
        co_await asio::co_spawn(executor, std::move(starting), asio::use_awaitable);
    if (!feed) {
        // The signal closes without having been set: nothing was started that waits for it.
        co_return tl::unexpected(std::move(feed.error()));
    }

    Result<RunOutcome> outcome =
        run_feed_pipeline(executor, args, symbol, std::move(state), std::move(feed->channels),
                          std::move(shutdown), std::move(shutdown_rx), hooks);

    const bool program_ends = !outcome || std::holds_alternative<RunOutcome::Quit>(outcome->value);
    if (program_ends) {
        asio::steady_timer timer(co_await asio::this_coro::executor, kDirectCloseWait);
        auto released = feed->released.stopped();
        auto timed_out = timer.async_wait(asio::use_awaitable);
        co_await (std::move(released) || std::move(timed_out));
    }
    co_return outcome;
}

}  // namespace tessary
