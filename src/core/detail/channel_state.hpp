// Internals of the bounded channel: the shared state of one channel.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wait.hpp"

namespace tessary::detail {

template <class T>
struct ChannelState {
    struct PendingSend {
        T value;
        std::shared_ptr<Wait<bool>> wait;
    };

    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    // The next value, if any, moving the first waiting senders into the freed room.
    std::optional<T> take_locked() {
        std::optional<T> value;
        if (!queue.empty()) {
            value.emplace(std::move(queue.front()));
            queue.pop_front();
        } else if (!pending_sends.empty()) {
            value.emplace(std::move(pending_sends.front().value));
            pending_sends.front().wait->complete(true);
            pending_sends.pop_front();
        }
        while (!pending_sends.empty() && queue.size() < capacity) {
            queue.push_back(std::move(pending_sends.front().value));
            pending_sends.front().wait->complete(true);
            pending_sends.pop_front();
        }
        return value;
    }

    // Queues the value or hands it to the waiting receiver when that needs no waiting.
    // Leaves the value untouched and returns false when the sender has to wait.
    bool offer_locked(T& value) {
        if (receiver_wait && receiver_wait->pending()) {
            receiver_wait->complete(std::optional<T>(std::move(value)));
            return true;
        }
        if (pending_sends.empty() && queue.size() < capacity) {
            queue.push_back(std::move(value));
            return true;
        }
        return false;
    }

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> queue;
    std::deque<PendingSend> pending_sends;
    // The receiver's one wait, armed again for every park: parking and handing a value over
    // allocate nothing of their own.
    std::shared_ptr<Wait<std::optional<T>>> receiver_wait;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace tessary::detail
