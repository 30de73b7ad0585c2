/*
 * Starts the service with a home folder, a port and an environment of its own. Unless told
 * otherwise, the constructor returns only once the port accepts a connection, and throws with the
 * service's error output if it exits or stays silent. The home holds the output files, so it has
 * to outlive the process.
 */
#include "support/service.h"

#include <stdexcept>
#include <thread>

#include "support/freePort.h"
#include "support/http.h"

extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Opens a connection and drops it at once; a runtime_error counts as nobody listening yet.
bool accepts(int port) {
    try {
        Connection conn(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

std::string LegacyProgramBeside(const std::string& program) {
    return program + "-legacy";
}

ServiceProcess::ServiceProcess(Options options) {
    if (options.home.empty()) {
        ownHome_.emplace("kestrune-e2e");
        home_ = ownHome_->str();
    } else {
        home_ = options.home;
    }
    port_ = options.port ? *options.port : FreePort();

    // The test run's own HOME and KESTRUNE_ variables are left out, so settings of the machine do
    // not reach the service.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("KESTRUNE_"))
            env.push_back(entry);
    }
    env.push_back("HOME=" + home_);
    env.push_back("KESTRUNE_PORT=" + std::to_string(port_));
    env.insert(env.end(), options.env.begin(), options.env.end());
    process_.emplace(ChildProcess::Options{.argv = {options.program},
                                           .env = std::move(env),
                                           .workDir = home_,
                                           .outFile = home_ + "/stdout.txt",
                                           .errFile = home_ + "/stderr.txt"});
    if (!options.waitForPort)
        return;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
        if (accepts(port_))
            return;
        // A limit of zero looks without waiting, so a service that exits early is reported at once
        // and not after 15 seconds.
        if (WaitExit(0ms))
            throw std::runtime_error("service ended at start: " + err());
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("service did not listen in time: " + err());
}

ServiceProcess::~ServiceProcess() {
    // Ends before its home goes.
    process_->Kill();
}

}  // namespace support
