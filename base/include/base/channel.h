// Bounded blocking queue with close, and the unbuffered hand-off of a single value. These carry a
// session's events to its stream and the "close" from a session's exit to its keep-alive task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/threadSafety.h"

namespace base {

// What became of a pushed value.
enum class PushResult {
    Queued,     // it is in the queue
    Discarded,  // the queue is closed or its consumer has finished: nobody will take it
    TimedOut,   // no room came in time; the value was not queued
};

// A first-in-first-out queue with a fixed capacity, many producers and one consumer.
//
// Producers wait while it is full. The queue also knows where its consumer stands, because a wait
// for room must end when nobody will ever make room:
//  - Pending: the consumer has not started taking yet (the stream handler is still starting the
//    session). Producers on other threads wait; the consumer's own thread never waits for itself:
//    its pushes are appended even beyond the capacity, so nothing is lost and nothing deadlocks.
//  - Draining: the consumer takes entries; producers wait for room as long as it takes.
//  - Finished: the consumer will take nothing more; pushes are discarded at once and waiting
//    producers are released.
// Close is one-shot. After it, pushes are discarded at once; entries already queued can still be
// taken, then Pop reports the end.
//
// All members are safe to call from any thread.
template <class T>
class BoundedQueue {
  public:
    enum class Consumer { Pending, Draining, Finished };

    // The calling thread becomes the consumer.
    explicit BoundedQueue(std::size_t capacity)
        : capacity_(capacity), consumerThread_(std::this_thread::get_id()) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends, waiting for room as long as a consumer may still make it.
    PushResult Push(T value) { return pushUntil(std::move(value), std::nullopt); }

    // Appends, waiting for room at most `timeout`.
    template <class Rep, class Period>
    PushResult PushFor(T value, std::chrono::duration<Rep, Period> timeout) {
        return pushUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
    }

    // Appends the values in order, each as Push would, and wakes the consumer once they are all
    // in (or when one of them has to wait for room), so that it takes them together. Discarded
    // when the queue dropped them; those before may be queued.
    PushResult PushAll(std::vector<T> values) {
        MutexLock lock(mu_);
        bool unannounced = false;
        for (auto& value : values) {
            if (!ready()) {
                if (unannounced)
                    notEmpty_.notify_one();
                unannounced = false;
                notFull_.wait(lock.Native(), [&]() REQUIRES(mu_) { return ready(); });
            }
            if (dropped()) {
                if (unannounced)
                    notEmpty_.notify_one();
                return PushResult::Discarded;
            }
            items_.push_back(std::move(value));
            unannounced = true;
        }
        if (unannounced)
            notEmpty_.notify_one();
        return PushResult::Queued;
    }

    // Takes every entry queued, waiting at most `timeout` for the first; empty as PopFor is.
    template <class Rep, class Period>
    std::vector<T> PopAllFor(std::chrono::duration<Rep, Period> timeout) {
        MutexLock lock(mu_);
        notEmpty_.wait_for(lock.Native(), timeout,
                           [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || woken_; });
        woken_ = false;
        std::vector<T> values;
        values.reserve(items_.size());
        while (!items_.empty()) {
            values.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        if (!values.empty())
            notFull_.notify_all();
        return values;
    }

    // Takes the next entry, waiting at most `timeout` for one. Empty when the time ran out, when
    // Wake was called, or when the queue is closed and empty (Closed() tells which).
    template <class Rep, class Period>
    std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
        MutexLock lock(mu_);
        notEmpty_.wait_for(lock.Native(), timeout,
                           [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || woken_; });
        woken_ = false;
        if (items_.empty())
            return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return value;
    }

    // Ends the consumer's current wait in PopFor, or its next one when it is not waiting, without
    // an entry: the consumer then looks at what else it waits for (its connection, say). Safe from
    // any thread; wakes that come before the consumer's next wait fold into one.
    void Wake() {
        MutexLock lock(mu_);
        woken_ = true;
        notEmpty_.notify_one();
    }

    void Close() {
        MutexLock lock(mu_);
        if (closed_)
            return;
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    void SetConsumer(Consumer state) {
        MutexLock lock(mu_);
        consumer_ = state;
        notFull_.notify_all();
    }

    bool Closed() const {
        MutexLock lock(mu_);
        return closed_;
    }

    std::size_t Size() const {
        MutexLock lock(mu_);
        return items_.size();
    }

  private:
    bool dropped() const REQUIRES(mu_) { return closed_ || consumer_ == Consumer::Finished; }
    bool selfWait() const REQUIRES(mu_) {
        return consumer_ == Consumer::Pending && std::this_thread::get_id() == consumerThread_;
    }
    bool ready() const REQUIRES(mu_) {
        return dropped() || items_.size() < capacity_ || selfWait();
    }

    PushResult pushUntil(T value, std::optional<std::chrono::steady_clock::time_point> deadline) {
        MutexLock lock(mu_);
        auto ready = [&]() REQUIRES(mu_) { return this->ready(); };
        if (deadline) {
            if (!notFull_.wait_until(lock.Native(), *deadline, ready))
                return PushResult::TimedOut;
        } else {
            notFull_.wait(lock.Native(), ready);
        }
        if (dropped())
            return PushResult::Discarded;
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
        return PushResult::Queued;
    }

    const std::size_t capacity_;
    const std::thread::id consumerThread_;
    mutable Mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    bool woken_ GUARDED_BY(mu_) = false;
    Consumer consumer_ GUARDED_BY(mu_) = Consumer::Pending;
};

// An unbuffered hand-off: Offer waits until a taker has taken the value (or the time runs out),
// TryTake takes a value on offer without waiting, WaitFor sleeps until a value is on offer or the
// time runs out. After Close, offers fail at once. Safe from any thread.
template <class T>
class Handoff {
  public:
    // True when the value was taken within `timeout`. A value not taken in time is withdrawn.
    template <class Rep, class Period>
    bool Offer(T value, std::chrono::duration<Rep, Period> timeout) {
        MutexLock lock(mu_);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // One offer at a time: a second offerer waits for the first to finish.
        if (!cv_.wait_until(lock.Native(), deadline,
                            [&]() REQUIRES(mu_) { return closed_ || !offered_; }))
            return false;
        if (closed_)
            return false;
        offered_ = std::move(value);
        const auto ticket = ++tickets_;
        cv_.notify_all();
        cv_.wait_until(lock.Native(), deadline,
                       [&]() REQUIRES(mu_) { return takenTicket_ >= ticket || closed_; });
        if (takenTicket_ >= ticket)
            return true;
        offered_.reset();  // not taken in time (or closed meanwhile): withdraw
        cv_.notify_all();
        return false;
    }

    std::optional<T> TryTake() {
        MutexLock lock(mu_);
        return takeLocked();
    }

    // Waits until a value is on offer or the time runs out; takes nothing.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
        MutexLock lock(mu_);
        return cv_.wait_for(lock.Native(), timeout, [&]() REQUIRES(mu_) {
            return offered_.has_value() || closed_;
        }) && offered_.has_value();
    }

    void Close() {
        MutexLock lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    bool Closed() const {
        MutexLock lock(mu_);
        return closed_;
    }

  private:
    std::optional<T> takeLocked() REQUIRES(mu_) {
        if (!offered_)
            return std::nullopt;
        std::optional<T> value = std::move(offered_);
        offered_.reset();
        takenTicket_ = tickets_;
        cv_.notify_all();
        return value;
    }

    mutable Mutex mu_;
    std::condition_variable cv_;
    std::optional<T> offered_ GUARDED_BY(mu_);
    uint64_t tickets_ GUARDED_BY(mu_) = 0;
    uint64_t takenTicket_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
