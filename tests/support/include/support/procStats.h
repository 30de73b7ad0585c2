// What a running process holds, read from /proc/<pid>/: its threads, open descriptors and resident
// memory. For tests that run a program through many cycles and look for what did not come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace support {

struct ProcStats {
    int Threads = 0;          // entries of /proc/<pid>/task
    int Descriptors = 0;      // entries of /proc/<pid>/fd
    std::int64_t RssKiB = 0;  // VmRSS of /proc/<pid>/status
    // What the descriptors are, by kind ("socket", "pipe", "anon_inode:[eventfd]", a file's
    // path, ...) with their numbers, and the threads by name: the tally that tells a leak's kind.
    std::map<std::string, int> DescriptorKinds;
    std::map<std::string, int> ThreadNames;
};

// The figures of the process now; all zero when it does not exist (any more).
ProcStats ReadProcStats(int pid);

// The stats once the thread and descriptor counts have stayed the same for quiet (read every
// 50 ms), or the last read when that did not happen within limit: a process that just ended a
// session may still be joining its threads and closing its sockets.
ProcStats SettledProcStats(int pid,
                           std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

// The open descriptors of the files whose path begins with prefix (a database with its log and
// shared-memory files, say).
int DescriptorsOf(const ProcStats& stats, const std::string& prefix);

// A few lines for a failure message: the counts, then each kind whose number differs between
// before and after, as "kind: before -> after".
std::string ProcStatsChange(const ProcStats& before, const ProcStats& after);

}  // namespace support
