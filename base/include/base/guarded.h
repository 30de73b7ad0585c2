// A value bundled with the mutex that guards it, so that shared state cannot be touched unlocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace base {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // A copy of the value as it is now.
    T Get() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    void Set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }

    // Runs fn on the value under the lock and returns what fn returns. fn must not block.
    template <class F>
    decltype(auto) With(F&& fn) {
        std::lock_guard lock(mu_);
        return std::forward<F>(fn)(value_);
    }

    template <class F>
    decltype(auto) With(F&& fn) const {
        std::lock_guard lock(mu_);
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
        Locked(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked Lock() { return Locked(mu_, value_); }

  private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace base
