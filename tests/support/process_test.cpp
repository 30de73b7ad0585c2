// Child processes: exit statuses, a line on standard output, and a stop of one that would not end.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ExitStatusLineAndStop) {
    support::ChildProcess done({.argv = {"/bin/sh", "-c", "echo ready $GREETING; exit 3"},
                                .env = {{"GREETING=hi"}},
                                .outPipe = true});
    EXPECT_EQ(done.ReadLine(10s), "ready hi");
    EXPECT_FALSE(done.ReadLine(10s).has_value()) << "the pipe ends with the process";
    EXPECT_EQ(done.WaitExit(10s), 3);

    support::ChildProcess missing({.argv = {"/nonexistent/program"}});
    EXPECT_EQ(missing.WaitExit(10s), 127);

    support::ChildProcess sleeper({.argv = {"/bin/sleep", "30"}, .outPipe = true});
    EXPECT_FALSE(sleeper.ReadLine(50ms).has_value());
    EXPECT_FALSE(sleeper.WaitExit(50ms).has_value());
    EXPECT_EQ(sleeper.Stop(5s), 128 + SIGTERM);
    EXPECT_EQ(sleeper.WaitExit(0ms), 128 + SIGTERM);
}

}  // namespace
