// wa-sandbox: the stand-in for the world outside the service (see README.md). Runs until it gets
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "httpServer/server.h"
#include "sandbox/options.h"
#include "sandbox/sandbox.h"

int main(int argc, char** argv) {
    auto options = sandbox::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "wa-sandbox: %s\n%s", options.error().c_str(),
                     sandbox::Usage().c_str());
        return 2;
    }
    if (options->Help) {
        std::fputs(sandbox::Usage().c_str(), stdout);
        return 0;
    }

    // The signals that end the sandbox are taken by sigwait below; block them before any thread
    // starts so that every thread inherits the mask. A peer that goes away mid-write costs only
    // that write.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    httpServer::RaiseDescriptorLimit();

    sandbox::Sandbox box(*options);
    if (auto started = box.Start(); !started) {
        std::fprintf(stderr, "wa-sandbox: %s\n", started.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "wa-sandbox: CA certificate written to %s\n", box.CaFile().c_str());
    std::fprintf(stdout, "listening %u %u\n", static_cast<unsigned>(box.Port()),
                 static_cast<unsigned>(box.BackendPort()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    box.Stop();
    return 0;
}
