// Child processes: exit statuses, a line on standard output, a stop of one that would not end, and
// a sanitizer report a child left, which must fail the test program that started it.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/files.h"

namespace {

using namespace std::chrono_literals;

// Covers a normal exit, a program that cannot be run and a forced stop, each seen through the exit
// status that WaitExit or Stop returns.
TEST(ChildProcess, ExitStatusLineAndStop) {
    // GREETING is the child's whole environment here. The script still runs, because the shell is
    // named by its full path and echo and exit are built into it.
    support::ChildProcess done({.argv = {"/bin/sh", "-c", "echo ready $GREETING; exit 3"},
                                .env = {{"GREETING=hi"}},
                                .outPipe = true});
    EXPECT_EQ(done.ReadLine(10s), "ready hi");
    EXPECT_FALSE(done.ReadLine(10s).has_value()) << "the pipe ends with the process";
    EXPECT_EQ(done.WaitExit(10s), 3);

    support::ChildProcess missing({.argv = {"/nonexistent/program"}});
    // A missing program file does not make the constructor throw: it shows up as exit status 127,
    // the shell's own status for a command not found.
    EXPECT_EQ(missing.WaitExit(10s), 127);

    support::ChildProcess sleeper({.argv = {"/bin/sleep", "30"}, .outPipe = true});
    // sleep prints nothing and keeps the pipe open, so the empty result comes from the time limit
    // and not from the pipe's end.
    EXPECT_FALSE(sleeper.ReadLine(50ms).has_value());
    EXPECT_FALSE(sleeper.WaitExit(50ms).has_value());
    EXPECT_EQ(sleeper.Stop(5s), 128 + SIGTERM);
    // The child is already gone after Stop, so the status has to be remembered: a second wait
    // gives it again, even with no time to wait.
    EXPECT_EQ(sleeper.WaitExit(0ms), 128 + SIGTERM);
}

TEST(ChildProcess, SanitizerReportFromStandardError) {
    const std::string race =
        "==================\nWARNING: ThreadSanitizer: data race (pid=7)\n  Write of size 8\n";
    // A report starts at the first line that looks like one and runs to the end of the text, so
    // ordinary lines before it are cut off. A tool's name or the words "runtime error" alone do
    // not count.
    const struct {
        std::string err;
        std::string report;
    } cases[] = {
        {"", ""},
        {"listening 1 2\nstopped\n", ""},
        {"a sanitizer is on: ThreadSanitizer\n", ""},
        {race, race},
        {"listening 1 2\n" + race + "SUMMARY: ThreadSanitizer: data race\n",
         race + "SUMMARY: ThreadSanitizer: data race\n"},
        {"WARNING: ThreadSanitizer: lock-order-inversion\n",
         "WARNING: ThreadSanitizer: lock-order-inversion\n"},
        {"log line\nFATAL: ThreadSanitizer: unexpected memory mapping\n",
         "FATAL: ThreadSanitizer: unexpected memory mapping\n"},
        {"log line\n=================================================================\n==9==ERROR: "
         "AddressSanitizer: heap-use-after-free on address 0x1\n",
         "=================================================================\n==9==ERROR: "
         "AddressSanitizer: heap-use-after-free on address 0x1\n"},
        {"\n==9==ERROR: LeakSanitizer: detected memory leaks\n",
         "==9==ERROR: LeakSanitizer: detected memory leaks\n"},
        {"log line\nsrc/a.cpp:12:5: runtime error: signed integer overflow\n",
         "src/a.cpp:12:5: runtime error: signed integer overflow\n"},
        {"the words runtime error in a log line\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::SanitizerReport(c.err), c.report) << c.err;
}

TEST(ChildProcessDeathTest, ReportOfChildEndsThisProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    support::TempDir dir;
    const std::string errFile = dir.str() + "/stderr.txt";
    const auto runChild = [&](const std::string& script) {
        support::ChildProcess child({.argv = {"/bin/sh", "-c", script}, .errFile = errFile});
        child.WaitExit(10s);
    };
    // The child object dies as runChild returns, and its destructor must end the process with
    // status 66 there. If the report went unnoticed, std::exit(0) would be reached and the
    // expected status would not match.
    EXPECT_EXIT(
        {
            runChild("printf '==================\\nWARNING: ThreadSanitizer: data race\\n' >&2");
            std::exit(0);
        },
        testing::ExitedWithCode(support::kSanitizerExitStatus), "ThreadSanitizer: data race");
    // A clean standard error ends nothing.
    runChild("echo fine >&2");
}

}  // namespace
