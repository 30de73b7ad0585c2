// A child process started from a program file, waited for with an end.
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
    // Kills a process that still runs.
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
    int pid_ = -1;
    int outFd_ = -1;
    std::optional<int> status_;
};

}  // namespace support
