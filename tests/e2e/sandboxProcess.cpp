/*
 * Starts a sandbox program as a child process, learns its two ports from the line it prints, and
 * then drives it with small HTTP requests over loopback. The constructor must finish before
 * anything else can work, since it sets the ports, the process ID and the state folder that the
 * other methods rely on. The rule, listing and reset calls all go through Request and turn any
 * status but 200 into an exception. ExitStatus stands apart: it runs a separate, short-lived child
 * and touches no object.
 */
#include "sandboxProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef WA_SANDBOX_BIN
#error "WA_SANDBOX_BIN must name the sandbox program"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Never negative, because poll takes a negative timeout as "wait forever". Once the deadline has
// passed, 0 makes poll check once and return.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads from fd until a whole line arrived or the deadline passed.
std::string readLine(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        // Polling before each byte makes the deadline cover the whole line, not each read.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0)
            return "";
        char c = 0;
        // End of stream before a newline drops the partial line, so the caller sees the same empty
        // string as on a timeout.
        if (read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string urlEncoded(const std::string& text) {
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and at two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the closing null: a space (32) becomes
            // "%20".
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

SandboxProcess::SandboxProcess(std::vector<std::string> extraArgs)
    : SandboxProcess(std::move(extraArgs), "") {}

SandboxProcess::SandboxProcess(std::vector<std::string> extraArgs, std::string stateDir)
    : stateDir_(std::move(stateDir)) {
    if (stateDir_.empty()) {
        // mkdtemp overwrites the X's in place, so this string holds the real folder name
        // afterwards.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "wa-sandbox-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        stateDir_ = pattern;
        // Set only once the folder exists; a folder passed in by the caller is never removed.
        ownDir_ = true;
    }

    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {WA_SANDBOX_BIN, "--port", "0", "--backend-port", "0",
                                     "--state",      stateDir_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const std::string errPath = stateDir_ + "/stderr.txt";

    pid_ = fork();
    // The death signal set below survives execv and fires when the thread that forked ends, so
    // create the object on a thread that outlives its use.
    if (pid_ == 0) {
        // A test program that dies without cleaning up takes its sandbox with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        // Truncating means that a second sandbox on the same folder starts with an empty error
        // file.
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, 2);
        close(out[0]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
        // from the test program.
        _exit(127);
    }
    // With this copy left open, a child that dies early would give no end of stream, and readLine
    // would wait out its 20 seconds.
    close(out[1]);
    const std::string line = readLine(out[0], Clock::now() + 20s);
    close(out[0]);  // the sandbox writes nothing more on standard output
    // "listening 40001 40002" sets port_ to 40001 and backendPort_ to 40002; an empty line matches
    // nothing and counts as a failed start.
    if (std::sscanf(line.c_str(), "listening %d %d", &port_, &backendPort_) != 2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // Read before the folder goes, because the error file lies inside it.
        std::string err = Err();
        // A constructor that throws gets no destructor call, so the folder has to be removed here.
        if (ownDir_) {
            std::error_code ec;
            std::filesystem::remove_all(stateDir_, ec);
        }
        throw std::runtime_error("the sandbox did not start: \"" + line + "\" " + err);
    }
}

SandboxProcess::~SandboxProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        bool ended = false;
        // waitpid with WNOHANG both tests for the end and reaps the child, so an ended process
        // needs no further wait.
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (ownDir_) {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(stateDir_, ec);
    }
}

int SandboxProcess::ExitStatus(const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
    // No --state is given here, unlike in the constructor; a caller that needs one puts it in
    // args.
    std::vector<std::string> all = {WA_SANDBOX_BIN, "--port", "0", "--backend-port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    int pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        int status = 0;
        // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137. Neither
        // form can be -1, which is left for the timeout.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string SandboxProcess::Err() const {
    std::ifstream in(stateDir_ + "/stderr.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

SandboxProcess::Reply SandboxProcess::Request(const std::string& method, const std::string& target,
                                              const std::string& body,
                                              std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return {};
    }
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return {};
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0)
            break;
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof buf);
        // The request asks for "Connection: close", so the end of the stream marks the end of the
        // answer.
        if (n <= 0)
            break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);

    Reply reply;
    auto headEnd = raw.find("\r\n\r\n");
    // "HTTP/1.1 200 OK" gives 200; without a complete head the reply keeps Status 0.
    if (headEnd == std::string::npos || std::sscanf(raw.c_str(), "HTTP/1.1 %d", &reply.Status) != 1)
        return {};
    // The control API answers with a Content-Length body; the connection closes after it.
    reply.Body = raw.substr(headEnd + 4);
    return reply;
}

void SandboxProcess::AddRule(const std::string& ruleJson) const {
    auto reply = Request("POST", "/sandbox/backend/rules", ruleJson);
    if (reply.Status != 200)
        throw std::runtime_error("rule refused: " + std::to_string(reply.Status) + " " +
                                 reply.Body);
}

std::string SandboxProcess::Requests(const std::string& path) const {
    // Encoding keeps a path from spilling into the query: "/a&b" is sent as "?path=/a%26b". An
    // empty path sends no filter.
    auto reply = Request(
        "GET", "/sandbox/backend/requests" + (path.empty() ? "" : "?path=" + urlEncoded(path)));
    if (reply.Status != 200)
        throw std::runtime_error("cannot list the backend requests: " + reply.Body);
    return reply.Body;
}

void SandboxProcess::Reset() const {
    // Status 0 fails this test too, so a sandbox that does not answer throws just as a refusal
    // does.
    if (Request("POST", "/sandbox/reset").Status != 200)
        throw std::runtime_error("reset failed");
}

}  // namespace e2e
