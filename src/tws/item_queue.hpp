// The queue between a connection's reader and one request's consumer. Unlike the feed channels
// its wait for data takes nothing out of the queue: a consumer can race ready() with another
// wait (its shutdown signal, say) and lose no item when the other wait wins.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/detail/channel_state.hpp"

namespace tessary::tws {

template <class T>
class ItemQueue {
  public:
    explicit ItemQueue(std::size_t capacity) : capacity_(capacity) {}
    ItemQueue(const ItemQueue&) = delete;
    ItemQueue& operator=(const ItemQueue&) = delete;

    // Producer: queues the item, then waits while the queue is full, so a slow consumer slows
    // the reader down instead of growing the queue. False once the consumer is gone.
    boost::asio::awaitable<bool> push(T item) {
        std::shared_ptr<Wait<boost::system::error_code>> wake;
        {
            std::lock_guard lock(mutex_);
            if (consumer_gone_) {
                co_return false;
            }
            items_.push_back(std::move(item));
            wake = std::move(ready_wait_);
            if (items_.size() < capacity_) {
                if (wake) {
                    wake->complete({});
                }
                co_return true;
            }
        }
        if (wake) {
            wake->complete({});
        }
        auto initiation = [this](auto handler) {
            std::lock_guard lock(mutex_);
            if (consumer_gone_) {
                Wait<bool>::start(std::move(handler))->complete(false);
            } else if (items_.size() < capacity_) {
                Wait<bool>::start(std::move(handler))->complete(true);
            } else {
                room_wait_ = Wait<bool>::start(std::move(handler));
            }
        };
        co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(bool)>(initiation,
                                                                   boost::asio::use_awaitable);
    }

    // Producer: no more items will come.
    void finish() {
        std::shared_ptr<Wait<boost::system::error_code>> wake;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            wake = std::move(ready_wait_);
        }
        if (wake) {
            wake->complete({});
        }
    }

    // Consumer: completes once an item is queued or the stream has finished (at once if so
    // already). Cancellable; a cancelled wait takes nothing.
    boost::asio::awaitable<void> ready() {
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty() || finished_) {
                co_return;
            }
        }
        auto initiation = [this](auto handler) {
            std::lock_guard lock(mutex_);
            auto wait = Wait<boost::system::error_code>::start(std::move(handler));
            if (!items_.empty() || finished_) {
                wait->complete({});
            } else {
                ready_wait_ = std::move(wait);
            }
        };
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(boost::system::error_code)>(
            initiation, boost::asio::use_awaitable);
    }

    // Consumer: the next item, if one is queued.
    std::optional<T> try_take() {
        std::shared_ptr<Wait<bool>> room;
        std::optional<T> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                return std::nullopt;
            }
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            if (items_.size() < capacity_) {
                room = std::move(room_wait_);
            }
        }
        if (room) {
            room->complete(true);
        }
        return item;
    }

    // Consumer: true once the stream has finished and every item was taken.
    bool ended() const {
        std::lock_guard lock(mutex_);
        return finished_ && items_.empty();
    }

    // Consumer: gone for good; queued items are dropped and the producer is released.
    void close() {
        std::shared_ptr<Wait<bool>> room;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            consumer_gone_ = true;
            dropped.swap(items_);
            room = std::move(room_wait_);
        }
        if (room) {
            room->complete(false);
        }
    }

  private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool finished_ = false;
    bool consumer_gone_ = false;
    std::shared_ptr<Wait<boost::system::error_code>> ready_wait_;
    std::shared_ptr<Wait<bool>> room_wait_;
};

}  // namespace tessary::tws
