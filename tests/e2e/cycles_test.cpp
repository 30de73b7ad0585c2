// The service through many sessions, as a front end that opens and closes them all day: event
// streams of a paired device opened and closed, and new devices paired and logged out again.
// Whatever a session takes (threads, descriptors, memory) must come back when it ends; of the
// database's connections the store's pool may keep more open after a busy moment (holdings.h).
//
// The counts are read from /proc/<pid>/ of the service. CI runs 50 connect/close cycles (each
// waits for the service to notice the closed stream) and 100 pair/logout cycles; E2E_CYCLES=1000
// runs 1,000 of each (see the README).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "holdings.h"
#include "support/eventually.h"
#include "support/http.h"
#include "support/procStats.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000061";

// Cycles before the first count: the database pool, the allocator's arenas and the caches of the
// TLS and JSON code reach the size they keep.
constexpr int kWarmUp = 10;

// What the allocator may keep after the warm-up. glibc keeps freed memory in its arenas (one per
// thread that allocated, up to eight per core) instead of giving it back, and a session's threads
// are new ones each time, so which arena serves them, and how fragmented it is, varies from cycle
// to cycle; SQLite's page cache grows with the database. Runs of 100 and 1,000 cycles grow by 0.3
// to 0.9 MiB in all. A live session holds about 450 KiB (50 of them take 23 MiB), so ten sessions
// that are not given back pass this bound, and the second half of the run alone is held to half
// of it.
constexpr std::int64_t kMemoryBoundKiB = 4 * 1024;

// The number of cycles: E2E_CYCLES when it is set, else the CI size of the kind.
int cycleCount(int ciCycles) {
    const char* text = std::getenv("E2E_CYCLES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : ciCycles;
}

class Cycles : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto created = sandbox_.Request("POST", "/sandbox/accounts",
                                        json{{"phone", kPhone}, {"pushName", "Alice"}}.dump());
        ASSERT_EQ(created.Status, 200) << created.Body;
        svc_ = std::make_unique<e2e::Service>(
            e2e::Service::Options{.env = {"KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl(),
                                          "KESTRUNE_BACKEND_URL=" + sandbox_.BackendUrl(),
                                          "KESTRUNE_CA_FILE=" + sandbox_.CaFile()},
                                  .program = GetParam()});
    }

    std::string pair(e2e::EventStream& st) {
        return e2e::PairDevice(sandbox_, st, kPhone, "Alice");
    }

    // Waits until the service has ended n sessions in all: the keep-alive of each says so last.
    void expectSessionsEnded(int n) {
        const auto ended = [&] {
            const std::string out = svc_->out();
            int count = 0;
            for (auto at = out.find(kStreamClosed); at != std::string::npos;
                 at = out.find(kStreamClosed, at + 1))
                ++count;
            return count >= n;
        };
        ASSERT_TRUE(support::Eventually(ended, 10s)) << "fewer than " << n << " sessions ended";
    }

    // Runs the warm-up, then the cycles, and compares what the service holds at rest after
    // them with what it held at rest before.
    void runCycles(const char* kind, int ciCycles, const std::function<void(int)>& cycle) {
        const int count = cycleCount(ciCycles);
        int done = 0;
        const auto runTo = [&](int end) {
            for (; done < end && !HasFatalFailure(); ++done) {
                SCOPED_TRACE(testing::Message() << kind << " cycle " << done);
                cycle(done);
            }
        };
        runTo(kWarmUp);
        const support::ProcStats start = support::SettledProcStats(svc_->pid());
        runTo(kWarmUp + count / 2);
        const support::ProcStats half = support::SettledProcStats(svc_->pid());
        runTo(kWarmUp + count);
        ASSERT_FALSE(HasFatalFailure());
        const support::ProcStats end = support::SettledProcStats(svc_->pid());

        std::printf("%s, %d cycles: resident %lld KiB half-way; %s", kind, count,
                    static_cast<long long>(half.RssKiB),
                    support::ProcStatsChange(start, end).c_str());
        e2e::ExpectSameHoldings(start, end, svc_->home());
        if (e2e::kMemoryIsMeasurable) {
            EXPECT_LE(end.RssKiB - start.RssKiB, kMemoryBoundKiB)
                << support::ProcStatsChange(start, end);
            EXPECT_LE(end.RssKiB - half.RssKiB, kMemoryBoundKiB / 2)
                << "still growing in the second half: " << support::ProcStatsChange(half, end);
        }
    }

    static constexpr const char* kStreamClosed = "通道被关闭了";

    e2e::SandboxProcess sandbox_;
    std::unique_ptr<e2e::Service> svc_;
};

INSTANTIATE_TEST_SUITE_P(Builds, Cycles,
                         testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()),
                         [](const auto& info) { return info.index == 0 ? "Current" : "Legacy"; });

TEST_P(Cycles, StreamsOpenedAndClosedGiveBackWhatTheyTook) {
    std::string device;
    {
        e2e::EventStream st(svc_->port());
        device = pair(st);
    }
    ASSERT_NO_FATAL_FAILURE(expectSessionsEnded(1));
    runCycles("connect/close", 50, [&](int i) {
        {
            e2e::EventStream st(svc_->port(), "?jid=" + device);
            ASSERT_NO_FATAL_FAILURE(e2e::ExpectLogin(st, device, kPhone, "Alice", "0"));
        }
        // Each session ends before the next opens the same device, which would otherwise
        // replace its connection.
        ASSERT_NO_FATAL_FAILURE(expectSessionsEnded(i + 2));
    });
}

TEST_P(Cycles, DevicesPairedAndLoggedOutGiveBackWhatTheyTook) {
    runCycles("pair/logout", 100, [&](int i) {
        // An account of its own each time: only an account's first login is reported as one.
        const std::string phone = std::to_string(8613700002000LL + i);
        auto created = sandbox_.Request("POST", "/sandbox/accounts",
                                        json{{"phone", phone}, {"pushName", "Bob"}}.dump());
        ASSERT_EQ(created.Status, 200) << created.Body;
        e2e::EventStream st(svc_->port());
        const std::string device = e2e::PairDevice(sandbox_, st, phone, "Bob");
        ASSERT_FALSE(device.empty());
        EXPECT_EQ(support::Post(svc_->port(), "/api/loginOut", json{{"jid", device}}.dump()).Body,
                  R"({"code":"001","data":"","msg":"请求成功"})");
        ASSERT_TRUE(e2e::StreamEnds(st, 10s)) << st.RawBody();
        ASSERT_NO_FATAL_FAILURE(expectSessionsEnded(i + 1));
    });
}

}  // namespace
