// One parked coroutine (Wait) and the per-context registry that frees parked coroutines at
// shutdown: what the channel, the watch and the TWS request queues complete their waits with.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessary {

// One suspended operation, as the wait registry of its execution context sees it. The registry
// links its operations through these fields (guarded by the registry's mutex), so tracking a
// wait costs no allocation.
class PendingWait {
  public:
    virtual ~PendingWait() = default;
    // Destroys the waiting handler without running it (the execution context is shutting down).
    virtual void abandon() = 0;
    // The owning pointer, or nothing when the operation is being destroyed.
    virtual std::shared_ptr<PendingWait> keep_alive() = 0;

  private:
    friend class WaitRegistry;
    PendingWait* prev_ = nullptr;
    PendingWait* next_ = nullptr;
    bool linked_ = false;
};

// Per execution context: the operations parked in channels and watches. A coroutine parked in a
// channel owns (through its frame) the channel that owns its handler, so nothing would ever free
// either; when the context shuts down the registry destroys those handlers, as Asio does with
// its own pending operations.
class WaitRegistry : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;

    explicit WaitRegistry(boost::asio::execution_context& context);

    // False once the context is shutting down: the wait is then not tracked.
    bool add(PendingWait* wait);
    // Does nothing for a wait that is not linked (any more).
    void remove(PendingWait* wait);

  private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    PendingWait* head_ = nullptr;
};

// One waiting coroutine: completed exactly once per arming, by a value, a cancellation or the
// shutdown of its execution context, whichever comes first. Completion is deferred to the
// coroutine's own executor, never run inline: when the completing thread runs that executor's
// context, the coroutine runs on it next, after the current handler, instead of waking another
// thread. It holds that executor's work until then. A wait can be armed again once completed,
// so a channel reuses one for its receiver. Waits whose first argument is an error code can be
// cancelled through the handler's cancellation slot.
template <class... Args>
class Wait final : public PendingWait, public std::enable_shared_from_this<Wait<Args...>> {
  public:
    using Handler = boost::asio::any_completion_handler<void(Args...)>;
    static constexpr bool kCancellable =
        std::is_same_v<std::tuple_element_t<0, std::tuple<Args...>>, boost::system::error_code>;

    template <class H>
    static std::shared_ptr<Wait> start(H handler) {
        auto wait = std::make_shared<Wait>();
        wait->arm(std::move(handler));
        return wait;
    }

    ~Wait() override {
        if (registry_ != nullptr) {
            registry_->remove(this);
        }
    }

    // Parks `handler` here; the wait must not be pending.
    template <class H>
    void arm(H handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        {
            std::lock_guard lock(mutex_);
            slot_ = slot;
            cancel_installed_ = false;
            executor_ =
                boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
            handler_.emplace(std::move(handler));
        }
        auto& registry = boost::asio::use_service<WaitRegistry>(context);
        if (registry.add(this)) {
            std::lock_guard lock(mutex_);
            registry_ = &registry;
        }
        if constexpr (kCancellable) {
            if (slot.is_connected()) {
                slot.template emplace<CancelWait>(CancelWait{this->weak_from_this()});
                std::lock_guard lock(mutex_);
                cancel_installed_ = true;
            }
        }
    }

    // Defers the handler with these arguments; false when the wait was already completed.
    bool complete(Args... args) {
        std::optional<Handler> handler;
        boost::asio::any_io_executor executor;
        WaitRegistry* registry = nullptr;
        bool cancel_installed = false;
        boost::asio::cancellation_slot slot;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) {
                return false;
            }
            handler.swap(handler_);
            executor = std::move(executor_);
            registry = std::exchange(registry_, nullptr);
            cancel_installed = cancel_installed_;
            slot = slot_;
        }
        if (registry != nullptr) {
            registry->remove(this);
        }
        boost::asio::defer(executor, [h = std::move(*handler), slot, cancel_installed,
                                      ... args = std::move(args)]() mutable {
            if (cancel_installed) {
                slot.clear();
            }
            std::move(h)(std::move(args)...);
        });
        return true;
    }

    // Completes with operation_aborted.
    void cancel() requires kCancellable {
        std::tuple<Args...> args{};
        std::get<0>(args) = boost::asio::error::operation_aborted;
        std::apply([this](auto&&... a) { complete(std::move(a)...); }, std::move(args));
    }

    bool pending() const {
        std::lock_guard lock(mutex_);
        return handler_.has_value();
    }

    void abandon() override {
        boost::asio::any_io_executor executor;
        std::optional<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            handler.swap(handler_);
            executor = std::move(executor_);
            registry_ = nullptr;
        }
        // The handler (and the coroutine frame it owns) goes here, outside the lock.
    }

    std::shared_ptr<PendingWait> keep_alive() override { return this->weak_from_this().lock(); }

  private:
    struct CancelWait {
        std::weak_ptr<Wait> wait;
        void operator()(boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) {
                return;
            }
            if (auto w = wait.lock()) {
                w->cancel();
            }
        }
    };

    mutable std::mutex mutex_;
    std::optional<Handler> handler_;
    boost::asio::any_io_executor executor_;
    boost::asio::cancellation_slot slot_;
    bool cancel_installed_ = false;
    WaitRegistry* registry_ = nullptr;
};

}  // namespace tessary
