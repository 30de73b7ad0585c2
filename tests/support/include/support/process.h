// A child process started from a program file, waited for with an end.
//
// The programs under test may be built with a sanitizer (thread, address, leak, undefined
// behaviour), which writes its report to the child's standard error. When the child's standard
// error went to a file that holds such a report, the end of the ChildProcess writes the report to
// this process's standard error and ends this process with the sanitizer's exit status, as a
// report of its own would: a race or a memory fault in the service or the network fails the test
// that drove it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is the program file
        // The whole environment; none keeps this process's.
        std::optional<std::vector<std::string>> env = {};
        std::string workDir = {};  // default: this process's
        // Files that take standard output and standard error; empty for /dev/null.
        std::string outFile = {};
        std::string errFile = {};
        // Standard output goes to a pipe that ReadLine reads instead of a file.
        bool outPipe = false;
        // The child gets SIGTERM when this process ends without stopping it.
        bool endWithParent = false;
    };

    // Throws std::runtime_error when the process cannot be made.
    explicit ChildProcess(Options options);
    // Kills a process that still runs, then surfaces a sanitizer report it left (see above).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    // Waits for the process to end by itself: its exit status (128 + the signal for one ended by
    // a signal), or none when it still runs after limit.
    std::optional<int> WaitExit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL when it has not ended after grace; its exit status.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL; its exit status.
    int Kill();

    // The next line on the standard output pipe; none at its end or when it did not come
    // within limit.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
    // Closes this end of the standard output pipe.
    void CloseOut();

  private:
    void surfaceSanitizerReport() const;

    std::string errFile_;
    int pid_ = -1;
    int outFd_ = -1;
    std::optional<int> status_;
};

// The sanitizer's report in what a process wrote to standard error, from its first line to the end;
// empty when there is none.
std::string SanitizerReport(const std::string& errText);

// The exit status a sanitizer ends a program with after a report.
inline constexpr int kSanitizerExitStatus = 66;

}  // namespace support
