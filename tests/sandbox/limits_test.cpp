// The sandbox program under a low descriptor limit: a flood of connections is answered, a request
// that comes during it is served, and the program serves on once it is over.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"
#include "support/http.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

TEST(SandboxLimits, AFloodAtALowDescriptorLimitIsAnsweredAndTheServerServesOn) {
    // 64 descriptors in all, hard limit included, as on systems with a small default. Its
    // standard error is kept, so that a sanitizer report of the program shows.
    support::TempDir dir;
    support::ChildProcess sandbox(
        {.argv = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --port 0 --backend-port 0",
                  WA_SANDBOX_BIN},
         .errFile = dir.str() + "/stderr.txt",
         .outPipe = true,
         .endWithParent = true});
    std::string line;
    for (int i = 0; i < 10 && !line.starts_with("listening "); ++i)
        line = sandbox.ReadLine(10s).value_or("");
    ASSERT_TRUE(line.starts_with("listening ")) << line;
    std::istringstream words(line.substr(10));
    int port = 0;
    words >> port;
    ASSERT_GT(port, 0);

    // Far more connections than descriptors, each holding half a request head.
    std::vector<support::Connection> flood;
    for (int i = 0; i < 100; ++i) {
        flood.emplace_back(port);
        flood.back().Send("GET /sandbox/log HTTP/1.1\r\nHost: 127");
    }
    const std::string probe =
        "GET /sandbox/log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A probe is served instead of waiting in the queue for a descriptor: the oldest half-sent
    // head makes room for it. (A probe that comes while the connections closed for the flood's
    // newest still end may hear 503 and try again.)
    EXPECT_TRUE(
        support::Eventually([&] { return support::Exchange(port, probe, 5s).Status == 200; }, 10s));

    flood.clear();
    EXPECT_TRUE(
        support::Eventually([&] { return support::Exchange(port, probe, 5s).Status == 200; }, 10s));
    sandbox.Stop();
}

}  // namespace
