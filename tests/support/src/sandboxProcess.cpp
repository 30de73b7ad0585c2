/*
 * Runs the sandbox program as a child and wraps its HTTP control endpoints for tests. The
 * constructor asks for port 0 twice and learns the real ports from the first line on the child's
 * standard output; the requests then go to the first of them. The state folder also receives the
 * child's error output, which is quoted when the start fails. Adding a rule, listing requests and
 * resetting throw unless the reply has status 200.
 */
#include "support/sandboxProcess.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace support {

namespace {

using namespace std::chrono_literals;

std::string urlEncoded(const std::string& text) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and a byte above 127
    // would print as more than two digits. "a&b" becomes "a%26b", so the ampersand does not start
    // another query parameter.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

SandboxProcess::SandboxProcess(const std::string& program, std::vector<std::string> extraArgs,
                               std::string stateDir)
    : stateDir_(std::move(stateDir)) {
    // The temporary folder is a member, so it lasts as long as this object; a folder given by the
    // caller is not owned here.
    if (stateDir_.empty()) {
        ownDir_.emplace("wa-sandbox-test");
        stateDir_ = ownDir_->str();
    }
    std::vector<std::string> args = {program, "--port",  "0",      "--backend-port",
                                     "0",     "--state", stateDir_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // A test program that dies without cleaning up takes its sandbox with it.
    process_.emplace(ChildProcess::Options{.argv = std::move(args),
                                           .errFile = stateDir_ + "/stderr.txt",
                                           .outPipe = true,
                                           .endWithParent = true});
    // No line within the limit becomes an empty text, which fails the scan below like a wrong line
    // does. "listening 8081 8082" sets port_ to 8081 and backendPort_ to 8082.
    const std::string line = process_->ReadLine(20s).value_or("");
    process_->CloseOut();  // the sandbox writes nothing more on standard output
    if (std::sscanf(line.c_str(), "listening %d %d", &port_, &backendPort_) != 2) {
        // Ended before the throw, so that Err() reads all the child wrote.
        process_->Kill();
        throw std::runtime_error("the sandbox did not start: \"" + line + "\" " + Err());
    }
}

SandboxProcess::~SandboxProcess() {
    // Stopped before its state folder goes: it writes its world there at the end.
    process_->Stop(5s);
}

int SandboxProcess::ExitStatus(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
    std::vector<std::string> all = {program, "--port", "0", "--backend-port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess process({.argv = std::move(all)});
    if (auto status = process.WaitExit(limit))
        return *status;
    process.Kill();
    // A real status lies between 0 and 255, so -1 can only mean that the limit passed.
    return -1;
}

std::string SandboxProcess::Err() const {
    return ReadFile(stateDir_ + "/stderr.txt");
}

Response SandboxProcess::Request(const std::string& method, const std::string& target,
                                 const std::string& body, std::chrono::milliseconds limit) const {
    // A request that throws a runtime_error gives a default Response, so a caller checks the
    // status and needs no handler.
    try {
        return support::Request(port_, method, target, body, {}, limit);
    } catch (const std::runtime_error&) {
        return {};
    }
}

void SandboxProcess::AddRule(const std::string& ruleJson) const {
    auto reply = Request("POST", "/sandbox/backend/rules", ruleJson);
    if (reply.Status != 200)
        throw std::runtime_error("rule refused: " + std::to_string(reply.Status) + " " +
                                 reply.Body);
}

std::string SandboxProcess::Requests(const std::string& path) const {
    auto reply = Request(
        "GET", "/sandbox/backend/requests" + (path.empty() ? "" : "?path=" + urlEncoded(path)));
    if (reply.Status != 200)
        throw std::runtime_error("cannot list the backend requests: " + reply.Body);
    return reply.Body;
}

void SandboxProcess::Reset() const {
    if (Request("POST", "/sandbox/reset").Status != 200)
        throw std::runtime_error("reset failed");
}

}  // namespace support
