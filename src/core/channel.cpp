/*
 * Implements the registry that abandons pending coroutine waits when an Asio execution context
 * shuts down, and the shutdown signal, a versioned flag shared by one sender and any number of
 * receivers. The sender raises a version counter under the state's mutex on each send and
 * completes every parked wait after releasing the lock; closing completes them the same way
 * without raising the counter. A receiver remembers the last version it saw, so changed() returns
 * at once when the counter moved or the signal closed, and otherwise parks a wait that the next
 * send or close completes.
 */
#include "core/channel.hpp"

#include <algorithm>

namespace tessary {

boost::asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

// Pushes the wait onto the front of an intrusive doubly linked list. Returns false once shutdown()
// has run, so the caller knows no later shutdown will abandon this wait. Adding a wait that is
// already linked changes nothing.
bool WaitRegistry::add(PendingWait* wait) {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        return false;
    }
    if (!wait->linked_) {
        wait->prev_ = nullptr;
        wait->next_ = head_;
        if (head_ != nullptr) {
            head_->prev_ = wait;
        }
        head_ = wait;
        wait->linked_ = true;
    }
    return true;
}

// Unlinks in constant time. A wait that is not linked (never added, already removed, or cleared by
// shutdown) is left alone, so a second call is harmless.
void WaitRegistry::remove(PendingWait* wait) {
    std::lock_guard lock(mutex_);
    if (!wait->linked_) {
        return;
    }
    if (wait->prev_ != nullptr) {
        wait->prev_->next_ = wait->next_;
    } else {
        head_ = wait->next_;
    }
    if (wait->next_ != nullptr) {
        wait->next_->prev_ = wait->prev_;
    }
    wait->prev_ = wait->next_ = nullptr;
    wait->linked_ = false;
}

void WaitRegistry::shutdown() {
    std::vector<std::shared_ptr<PendingWait>> waits;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that add() takes, so no wait can join after the list has been
        // taken.
        shut_down_ = true;
        for (PendingWait* wait = head_; wait != nullptr;) {
            PendingWait* next = wait->next_;
            // A wait whose owner is already going away is skipped: its destructor is about to
            // unlink it and takes nothing more from this context.
            if (auto alive = wait->keep_alive()) {
                // The strong reference keeps each collected wait alive until it has been abandoned
                // below.
                waits.push_back(std::move(alive));
            }
            // Cleared here so that a later remove() from the wait's destructor finds linked_ false
            // and leaves the emptied list alone.
            wait->prev_ = wait->next_ = nullptr;
            wait->linked_ = false;
            wait = next;
        }
        head_ = nullptr;
    }
    // Abandoning destroys coroutine frames, whose destructors may touch channels and this
    // registry again: no lock is held here.
    for (auto& wait : waits) {
        wait->abandon();
    }
}

// ---------------------------------------------------------------------------------------------

ShutdownSender::ShutdownSender(std::shared_ptr<ShutdownState> state) : state_(std::move(state)) {}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}

// The signal this sender held is closed first, so its receivers stop waiting instead of being left
// without a sender.
ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() {
    close();
}

void ShutdownSender::send(bool value) {
    if (!state_) {
        return;
    }
    std::vector<std::shared_ptr<WatchWait>> waits;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->value = value;
        // The counter rises even when the value is unchanged, so every send wakes receivers parked
        // in changed().
        version = ++state_->version;
        // The parked waits are taken out under the lock and completed after it is released, so no
        // completion runs while the mutex is held.
        waits.swap(state_->waits);
    }
    for (auto& wait : waits) {
        wait->complete({}, version);
    }
}

void ShutdownSender::close() {
    if (!state_) {
        return;
    }
    std::vector<std::shared_ptr<WatchWait>> waits;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        // Closing keeps the version unchanged; receivers learn of it through closed().
        version = state_->version;
        waits.swap(state_->waits);
    }
    for (auto& wait : waits) {
        wait->complete({}, version);
    }
    // With the state dropped, later send() and close() calls return at once, so the destructor
    // after a move or an earlier close does nothing.
    state_.reset();
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<ShutdownState> state)
    : state_(std::move(state)) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        // Starts at the current version, so only sends made after construction count. For example,
        // after two sends the version is 2, and a new receiver's first changed() waits for the
        // third.
        seen_ = state_->version;
    }
}

bool ShutdownReceiver::value() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

bool ShutdownReceiver::closed() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

boost::asio::awaitable<void> ShutdownReceiver::stopped() {
    while (!should_stop()) {
        co_await changed();
    }
}

boost::asio::awaitable<void> ShutdownReceiver::changed() {
    // This copy keeps the state alive across the suspension even if the receiver is moved or
    // destroyed meanwhile.
    auto state = state_;
    if (!state) {
        co_return;
    }
    const std::uint64_t seen = seen_;
    std::uint64_t version = 0;
    bool ready = false;
    {
        std::lock_guard lock(state->mutex);
        ready = state->closed || state->version != seen;
        version = state->version;
    }
    if (!ready) {
        // Named rather than written inside the co_await expression: GCC 12 destroys a lambda
        // temporary of such a full-expression one time too many.
        auto initiation = [&state, seen](auto handler) {
            std::lock_guard lock(state->mutex);
            // Checked again under the lock because a send or close may have happened between the
            // first check and this initiation.
            if (state->closed || state->version != seen) {
                WatchWait::start(std::move(handler))->complete({}, state->version);
                return;
            }
            // Waits cancelled since the last send would otherwise pile up here. (clang-tidy 16
            // takes a parameter of a lambda inside a coroutine for the coroutine's own.)
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            std::erase_if(state->waits, [](const auto& wait) { return !wait->pending(); });
            state->waits.push_back(WatchWait::start(std::move(handler)));
        };
        version =
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(boost::system::error_code, std::uint64_t)>(
                initiation, boost::asio::use_awaitable);
    }
    // Reached only when the wait completes. It records the version the completion carried, which
    // is the unchanged version when the completion came from a close.
    seen_ = version;
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool initial) {
    // Both ends share one state, holding the initial value at version 0.
    auto state = std::make_shared<ShutdownState>(initial);
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

}  // namespace tessary
