// A value behind its own mutex, reachable only while the mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace tessary {

template <class T>
class Guarded {
  public:
    // Holds the mutex for as long as it lives; gives access to the value.
    class Lock {
      public:
        explicit Lock(Guarded& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock() { return Lock(*this); }

    // Locks, copies the value out and unlocks.
    T get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    // Locks, stores and unlocks.
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }

  private:
    std::mutex mutex_;
    T value_;
};

}  // namespace tessary
