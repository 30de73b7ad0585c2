// The pauses between a client's reconnection attempts.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace wa::internal {

// The minimum first, doubled after each attempt up to the maximum. The pauses start again from the
// minimum only after a login that lasted: a connection that the network drops right after it
// opened, or right after its login, keeps backing off, so that a device refused again and again
// does not hammer the network at the shortest pause.
//
// Used on one thread (the client's I/O thread); times are passed in, so that tests set them.
class Backoff {
  public:
    using Clock = std::chrono::steady_clock;

    // stable: how long a login must last before the pauses start again from the minimum.
    Backoff(std::chrono::milliseconds min, std::chrono::milliseconds max,
            std::chrono::milliseconds stable)
        : min_(min), max_(max), stable_(stable), next_(min) {}

    // The pause before the next attempt.
    std::chrono::milliseconds Next() {
        const auto pause = next_;
        next_ = std::min(next_ * 2, max_);
        return pause;
    }

    // A connection logged in at `at`.
    void LoggedIn(Clock::time_point at) { loggedInAt_ = at; }

    // The connection ended at `at`; it counts as lasting when it was logged in for long enough.
    void Ended(Clock::time_point at) {
        if (loggedInAt_ && at - *loggedInAt_ >= stable_)
            next_ = min_;
        loggedInAt_.reset();
    }

  private:
    std::chrono::milliseconds min_, max_, stable_, next_;
    std::optional<Clock::time_point> loggedInAt_;
};

}  // namespace wa::internal
