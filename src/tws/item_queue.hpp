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

#include "core/wait.hpp"

namespace tessary::tws {

// What the reader needs of a queue without knowing its item type.
class QueueWaker {
  public:
    virtual ~QueueWaker() = default;
    // Wakes the consumer when items are queued (see put).
    virtual void wake() = 0;
    // Waits while the queue is full; false once the consumer is gone.
    virtual boost::asio::awaitable<bool> wait_for_room() = 0;
};

template <class T>
class ItemQueue final : public QueueWaker {
  public:
    explicit ItemQueue(std::size_t capacity) : capacity_(capacity) {}
    ItemQueue(const ItemQueue&) = delete;
    ItemQueue& operator=(const ItemQueue&) = delete;

    // Producer: queues the item without waking the consumer, so that a reader can queue every
    // message of one read and wake each consumer once (wake()). `full` tells when the producer
    // should wait_for_room() before the next item. False once the consumer is gone (the item
    // is dropped).
    bool put(T item, bool& full) {
        std::lock_guard lock(mutex_);
        if (consumer_gone_ || finished_) {
            full = false;
            return false;
        }
        items_.push_back(std::move(item));
        full = items_.size() >= capacity_;
        return true;
    }

    void wake() override {
        std::shared_ptr<Wait<boost::system::error_code>> wake;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() && !finished_) {
                return;
            }
            wake = std::move(ready_wait_);
        }
        if (wake) {
            wake->complete({});
        }
    }

    boost::asio::awaitable<bool> wait_for_room() override {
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

    // Producer: queues the item and wakes the consumer, then waits while the queue is full.
    boost::asio::awaitable<bool> push(T item) {
        bool full = false;
        if (!put(std::move(item), full)) {
            co_return false;
        }
        wake();
        if (!full) {
            co_return true;
        }
        co_return co_await wait_for_room();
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

    // Consumer: moves every queued item to the back of `out` (one lock for the lot).
    void take_all(std::deque<T>& out) {
        std::shared_ptr<Wait<bool>> room;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                return;
            }
            if (out.empty()) {
                out.swap(items_);
            } else {
                for (auto& item : items_) {
                    out.push_back(std::move(item));
                }
                items_.clear();
            }
            room = std::move(room_wait_);
        }
        if (room) {
            room->complete(true);
        }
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
