// The counters' registry and the text format it writes: label values escaped as the format asks,
// whole numbers without an exponent, every label value listed from the start, counts from many
// threads summed exactly, and the last outcome the latest one.
#include "iutils/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MetricsText, SamplesEscapeTheirLabelValuesAndWriteWholeNumbersPlainly) {
    struct Case {
        iutils::MetricLabels labels;
        double value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, 0, "m 0\n"},
        {{}, 1e15, "m 1000000000000000\n"},
        {{}, 0.25, "m 0.25\n"},
        {{{"a", "x"}, {"b", "y"}}, 3, "m{a=\"x\",b=\"y\"} 3\n"},
        {{{"jid", "back\\slash \"quoted\"\nnext"}},
         1,
         "m{jid=\"back\\\\slash \\\"quoted\\\"\\nnext\"} 1\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        iutils::WriteSample(out, "m", c.labels, c.value);
        EXPECT_EQ(out, c.line);
    }
}

TEST(MetricsText, EveryLabelValueIsListedFromTheStart) {
    iutils::Metrics metrics;
    std::string text;
    metrics.WriteText(text);
    for (const auto kind : iutils::kEventKinds) {
        EXPECT_NE(
            text.find("kestrune_events_handled_total{kind=\"" + std::string(kind) + "\"} 0\n"),
            std::string::npos)
            << kind;
    }
    EXPECT_NE(
        text.find("kestrune_backend_calls_total{call=\"queryProfileOssUrl\",outcome=\"notSent\"} "
                  "0\n"),
        std::string::npos);
    EXPECT_NE(text.find("# TYPE kestrune_messages_stored_total counter\n"), std::string::npos);
}

TEST(Metrics, CountsFromManyThreadsAddUpAndTheLastOutcomeIsTheLatest) {
    iutils::Metrics metrics;
    EXPECT_FALSE(metrics.LastBackend());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                metrics.EventHandled(8);
                metrics.BackendCallEnded(iutils::BackendCall::SaveNewMessage, iutils::Outcome::Ok,
                                         200);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(metrics.EventsHandled(8), 40000u);
    EXPECT_EQ(metrics.BackendCalls(iutils::BackendCall::SaveNewMessage, iutils::Outcome::Ok),
              40000u);
    EXPECT_EQ(metrics.BackendCalls(iutils::BackendCall::SaveNewMessage, iutils::Outcome::Failed),
              0u);
    metrics.BackendCallEnded(iutils::BackendCall::RefreshLogin, iutils::Outcome::HttpError, 502);
    auto last = metrics.LastBackend();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Call, "refreshLogin");
    EXPECT_EQ(last->Result, iutils::Outcome::HttpError);
    EXPECT_EQ(last->HttpStatus, 502);
    // An index outside the table counts nothing rather than writing past it.
    metrics.EventHandled(iutils::kEventKinds.size());
    EXPECT_EQ(metrics.EventsHandled(iutils::kEventKinds.size()), 0u);
}

TEST(Metrics, SendKindsFollowTheTypesOfTheApi) {
    const std::vector<std::pair<int64_t, iutils::SendKind>> cases = {
        {1, iutils::SendKind::Text},  {2, iutils::SendKind::Document}, {3, iutils::SendKind::Image},
        {4, iutils::SendKind::Video}, {0, iutils::SendKind::Other},    {5, iutils::SendKind::Other},
        {-1, iutils::SendKind::Other}};
    for (const auto& [type, kind] : cases)
        EXPECT_EQ(iutils::SendKindOf(type), kind) << type;
}

}  // namespace
