// The stop signals: launchd and systemd stop a service with SIGTERM, a terminal with SIGINT (^C).
// Neither kills the process: both are blocked in every thread and taken by one thread that waits
// for them with sigwait, so that the stop runs as ordinary code, not in a signal handler.
#pragma once

#include <functional>
#include <string>

namespace app {

// Blocks SIGTERM and SIGINT in the calling thread and thereby in every thread it starts later.
// Call first thing in main, before any thread starts: a thread started before would keep them
// unblocked and be killed by them. A signal that comes before WatchStopSignals waits until then.
void BlockStopSignals();

// Starts the thread "signals", which waits for them for the life of the process. The first one
// calls onFirst with its number on that thread; onFirst must return soon (it asks for the stop
// and leaves the work to others). A second one ends the process at once, as the signal would
// have without the block (exit status 128 + its number): an operator who does not want to wait
// for the stop need not reach for SIGKILL, and the store is as safe as after one.
void WatchStopSignals(std::function<void(int)> onFirst);

// "SIGTERM", "SIGINT", or the number for another signal.
std::string SignalName(int signal);

}  // namespace app
