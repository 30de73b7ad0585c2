#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::BoundedQueue;
using base::Handoff;
using base::PushResult;
using Consumer = BoundedQueue<int>::Consumer;

namespace {

// Runs fn on another thread and reports whether it finished within the time.
template <class F>
bool finishesWithin(std::chrono::milliseconds limit, F fn) {
    // The future of std::async waits in its destructor, so this returns only after fn has ended,
    // even with a false result; references captured by fn therefore stay valid.
    auto done = std::async(std::launch::async, fn);
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST(BoundedQueue, KeepsOrderAndWaitsWhileFull) {
    BoundedQueue<int> q(2);
    q.SetConsumer(Consumer::Draining);
    std::atomic<bool> thirdQueued{false};
    std::thread producer([&] {
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(q.Push(i), PushResult::Queued);
        thirdQueued = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(thirdQueued) << "a producer must wait while the queue is full";
    // Taking 1 makes room for 3. The join has to come after this pop, since the producer cannot
    // finish while the queue is full.
    EXPECT_EQ(q.PopFor(1s), 1);
    producer.join();
    EXPECT_EQ(q.PopFor(1s), 2);
    EXPECT_EQ(q.PopFor(1s), 3);
    EXPECT_EQ(q.PopFor(10ms), std::nullopt);
    EXPECT_FALSE(q.Closed());
}

TEST(BoundedQueue, CloseReleasesWaitersAndKeepsQueuedEntries) {
    BoundedQueue<int> q(1);
    q.SetConsumer(Consumer::Draining);
    ASSERT_EQ(q.Push(1), PushResult::Queued);
    // With capacity 1 taken by the first entry, this push can end only through the close.
    auto waiting = std::async(std::launch::async, [&] { return q.Push(2); });
    std::this_thread::sleep_for(50ms);
    q.Close();
    q.Close();  // one-shot: a second close changes nothing
    EXPECT_EQ(waiting.get(), PushResult::Discarded);
    EXPECT_EQ(q.Push(3), PushResult::Discarded);
    EXPECT_EQ(q.PopFor(10ms), 1) << "entries queued before the close are still delivered";
    EXPECT_EQ(q.PopFor(10ms), std::nullopt);
    EXPECT_TRUE(q.Closed());
}

TEST(BoundedQueue, FinishedConsumerDiscardsAtOnce) {
    BoundedQueue<int> q(1);
    q.SetConsumer(Consumer::Draining);
    ASSERT_EQ(q.Push(1), PushResult::Queued);
    auto waiting = std::async(std::launch::async, [&] { return q.Push(2); });
    std::this_thread::sleep_for(50ms);
    // Nothing is popped here, so the queue stays full and the waiting push is released by the
    // state change alone.
    q.SetConsumer(Consumer::Finished);
    EXPECT_EQ(waiting.get(), PushResult::Discarded);
    EXPECT_TRUE(finishesWithin(1s, [&] { EXPECT_EQ(q.Push(3), PushResult::Discarded); }));
}

TEST(BoundedQueue, PendingConsumerNeverWaitsForItself) {
    // The consumer's own thread (which created the queue) may queue events before it starts
    // draining, e.g. when starting the session fails; it must not wait for room it would make.
    BoundedQueue<int> q(1);
    ASSERT_EQ(q.Push(1), PushResult::Queued);
    // SetConsumer has not been called and this is the creating thread, so the second entry exceeds
    // the capacity of 1.
    EXPECT_EQ(q.Push(2), PushResult::Queued);
    EXPECT_EQ(q.Size(), 2u);

    // Another thread waits while the consumer is pending.
    EXPECT_EQ(std::async(std::launch::async, [&] { return q.PushFor(3, 50ms); }).get(),
              PushResult::TimedOut);
}

TEST(BoundedQueue, PushForGivesUpAfterTheTime) {
    BoundedQueue<int> q(1);
    q.SetConsumer(Consumer::Draining);
    ASSERT_EQ(q.Push(1), PushResult::Queued);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.PushFor(2, 100ms), PushResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The value that timed out is not left behind in the queue.
    EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, WakeEndsOneWaitWithoutAnEntry) {
    BoundedQueue<int> q(2);
    q.SetConsumer(Consumer::Draining);
    // A consumer already waiting, with a wait far longer than the test.
    auto waiting = std::async(std::launch::async, [&] { return q.PopFor(60s); });
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    q.Wake();
    // Ten seconds is well short of the 60s wait, so a ready result comes from the wake and not
    // from expiry.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wake did not end the wait";
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_FALSE(q.Closed());

    // Wakes before the next wait fold into one, and they leave the entries alone.
    q.Wake();
    q.Wake();
    EXPECT_EQ(q.PopFor(60s), std::nullopt);
    EXPECT_EQ(q.PopFor(10ms), std::nullopt) << "the second wake must not carry over";
    ASSERT_EQ(q.Push(7), PushResult::Queued);
    q.Wake();
    // A pending wake does not hide an entry: 7 is returned, not nullopt.
    EXPECT_EQ(q.PopFor(60s), 7);
    EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(Handoff, OfferWaitsUntilTaken) {
    Handoff<std::string> h;
    auto offer = std::async(std::launch::async, [&] { return h.Offer("close", 2s); });
    // Waiting for the offer first keeps TryTake from running before the other thread has made it.
    ASSERT_TRUE(h.WaitFor(1s));
    EXPECT_EQ(h.TryTake(), "close");
    EXPECT_TRUE(offer.get());
    EXPECT_EQ(h.TryTake(), std::nullopt) << "a taken value is gone";
}

TEST(Handoff, OfferNotTakenInTimeIsWithdrawn) {
    Handoff<std::string> h;
    // Nobody takes the value, so Offer gives up after 50ms and later calls find nothing.
    EXPECT_FALSE(h.Offer("close", 50ms));
    EXPECT_EQ(h.TryTake(), std::nullopt);
    EXPECT_FALSE(h.WaitFor(10ms));
}

TEST(Handoff, CloseFailsOffersAndWakesWaiters) {
    Handoff<std::string> h;
    auto offer = std::async(std::launch::async, [&] { return h.Offer("close", 5s); });
    std::this_thread::sleep_for(50ms);
    h.Close();
    EXPECT_FALSE(offer.get());
    EXPECT_FALSE(h.Offer("again", 1s));
    // Only the duration matters here: on a closed handoff the 5s wait must end early.
    EXPECT_TRUE(finishesWithin(1s, [&] { h.WaitFor(5s); }));
}

// Values pushed together are taken together, in order, and a batch larger than the room waits for
// the consumer (which it wakes) instead of overfilling the queue or hanging.
TEST(BoundedQueue, PushAllIsTakenTogetherAndWaitsForRoom) {
    BoundedQueue<int> q(2);
    q.SetConsumer(Consumer::Draining);
    EXPECT_EQ(q.PushAll({1, 2}), PushResult::Queued);
    EXPECT_EQ(q.PopAllFor(1s), (std::vector<int>{1, 2}));
    EXPECT_TRUE(q.PopAllFor(10ms).empty());

    std::vector<int> taken;
    std::thread consumer([&] {
        while (taken.size() < 5) {
            auto some = q.PopAllFor(1s);
            EXPECT_LE(some.size(), 2u) << "the queue never holds more than its capacity";
            if (some.empty())
                break;
            taken.insert(taken.end(), some.begin(), some.end());
        }
    });
    EXPECT_TRUE(finishesWithin(2s, [&] {
        EXPECT_EQ(q.PushAll({3, 4, 5, 6, 7}), PushResult::Queued);
    }));
    consumer.join();
    EXPECT_EQ(taken, (std::vector<int>{3, 4, 5, 6, 7}));

    q.Close();
    EXPECT_EQ(q.PushAll({8}), PushResult::Discarded);
}
