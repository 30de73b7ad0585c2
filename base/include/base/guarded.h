// A value bundled with the mutex that guards it, so that shared state cannot be touched unlocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/threadSafety.h"

namespace base {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // A copy of the value as it is now.
    T Get() const {
        MutexLock lock(mu_);
        return value_;
    }

    void Set(T value) {
        MutexLock lock(mu_);
        value_ = std::move(value);
    }

    // Runs fn on the value under the lock and returns what fn returns. fn must not block.
    template <class F>
    decltype(auto) With(F&& fn) {
        MutexLock lock(mu_);
        return std::forward<F>(fn)(value_);
    }

    template <class F>
    decltype(auto) With(F&& fn) const {
        MutexLock lock(mu_);
        return std::forward<F>(fn)(value_);
    }

    // The value under the lock for as long as the handle lives, for a step that reads and changes
    // it in several statements or returns early. The handle must not outlive the Guarded, and its
    // holder must not block.
    class Locked {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

        // Gives the lock up and waits on cv until ready(value) holds or the deadline passes,
        // holding the lock again when it returns: whether ready holds. Whoever changes what ready
        // looks at does so through the Guarded and then notifies cv.
        template <class Clock, class Duration, class Ready>
        bool WaitUntil(std::condition_variable& cv,
                       std::chrono::time_point<Clock, Duration> deadline, Ready ready) {
            return cv.wait_until(lock_, deadline, [&] { return ready(*value_); });
        }

      private:
        friend class Guarded;
        // The mutex's own std::mutex, so that a std::condition_variable waits on it.
        Locked(Mutex& mu, T& value) : lock_(mu.mu_), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    // The analysis cannot follow a lock that a returned handle holds; the handle is the only way
    // to the value it gives.
    Locked Lock() NO_THREAD_SAFETY_ANALYSIS { return Locked(mu_, value_); }

  private:
    mutable Mutex mu_;
    T value_ GUARDED_BY(mu_){};
};

}  // namespace base
