// A value bound to its mutex: a holder of the lock that waits gives it up meanwhile, so that
// another thread can change the value, and wakes to the change or ends at its deadline.
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Guarded, AWaitingHolderSeesAChangeMadeMeanwhileOrEndsAtItsDeadline) {
    base::Guarded<int> value{0};
    std::condition_variable changed;

    std::jthread writer([&] {
        std::this_thread::sleep_for(20ms);
        value.Set(7);
        changed.notify_all();
    });
    {
        auto locked = value.Lock();
        EXPECT_TRUE(locked.WaitUntil(changed, std::chrono::steady_clock::now() + 10s,
                                     [](const int& v) { return v == 7; }));
        // Held again on return: the value is read and changed under the lock.
        EXPECT_EQ(*locked, 7);
        *locked = 8;
    }
    EXPECT_EQ(value.Get(), 8);

    // Nobody changes it: false once the deadline has passed, with the lock held again.
    auto locked = value.Lock();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(locked.WaitUntil(changed, start + 30ms, [](const int& v) { return v == 9; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(*locked, 8);
}

}  // namespace
