#include "mode_run.hpp"

namespace tessary {

// No mode runs yet: start-up ends successfully after the mode line.
boost::asio::awaitable<Result<void>> run_mode_loop(Runtime&, Args&, std::string, FeedMode) {
    co_return Result<void>{};
}

}  // namespace tessary
