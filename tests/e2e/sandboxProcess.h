// Runs wa-sandbox as a child process on free ports and talks to its control API over plain HTTP.
// Stands alone (it needs nothing of harness.h), so that package tests can use it too.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class SandboxProcess {
  public:
    // Starts the sandbox with --port 0 --backend-port 0 --state <a temporary folder> and the
    // extra arguments, and waits (at most 20 seconds) for its "listening" line. Throws
    // std::runtime_error when it does not come.
    explicit SandboxProcess(std::vector<std::string> extraArgs = {});
    // The same on a state folder the caller owns: it is kept, so that a second sandbox started on
    // it finds the world of the first.
    SandboxProcess(std::vector<std::string> extraArgs, std::string stateDir);
    // Ends the process (SIGTERM, then SIGKILL after a few seconds) and removes the folder if it
    // made it.
    ~SandboxProcess();

    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    int Port() const { return port_; }
    int BackendPort() const { return backendPort_; }
    // The CA certificate the backend port's certificate is signed by.
    std::string CaFile() const { return stateDir_ + "/ca.pem"; }
    std::string BackendUrl() const { return "https://127.0.0.1:" + std::to_string(backendPort_); }
    // What the process wrote to standard error so far.
    std::string Err() const;

    struct Reply {
        int Status = 0;
        std::string Body;
    };
    // One request to the control API; Status 0 when no answer came within the limit.
    Reply Request(const std::string& method, const std::string& target,
                  const std::string& body = "",
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // POST /sandbox/backend/rules with the rule's JSON text; throws when it is not accepted.
    void AddRule(const std::string& ruleJson) const;
    // GET /sandbox/backend/requests, optionally for one path: the JSON text of the list.
    std::string Requests(const std::string& path = "") const;
    // POST /sandbox/reset; throws when it fails.
    void Reset() const;

    // Runs the sandbox with --port 0 --backend-port 0 and args until it ends by itself: its exit
    // status, or -1 when it is still running after limit (it is then killed).
    static int ExitStatus(const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::string stateDir_;
    bool ownDir_ = false;
    int pid_ = -1;
    int port_ = 0;
    int backendPort_ = 0;
};

}  // namespace e2e
