// The client's pending requests: each answer reaches its own request once, late answers are
// dropped, and a lost connection releases every waiter at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "requestTable.h"

namespace {

using namespace std::chrono_literals;
using wa::internal::RequestTable;

// The id put into the send_message member is what lets a test tell afterwards which answer a
// request received.
wa::wire::Response responseWithId(const std::string& id) {
    wa::wire::Response r;
    r.mutable_send_message()->set_id(id);
    return r;
}

TEST(RequestTable, AnswersReachTheirOwnRequestsOnceAndLateOnesAreDropped) {
    RequestTable table;
    auto first = table.Open();
    auto second = table.Open();
    EXPECT_NE(first.Id, 0u) << "0 is the id of pushes";
    EXPECT_NE(first.Id, second.Id);

    // Completed before anyone waits: the table keeps the answer until Await collects it, so a wait
    // of 0 ms is enough below.
    EXPECT_TRUE(table.Complete(second.Id, responseWithId("second")));
    EXPECT_FALSE(table.Complete(second.Id, responseWithId("again"))) << "answered already";
    auto answered = table.Await(std::move(second), 0ms);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->send_message().id(), "second");

    // Copied first, because Await takes the request over by move and the id is still needed for
    // the late answer.
    const auto firstId = first.Id;
    auto unanswered = table.Await(std::move(first), 0ms);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), "request timed out");
    // The time-out has taken the request out of the table, so its id is now as unknown as one that
    // was never handed out.
    EXPECT_FALSE(table.Complete(firstId, responseWithId("late"))) << "nobody waits any more";
    EXPECT_FALSE(table.Complete(firstId + 100, {})) << "never made";
}

TEST(RequestTable, FailAllReleasesEveryWaiterWithItsErrorAndLaterRequestsWork) {
    RequestTable table;
    auto waiting = table.Open();
    auto notYetWaiting = table.Open();
    const auto waitingId = waiting.Id;
    wa::internal::RequestAnswer released;
    // Long enough that only the failure, not the time-out, can end this wait.
    std::thread waiter([&] { released = table.Await(std::move(waiting), 60s); });
    // This may run before or after the thread has entered Await. Both orders must give the same
    // result, so the test needs no sleep.
    table.FailAll("websocket disconnected");
    // The thread writes released, so it may be read only after the join.
    waiter.join();
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), "websocket disconnected");

    auto later = table.Await(std::move(notYetWaiting), 0ms);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "websocket disconnected") << "failed although it was not waiting yet";
    EXPECT_FALSE(table.Complete(waitingId, {})) << "failed requests leave the table";

    // FailAll ends the requests open at that moment; it does not shut the table, so a reconnected
    // client can go on using it.
    auto next = table.Open();
    EXPECT_TRUE(table.Complete(next.Id, responseWithId("next")));
    auto answer = table.Await(std::move(next), 0ms);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->send_message().id(), "next");
}

}  // namespace
