// How many frames may wait to be written on a client's connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/threadSafety.h"

namespace wa::internal {

class WriteBudget;

// One frame's place among those waiting to be written; the place is free again when the slot goes
// (the frame was written, or dropped with its connection). Move-only.
class WriteSlot {
  public:
    WriteSlot() = default;
    WriteSlot(WriteSlot&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    WriteSlot& operator=(WriteSlot&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::exchange(other.budget_, nullptr);
        }
        return *this;
    }
    WriteSlot(const WriteSlot&) = delete;
    WriteSlot& operator=(const WriteSlot&) = delete;
    ~WriteSlot() { release(); }

  private:
    friend class WriteBudget;
    explicit WriteSlot(WriteBudget* budget) : budget_(budget) {}
    inline void release();

    WriteBudget* budget_ = nullptr;
};

// The bound of a connection's write queue, counted from the moment a frame is handed over until it
// has been written. A thread that sends waits for room, with an end; the I/O thread's own replies
// (pongs, acknowledgements, the challenge's answer) never wait and may go over the bound, since
// they are few: one per frame read at most, and reading stops while events pile up.
//
// All members are safe from any thread. The budget must outlive its slots.
class WriteBudget {
  public:
    explicit WriteBudget(std::size_t capacity) : capacity_(capacity) {}
    WriteBudget(const WriteBudget&) = delete;
    WriteBudget& operator=(const WriteBudget&) = delete;

    // A slot once one is free; none when none came free by the deadline.
    std::optional<WriteSlot> Acquire(std::chrono::steady_clock::time_point deadline) {
        base::MutexLock lock(mu_);
        if (!room_.wait_until(lock.Native(), deadline,
                              [&]() REQUIRES(mu_) { return used_ < capacity_; }))
            return std::nullopt;
        ++used_;
        return WriteSlot(this);
    }

    // A slot at once, over the bound if need be.
    WriteSlot Force() {
        base::MutexLock lock(mu_);
        ++used_;
        return WriteSlot(this);
    }

    std::size_t Used() const {
        base::MutexLock lock(mu_);
        return used_;
    }

  private:
    friend class WriteSlot;
    void release() {
        {
            base::MutexLock lock(mu_);
            --used_;
        }
        room_.notify_one();
    }

    const std::size_t capacity_;
    mutable base::Mutex mu_;
    std::condition_variable room_;
    std::size_t used_ GUARDED_BY(mu_) = 0;
};

void WriteSlot::release() {
    if (budget_)
        std::exchange(budget_, nullptr)->release();
}

}  // namespace wa::internal
