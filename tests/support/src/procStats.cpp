/*
 * Takes snapshots of a process from /proc: its descriptors grouped by link target, its threads
 * grouped by name, and its resident memory. One tally counts both folders, with a different naming
 * function for each. The process runs on while its entries are read, so a snapshot is not atomic;
 * the settling variant repeats it until the totals hold still. Two snapshots can then be compared
 * as text.
 */
#include "support/procStats.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace support {

namespace fs = std::filesystem;

namespace {

// A descriptor's link without the inode number of a socket or a pipe, so that like ones add up.
std::string descriptorKind(const fs::path& link) {
    std::error_code ec;
    std::string target = fs::read_symlink(link, ec).string();
    // A descriptor can be closed between the listing of the folder and this read; it is still
    // counted, under a name of its own.
    if (ec)
        return "gone";
    for (std::string_view kind : {"socket", "pipe"}) {
        // "socket:[4711]" becomes "socket", while a file path or "anon_inode:[eventpoll]" stays
        // whole.
        if (target.starts_with(kind) && target.size() > kind.size() && target[kind.size()] == ':')
            return std::string(kind);
    }
    return target;
}

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::int64_t residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // From "VmRSS:   5120 kB" the six characters of the name are cut off; stoll skips the
        // blanks, stops at the unit and gives 5120. A process without such a line, or one that is
        // gone, gives 0.
        if (line.starts_with("VmRSS:"))
            return std::stoll(line.substr(6));
    }
    return 0;
}

// Every entry of a /proc folder, each counted under the name tell gives it.
template <typename Tell>
int tally(const fs::path& folder, std::map<std::string, int>& into, Tell tell) {
    std::error_code ec;
    int count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        ++into[tell(it->path())];
        ++count;
    }
    return count;
}

void addChanges(std::ostringstream& out, const std::map<std::string, int>& before,
                const std::map<std::string, int>& after) {
    // The union of both sides, so that a name found on one side alone shows with a 0 for the
    // other, as in "pipe: 0 -> 2".
    std::set<std::string> names;
    for (const auto& [name, n] : before)
        names.insert(name);
    for (const auto& [name, n] : after)
        names.insert(name);
    for (const auto& name : names) {
        const int b = before.contains(name) ? before.at(name) : 0;
        const int a = after.contains(name) ? after.at(name) : 0;
        if (a != b)
            out << "  " << name << ": " << b << " -> " << a << "\n";
    }
}

}  // namespace

ProcStats ReadProcStats(int pid) {
    const fs::path dir = "/proc/" + std::to_string(pid);
    ProcStats stats;
    stats.Descriptors = tally(dir / "fd", stats.DescriptorKinds, descriptorKind);
    stats.Threads = tally(dir / "task", stats.ThreadNames,
                          [](const fs::path& task) { return firstLine(task / "comm"); });
    stats.RssKiB = residentKiB(pid);
    return stats;
}

ProcStats SettledProcStats(int pid, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    ProcStats last = ReadProcStats(pid);
    auto stableSince = start;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ProcStats now = ReadProcStats(pid);
        const auto t = std::chrono::steady_clock::now();
        // The two totals alone restart the quiet period. Resident memory, or a thread that changes
        // its name, does not.
        if (now.Threads != last.Threads || now.Descriptors != last.Descriptors)
            stableSince = t;
        last = std::move(now);
        // With a quiet period of 200 ms and the last change seen at 120 ms, the first snapshot
        // from 320 ms on is returned. When the limit comes first, the latest snapshot is returned
        // all the same, settled or not.
        if (t - stableSince >= quiet || t - start >= limit)
            return last;
    }
}

int DescriptorsOf(const ProcStats& stats, const std::string& prefix) {
    int n = 0;
    for (const auto& [kind, count] : stats.DescriptorKinds) {
        // An empty prefix matches every kind and gives the sum of them all.
        if (kind.starts_with(prefix))
            n += count;
    }
    return n;
}

std::string ProcStatsChange(const ProcStats& before, const ProcStats& after) {
    std::ostringstream out;
    out << "threads " << before.Threads << " -> " << after.Threads << ", descriptors "
        << before.Descriptors << " -> " << after.Descriptors << ", resident " << before.RssKiB
        << " KiB -> " << after.RssKiB << " KiB\n";
    addChanges(out, before.DescriptorKinds, after.DescriptorKinds);
    addChanges(out, before.ThreadNames, after.ThreadNames);
    return out.str();
}

}  // namespace support
