// The wa-sandbox program as a child process on free ports, and its control API over HTTP.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http.h"
#include "support/process.h"

namespace support {

class SandboxProcess {
  public:
    // Starts program with --port 0 --backend-port 0 --state <stateDir> and the extra arguments,
    // and waits (at most 20 seconds) for its "listening" line. Without a stateDir the state goes
    // to a temporary folder removed at the end; a caller's folder is kept, so that a second
    // sandbox started on it finds the world of the first. Throws std::runtime_error when the
    // sandbox does not start.
    explicit SandboxProcess(const std::string& program, std::vector<std::string> extraArgs = {},
                            std::string stateDir = "");
    // Ends the process (SIGTERM, then SIGKILL after a few seconds).
    ~SandboxProcess();

    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    int Port() const { return port_; }
    int BackendPort() const { return backendPort_; }
    int Pid() const { return process_->pid(); }
    // The WebSocket address of the network.
    std::string NetworkUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    // The CA certificate the backend port's certificate is signed by.
    std::string CaFile() const { return stateDir_ + "/ca.pem"; }
    std::string BackendUrl() const { return "https://127.0.0.1:" + std::to_string(backendPort_); }
    // What the process wrote to standard error so far.
    std::string Err() const;

    // One request to the control API; Status 0 when no whole answer came within the limit.
    Response Request(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // POST /sandbox/backend/rules with the rule's JSON text; throws when it is not accepted.
    void AddRule(const std::string& ruleJson) const;
    // GET /sandbox/backend/requests, optionally for one path: the JSON text of the list.
    std::string Requests(const std::string& path = "") const;
    // POST /sandbox/reset; throws when it fails.
    void Reset() const;

    // Runs program with --port 0 --backend-port 0 and args until it ends by itself: its exit
    // status, or -1 when it is still running after limit (it is then killed).
    static int ExitStatus(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::optional<TempDir> ownDir_;
    std::string stateDir_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
    int backendPort_ = 0;
};

}  // namespace support
