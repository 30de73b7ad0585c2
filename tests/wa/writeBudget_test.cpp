// The bound of a client's write queue: senders wait for room with an end, the I/O thread's own
// replies never wait, and a written (or dropped) frame frees its place exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "writeBudget.h"

namespace {

using namespace std::chrono_literals;
using wa::internal::WriteBudget;
using wa::internal::WriteSlot;
using Clock = std::chrono::steady_clock;

TEST(WriteBudget, AFullQueueTurnsSendersAwayAtTheirDeadlineButNotTheIoThread) {
    WriteBudget budget(2);
    std::vector<WriteSlot> held;
    for (int i = 0; i < 2; ++i) {
        auto slot = budget.Acquire(Clock::now());
        ASSERT_TRUE(slot) << "room for " << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(budget.Acquire(Clock::now() + 20ms)) << "full";
    WriteSlot reply = budget.Force();
    EXPECT_EQ(budget.Used(), 3u) << "a reply of the I/O thread goes over the bound";

    WriteSlot moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(budget.Used(), 3u) << "a moved slot is still one place";
    moved = WriteSlot();
    reply = WriteSlot();
    EXPECT_EQ(budget.Used(), 1u);
    EXPECT_TRUE(budget.Acquire(Clock::now())) << "freed places take new frames";
}

TEST(WriteBudget, AWrittenFrameLetsAWaitingSenderIn) {
    WriteBudget budget(1);
    auto first = budget.Acquire(Clock::now());
    ASSERT_TRUE(first);
    std::optional<WriteSlot> second;
    // Long enough that only the freed place, not the deadline, can end this wait.
    std::thread sender([&] {
        if (auto slot = budget.Acquire(Clock::now() + 60s))
            second = std::move(*slot);
    });
    first.reset();
    sender.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(budget.Used(), 1u);
}

}  // namespace
