// A value bundled with the mutex that guards it, so that shared state cannot be touched unlocked.
#pragma once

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

  private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace base
