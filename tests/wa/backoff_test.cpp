// The pauses between reconnection attempts, and when they start again from the shortest.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "backoff.h"

namespace {

using namespace std::chrono_literals;
using wa::internal::Backoff;

// What happens between two attempts: the connection logged in and lasted this long, or it never
// logged in (nullopt).
struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> connections;
    std::vector<std::chrono::milliseconds> pauses;  // the pause after each connection ended
};

const Case kCases[] = {
    {"NeverLoggedInDoubles", {std::nullopt, std::nullopt, std::nullopt}, {2s, 4s, 8s}},
    {"DroppedRightAfterLoginKeepsBackingOff", {100ms, 100ms, 2s}, {2s, 4s, 8s}},
    {"LoginThatLastedStartsOver", {100ms, 10s, 100ms}, {2s, 1s, 2s}},
    {"PausesStopAtTheMaximum",
     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9s},
     {2s, 4s, 8s, 16s, 30s, 30s}},
};

class BackoffTest : public ::testing::TestWithParam<Case> {};

TEST_P(BackoffTest, Pauses) {
    Backoff backoff(1s, 30s, 10s);
    auto now = Backoff::Clock::now();
    ASSERT_EQ(backoff.Next(), 1s) << "the first pause is the minimum";
    std::vector<std::chrono::milliseconds> pauses;
    for (const auto& lasted : GetParam().connections) {
        if (lasted) {
            backoff.LoggedIn(now);
            now += *lasted;
        }
        backoff.Ended(now);
        pauses.push_back(backoff.Next());
        now += 1min;  // the pause itself does not count as a login that lasted
    }
    EXPECT_EQ(pauses, GetParam().pauses);
}

INSTANTIATE_TEST_SUITE_P(Reconnection, BackoffTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
