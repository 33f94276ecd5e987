// Bounded channels between a feed task and its consumer, and the latest-value watch that tells
// tasks to stop (ShutdownSignal). Both are thread-safe and built for Asio coroutines: a waiting
// coroutine is resumed on its own executor.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/detail/channel_state.hpp"
#include "core/wait.hpp"

namespace tessary {

// ---------------------------------------------------------------------------------------------
// Bounded channel: many senders, one receiver.

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    // An unconnected sender: every send returns false.
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room. True when the value was queued (or handed over), false once the receiver
    // is gone; the value is then dropped.
    boost::asio::awaitable<bool> send(T value) {
        auto state = state_;
        if (!state) {
            co_return false;
        }
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) {
                co_return false;
            }
            if (state->offer_locked(value)) {
                co_return true;
            }
        }
        // Named, not written inside the co_await expression (GCC 12 destroys such temporaries
        // twice).
        auto initiation = [&state, &value](auto handler) {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) {
                Wait<bool>::start(std::move(handler))->complete(false);
            } else if (state->offer_locked(value)) {
                Wait<bool>::start(std::move(handler))->complete(true);
            } else {
                state->pending_sends.push_back(
                    {std::move(value), Wait<bool>::start(std::move(handler))});
            }
        };
        co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(bool)>(initiation,
                                                                   boost::asio::use_awaitable);
    }

    // True while the receiver exists.
    bool receiver_alive() const {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

  private:
    void release() {
        if (!state_) {
            return;
        }
        std::shared_ptr<Wait<std::optional<T>>> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0 && state_->queue.empty() && state_->pending_sends.empty()) {
                wake = state_->receiver_wait;
            }
        }
        if (wake) {
            wake->complete(std::nullopt);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    // An unconnected receiver: closed and empty.
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; std::nullopt once every sender is gone and everything queued was taken.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        if (!state) {
            co_return std::nullopt;
        }
        {
            std::lock_guard lock(state->mutex);
            if (auto value = state->take_locked()) {
                co_return value;
            }
            if (state->senders == 0) {
                co_return std::nullopt;
            }
        }
        auto initiation = [&state](auto handler) {
            using RecvWait = Wait<std::optional<T>>;
            std::lock_guard lock(state->mutex);
            if (auto value = state->take_locked()) {
                RecvWait::start(std::move(handler))->complete(std::move(value));
            } else if (state->senders == 0) {
                RecvWait::start(std::move(handler))->complete(std::nullopt);
            } else if (state->receiver_wait) {
                state->receiver_wait->arm(std::move(handler));
            } else {
                state->receiver_wait = RecvWait::start(std::move(handler));
            }
        };
        co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::optional<T>)>(
            initiation, boost::asio::use_awaitable);
    }

    // The next value if one is ready, without waiting.
    std::optional<T> try_recv() {
        if (!state_) {
            return std::nullopt;
        }
        std::lock_guard lock(state_->mutex);
        return state_->take_locked();
    }

  private:
    void close() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        std::deque<typename detail::ChannelState<T>::PendingSend> refused;
        std::shared_ptr<Wait<std::optional<T>>> own_wait;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            refused.swap(state_->pending_sends);
            own_wait = state_->receiver_wait;
        }
        for (auto& send : refused) {
            send.wait->complete(false);
        }
        if (own_wait) {
            own_wait->complete(std::nullopt);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding up to `capacity` values (0: every send waits for the receiver).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Latest-value watch of one flag (ShutdownSignal).

using WatchWait = Wait<boost::system::error_code, std::uint64_t>;

struct ShutdownState {
    explicit ShutdownState(bool initial) : value(initial) {}

    std::mutex mutex;
    bool value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::shared_ptr<WatchWait>> waits;
};

class ShutdownSender {
  public:
    ShutdownSender() = default;
    explicit ShutdownSender(std::shared_ptr<ShutdownState> state);
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ShutdownSender(ShutdownSender&& other) noexcept;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    // Closes the signal: every receiver's changed() completes, and does so at once from then on.
    ~ShutdownSender();

    // Stores the value and notifies every receiver (also when the value is unchanged).
    void send(bool value);

  private:
    void close();

    std::shared_ptr<ShutdownState> state_;
};

class ShutdownReceiver {
  public:
    // An unconnected receiver: closed, so it asks to stop.
    ShutdownReceiver() = default;
    explicit ShutdownReceiver(std::shared_ptr<ShutdownState> state);

    bool value() const;
    bool closed() const;
    bool should_stop() const { return value() || closed(); }

    // Completes once a value was sent since this receiver last saw one, or the sender is gone
    // (at once if either already happened), and marks the current value seen. Cancellable, for
    // instance by racing it with a timer through awaitable operators: a cancelled wait marks
    // nothing seen, so the next call still reports the notification it missed.
    boost::asio::awaitable<void> changed();

    // Completes once the signal says stop: true was sent or the sender is gone (at once if so
    // already). Cancellable like changed().
    boost::asio::awaitable<void> stopped();

  private:
    std::shared_ptr<ShutdownState> state_;
    std::uint64_t seen_ = 0;
};

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool initial = false);

}  // namespace tessary
