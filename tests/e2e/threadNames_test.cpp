// Every thread of the service has a name of its own, so that `top -H`, a debugger or a profile
// tells who is busy: only the main thread keeps the program's name, and the threads of an
// account's session carry the end of its phone number.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "holdings.h"
#include "support/eventually.h"
#include "support/procStats.h"

using namespace std::chrono_literals;

namespace {

const std::string kPhone = "8613800138000";
// The last 8 digits of kPhone, which the session's thread names carry.
const std::string kNameAccount = "00138000";

// The names of the process's threads with their numbers, as /proc shows them.
std::map<std::string, int> threadNames(int pid) {
    return support::ReadProcStats(pid).ThreadNames;
}

// The name Linux gives the threads of a program that names none: its file name, cut to 15 bytes.
std::string programThreadName(const std::string& program) {
    return std::filesystem::path(program).filename().string().substr(0, 15);
}

std::string describe(const std::map<std::string, int>& names) {
    std::string out;
    for (const auto& [name, count] : names)
        out += "  " + name + " x" + std::to_string(count) + "\n";
    return out;
}

class ThreadNames : public e2e::PairedAccount {
  protected:
    ThreadNames() : PairedAccount({kPhone, "Alice"}) {}
};

TEST_P(ThreadNames, EveryThreadIsNamedAndTheSessionsCarryTheAccount) {
#ifndef __linux__
    GTEST_SKIP() << "thread names are read from /proc/<pid>/task, which only Linux has";
#endif
    // The stream, its keep-alive, the client's connection and its event handlers. The keep-alive
    // looks for the account once a second.
    const std::vector<std::string> sessionThreads = {
        "sse/" + kNameAccount, "sse-ka/" + kNameAccount, "wa-io/" + kNameAccount,
        "wa-ev/" + kNameAccount};
    std::map<std::string, int> names;
    const bool allThere = support::Eventually(
        [&] {
            names = threadNames(svc_->pid());
            for (const auto& n : sessionThreads) {
                if (!names.contains(n))
                    return false;
            }
            // A thread carries the program's name from its start until it names itself.
            return names[programThreadName(GetParam())] == 1 + e2e::kRuntimeThreads;
        },
        5s);
    EXPECT_TRUE(allThere) << describe(names);

    // The main thread (the accept loop) keeps the program's name, which ps and pidof go by;
    // every other thread has its own.
    EXPECT_EQ(names[programThreadName(GetParam())], 1 + e2e::kRuntimeThreads) << describe(names);
    // Threads that a named one starts (a name lookup of the HTTP client) inherit its name.
    for (const auto& background : {"sync-msg", "sync-profile", "live-check", "signals"})
        EXPECT_TRUE(names.contains(background)) << background << "\n" << describe(names);
    // The pairing's QR reader ended with the pairing.
    EXPECT_FALSE(names.contains("qr-reader")) << describe(names);
}

KESTRUNE_BOTH_BUILDS(ThreadNames);

}  // namespace
