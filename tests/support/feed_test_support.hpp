// Helpers shared by the relay and band client tests: watching a channel end, and MessagePack
// envelopes with every integer written as uint 64.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "msgpack_writer.hpp"

namespace tessary {

// Drains a receiver on the runtime and reports when its channel has closed (every sender gone,
// that is: the task that held them ended). Values received meanwhile are counted.
template <class T>
class ChannelEnd {
  public:
    ChannelEnd(boost::asio::any_io_executor executor, Receiver<T> receiver)
        : state_(std::make_shared<State>()) {
        auto done = state_->done.get_future().share();
        done_ = done;
        boost::asio::co_spawn(
            executor,
            [](Receiver<T> rx, std::shared_ptr<State> state) -> boost::asio::awaitable<void> {
                // Named: GCC 12 miscompiles a co_await on a temporary in a while condition.
                while (auto value = co_await rx.recv()) {
                    ++state->received;
                }
                state->done.set_value();
            }(std::move(receiver), state_),
            boost::asio::detached);
    }

    bool ended_within(std::chrono::milliseconds timeout) const {
        return done_.wait_for(timeout) == std::future_status::ready;
    }
    std::size_t received() const { return state_->received.load(); }

  private:
    struct State {
        std::promise<void> done;
        std::atomic<std::size_t> received{0};
    };
    std::shared_ptr<State> state_;
    std::shared_future<void> done_;
};

// An envelope holding one depth insert at `position` on the bid side.
inline std::string depth_envelope(std::uint64_t seq, std::uint64_t position, double price) {
    MsgpackWriter w;
    w.map(9)
        .str("seq")
        .uint64(seq)
        .str("type")
        .str("depth")
        .str("symbol")
        .str("ABAT")
        .str("position")
        .uint64(position)
        .str("operation")
        .uint64(0)
        .str("side")
        .str("bid")
        .str("price")
        .float64(price)
        .str("size")
        .uint64(100)
        .str("exchange")
        .str("NSDQ");
    return w.bytes();
}

}  // namespace tessary
