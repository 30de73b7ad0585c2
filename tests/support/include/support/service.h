// The service program as a child process with its own home and port. Its standard output and
// standard error go to files in its home.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace support {

// The build puts both programs in one folder, the one against the earlier client generation
// named with "-legacy".
std::string LegacyProgramBeside(const std::string& program);

class ServiceProcess {
  public:
    struct Options {
        std::string program;
        // Entries added to this process's environment, less its HOME and KESTRUNE_ ones.
        std::vector<std::string> env = {};
        std::optional<int> port = {};  // default: a free port
        // Waits (at most 15 seconds) until the port accepts connections.
        bool waitForPort = true;
        std::string home = {};  // default: a new temporary folder, removed at the end
    };

    // Throws std::runtime_error when the process ends or does not listen in time.
    explicit ServiceProcess(Options options);
    // Kills the process if it still runs.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    int port() const { return port_; }
    const std::string& home() const { return home_; }
    int pid() const { return process_->pid(); }
    std::string out() const { return ReadFile(home_ + "/stdout.txt"); }
    std::string err() const { return ReadFile(home_ + "/stderr.txt"); }

    // Waits for the process to end by itself; its exit status, or none when it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds limit) {
        return process_->WaitExit(limit);
    }

  private:
    std::optional<TempDir> ownHome_;
    std::string home_;
    int port_ = 0;
    std::optional<ChildProcess> process_;
};

}  // namespace support
