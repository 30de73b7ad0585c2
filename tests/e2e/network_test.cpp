// The WhatsApp network that the service runs inside its own process when no network address is
// configured, in both builds of the service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "harness.h"
#include "holdings.h"
#include "support/eventually.h"
#include "support/freePort.h"
#include "support/http.h"
#include "support/procStats.h"

using e2e::Service;

namespace {

constexpr int builtInPort = 23116;
const std::string failureLine = "内置的whatsapp网络启动失败";

// True when the service could not run its network because something else holds the port; any
// other failure to start it is a fault and not a reason to skip.
bool lostThePort(const Service& s) {
    return s.err().find(failureLine + ",listen tcp 127.0.0.1:23116: Address already in use") !=
           std::string::npos;
}

// The tests of the built-in network all want port 23116; ctest runs tests in parallel processes,
// so they take turns through a lock file (waiting at most 30 seconds) instead of skipping each
// other.
class PortTurn {
  public:
    PortTurn() {
        fd_ = ::open("/tmp/kestrune-e2e-port-23116.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        for (int i = 0; fd_ >= 0 && i < 3000; ++i) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PortTurn() {
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
    }
    PortTurn(const PortTurn&) = delete;
    PortTurn& operator=(const PortTurn&) = delete;

  private:
    int fd_ = -1;
};

support::Response get(int port, const std::string& target) {
    return support::Request(port, "GET", target);
}

// The local API answers (a token call needs no account and no network).
void expectServes(const Service& s) {
    EXPECT_EQ(support::Post(s.port(), "/api/token", R"({"token":""})").Status, 200) << s.err();
}

class EachProgram : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Builds, EachProgram,
                         testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()),
                         [](const auto& info) {
                             return info.param.ends_with("-legacy") ? std::string("Legacy")
                                                                    : std::string("Current");
                         });

}  // namespace

// Both builds carry the network's schema beside their client's; a clash between the two would
// end the process before it listens.
TEST_P(EachProgram, StartsWithAGivenNetworkAddress) {
    Service s({.program = GetParam()});
    expectServes(s);
    EXPECT_EQ(s.err().find(failureLine), std::string::npos) << "a given address starts no network";
}

TEST_P(EachProgram, RunsItsOwnNetworkWithoutAnAddress) {
    PortTurn turn;
    if (!support::PortFree(builtInPort))
        GTEST_SKIP() << "port " << builtInPort << " is in use on this machine";
    Service s({.builtInNetwork = true, .program = GetParam()});
    // Another program may have taken the port between the check and the start.
    if (lostThePort(s))
        GTEST_SKIP() << "port " << builtInPort << " was taken meanwhile: " << s.err();
    auto pairings = get(builtInPort, "/sandbox/pairings");
    EXPECT_EQ(pairings.Status, 200);
    EXPECT_EQ(pairings.Body, "[]");
    expectServes(s);
    // The ready line names the network and its console page.
    const std::string ready = std::filesystem::path(GetParam()).filename().string() +
                              " ready: local API http://127.0.0.1:" + std::to_string(s.port()) +
                              ", built-in WhatsApp network ws://127.0.0.1:23116/ws, its console "
                              "http://127.0.0.1:23116/console\n";
    EXPECT_NE(s.out().find(ready), std::string::npos) << s.out();
}

// Inside the service the network's threads are told apart from the service's own, and none is
// left with the program's name but the main thread.
TEST(BuiltInNetwork, NamesItsThreadsApartFromTheService) {
#ifndef __linux__
    GTEST_SKIP() << "thread names are read from /proc/<pid>/task, which only Linux has";
#endif
    PortTurn turn;
    if (!support::PortFree(builtInPort))
        GTEST_SKIP() << "port " << builtInPort << " is in use on this machine";
    Service s({.builtInNetwork = true});
    if (lostThePort(s))
        GTEST_SKIP() << "port " << builtInPort << " was taken meanwhile: " << s.err();
    // A thread carries the program's name from its start until it names itself: the names are
    // read until they settle.
    const std::string program = std::filesystem::path(e2e::CurrentProgram()).filename().string();
    std::map<std::string, int> names;
    const bool settled = support::Eventually(
        [&] {
            names = support::ReadProcStats(s.pid()).ThreadNames;
            return names.contains("sbx-accept") && names.contains("sbx-io") &&
                   names[program] == 1 + e2e::kRuntimeThreads;
        },
        std::chrono::seconds(5));
    std::string all;
    for (const auto& [name, count] : names)
        all += " " + name + " x" + std::to_string(count);
    EXPECT_TRUE(settled) << all;
}

TEST(BuiltInNetwork, ASecondServiceStillServesWhenItsPortIsTaken) {
    PortTurn turn;
    if (!support::PortFree(builtInPort))
        GTEST_SKIP() << "port " << builtInPort << " is in use on this machine";
    Service first({.builtInNetwork = true});
    if (lostThePort(first))
        GTEST_SKIP() << "port " << builtInPort << " was taken meanwhile: " << first.err();

    Service second({.builtInNetwork = true});
    EXPECT_TRUE(lostThePort(second)) << second.err();
    expectServes(second);
    EXPECT_FALSE(second.WaitExit(std::chrono::milliseconds(0)).has_value());

    // The first one keeps its network.
    EXPECT_EQ(get(builtInPort, "/sandbox/pairings").Status, 200);
    expectServes(first);
}
