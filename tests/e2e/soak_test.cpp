// The service under a steady load for a long time: 50 paired accounts, each receiving a message a
// second from the network, and a front end reading all 50 event streams. Per period it records
// the resident memory, the open descriptors and the stream latency (the network taking the
// message to its "message" event on the account's stream), prints them, and holds the memory and
// the descriptors of the last period to those of the first.
//
// CI runs the short version: a 10-second warm-up and three periods of 10 seconds.
// E2E_SOAK_MINUTES=30 runs the full one: a minute of warm-up, then one period a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "holdings.h"
#include "support/eventually.h"
#include "support/procStats.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAccounts = 50;
const std::string kSender = "8613900000077";

struct Plan {
    std::chrono::seconds warmUp, period;
    int periods;
};

Plan plan() {
    const char* text = std::getenv("E2E_SOAK_MINUTES");
    const int minutes = text ? std::atoi(text) : 0;
    if (minutes >= 2)
        return {60s, 60s, minutes - 1};
    return {10s, 10s, 3};
}

std::string phoneOf(int account) {
    return std::to_string(8613700001000LL + account);
}

// The memory the last period may hold beyond the first. Every message is stored, so SQLite's page
// caches fill towards their bound (2,000 KiB per connection), and glibc keeps what the request and
// stream threads freed in their arenas: a 30-minute run grew by 10 MiB, 9 of them in its first
// eight minutes, then stayed within 2 MiB. A leak of a few hundred bytes a message (50 a second)
// would pass the bound within the run.
constexpr std::int64_t kMemoryBoundKiB = 16 * 1024;

// The messages sent and seen: when each was handed to the network and when its event came.
class Ledger {
  public:
    void Sent(const std::string& id, Clock::time_point at) {
        std::lock_guard lock(mu_);
        sent_[id] = at;
    }
    void Seen(const std::string& id, Clock::time_point at) {
        std::lock_guard lock(mu_);
        seen_[id].push_back(at);
    }
    bool AllSeen() {
        std::lock_guard lock(mu_);
        return seen_.size() >= sent_.size();
    }
    // Messages seen more than once, or never.
    std::vector<std::string> Faults() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [id, at] : sent_) {
            auto it = seen_.find(id);
            if (it == seen_.end() || it->second.size() != 1)
                out.push_back(id + " seen " +
                              std::to_string(it == seen_.end() ? 0 : it->second.size()));
        }
        return out;
    }
    // The latencies in milliseconds of the messages sent within [from, to), sorted.
    std::vector<double> Latencies(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mu_);
        std::vector<double> out;
        for (const auto& [id, at] : sent_) {
            auto it = seen_.find(id);
            if (at < from || at >= to || it == seen_.end())
                continue;
            out.push_back(
                std::chrono::duration<double, std::milli>(it->second.front() - at).count());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::mutex mu_;
    std::map<std::string, Clock::time_point> sent_;
    std::map<std::string, std::vector<Clock::time_point>> seen_;
};

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0;
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// The ID of the message an event announces; empty for the events that announce none.
std::string announced(const e2e::EventStream::Event& ev) {
    if (ev.name != "message" && ev.name != "newChat")
        return "";
    const json data = json::parse(ev.data, nullptr, false);
    const json& message = ev.name == "newChat" ? data.value("lastMessage", json::object()) : data;
    return message.is_object() ? message.value("msgId", "") : "";
}

struct Sample {
    support::ProcStats stats;
    std::vector<double> latencies;
};

// The least of each count read every 50 ms over span: a backend call or a request under way holds
// a socket or a thread for a moment, and only what stays is of interest.
support::ProcStats leastOver(int pid, std::chrono::milliseconds span) {
    support::ProcStats least = support::ReadProcStats(pid);
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        const support::ProcStats now = support::ReadProcStats(pid);
        if (now.Descriptors < least.Descriptors) {
            least.Descriptors = now.Descriptors;
            least.DescriptorKinds = now.DescriptorKinds;
        }
        if (now.Threads < least.Threads) {
            least.Threads = now.Threads;
            least.ThreadNames = now.ThreadNames;
        }
        least.RssKiB = std::min(least.RssKiB, now.RssKiB);
    }
    return least;
}

class Soak : public testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < kAccounts; ++i)
            ASSERT_EQ(post("accounts", {{"phone", phoneOf(i)}, {"pushName", "Soak"}}), 200);
        svc_ = std::make_unique<e2e::Service>(
            e2e::Service::Options{.env = {"KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl(),
                                          "KESTRUNE_BACKEND_URL=" + sandbox_.BackendUrl(),
                                          "KESTRUNE_CA_FILE=" + sandbox_.CaFile()}});
        for (int i = 0; i < kAccounts; ++i) {
            streams_.push_back(std::make_unique<e2e::EventStream>(svc_->port()));
            ASSERT_FALSE(e2e::PairDevice(sandbox_, *streams_.back(), phoneOf(i), "Soak").empty());
        }
    }

    void TearDown() override {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

    int post(const std::string& route, const json& body) {
        auto r = sandbox_.Request("POST", "/sandbox/" + route, body.dump());
        EXPECT_EQ(r.Status, 200) << route << " " << r.Body;
        return r.Status;
    }

    // One reader per stream, as the front end has.
    void startReaders() {
        for (auto& st : streams_) {
            threads_.emplace_back([this, stream = st.get()] {
                while (!stop_) {
                    auto ev = stream->Next(500ms);
                    if (!ev && stream->Ended())
                        return;
                    if (ev && !announced(*ev).empty())
                        ledger_.Seen(announced(*ev), ev->at);
                }
            });
        }
    }

    // The network sends each account a message a second until stopped.
    void startSender() {
        threads_.emplace_back([this] {
            auto tick = Clock::now();
            for (int round = 0; !stop_ && !sending_done_; ++round) {
                for (int i = 0; i < kAccounts && !stop_; ++i) {
                    const std::string id =
                        "soak-" + std::to_string(round) + "-" + std::to_string(i);
                    ledger_.Sent(id, Clock::now());
                    post("messages", {{"from", kSender},
                                      {"to", phoneOf(i)},
                                      {"id", id},
                                      {"text", "tick " + id}});
                }
                tick += 1s;
                std::this_thread::sleep_until(tick);
            }
        });
    }

    e2e::SandboxProcess sandbox_;
    std::unique_ptr<e2e::Service> svc_;
    std::vector<std::unique_ptr<e2e::EventStream>> streams_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> sending_done_ = false;
    Ledger ledger_;
};

TEST_F(Soak, FiftyAccountsAMessageASecondStayFlat) {
    const Plan p = plan();
    startReaders();
    const auto begin = Clock::now();
    startSender();
    std::this_thread::sleep_until(begin + p.warmUp);

    std::vector<Sample> samples;
    for (int i = 0; i < p.periods; ++i) {
        const auto from = begin + p.warmUp + i * p.period;
        std::this_thread::sleep_until(from + p.period - 1s);
        samples.push_back({leastOver(svc_->pid(), 1s), {}});
        ASSERT_GT(samples.back().stats.Threads, 0) << "the service has gone";
        // A long run shows its progress; the latencies follow at the end.
        std::printf("period %d: resident %lld KiB, %d descriptors, %d threads\n", i + 1,
                    static_cast<long long>(samples.back().stats.RssKiB),
                    samples.back().stats.Descriptors, samples.back().stats.Threads);
        std::fflush(stdout);
    }
    sending_done_ = true;
    // Every message the network took comes to its stream.
    EXPECT_TRUE(support::Eventually([&] { return ledger_.AllSeen(); }, 30s));
    const auto faults = ledger_.Faults();
    EXPECT_TRUE(faults.empty()) << faults.size() << " messages, e.g. " << faults.front();

    std::printf("%6s %12s %12s %9s %12s %10s\n", "period", "resident KiB", "descriptors",
                "messages", "median ms", "p99 ms");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto from = begin + p.warmUp + static_cast<int>(i) * p.period;
        samples[i].latencies = ledger_.Latencies(from, from + p.period);
        std::printf("%6zu %12lld %12d %9zu %12.2f %10.2f\n", i + 1,
                    static_cast<long long>(samples[i].stats.RssKiB), samples[i].stats.Descriptors,
                    samples[i].latencies.size(), quantile(samples[i].latencies, 0.5),
                    quantile(samples[i].latencies, 0.99));
    }
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    e2e::ExpectSameHoldings(first.stats, last.stats, svc_->home());
    if (e2e::kMemoryIsMeasurable) {
        EXPECT_LE(last.stats.RssKiB - first.stats.RssKiB, kMemoryBoundKiB)
            << support::ProcStatsChange(first.stats, last.stats);
    }
}

}  // namespace
