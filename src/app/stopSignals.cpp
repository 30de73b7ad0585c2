#include "stopSignals.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/threadName.h"
#include "ilog/ilog.h"

namespace app {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Ends the process as the signal does by default: its default action is put back and the signal
// unblocked in this thread, then raised at it.
[[noreturn]] void endBy(int signal) {
    std::fflush(nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);  // not reached: the signal's default action ends the process
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::function<void(int)> onFirst) {
    std::thread([onFirst = std::move(onFirst)] {
        base::NameThisThread("signals");
        const sigset_t set = stopSignals();
        bool stopping = false;
        // Waits for the life of the process: the process ends with the stop, or by a second
        // signal here.
        for (;;) {
            int signal = 0;
            if (::sigwait(&set, &signal) != 0)
                continue;
            if (!stopping) {
                stopping = true;
                onFirst(signal);
                continue;
            }
            ilog::Log("再次收到%s信号,立即退出", SignalName(signal));
            endBy(signal);
        }
    }).detach();
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return std::to_string(signal);
    }
}

}  // namespace app
