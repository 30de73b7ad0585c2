/*
 * Starts a program as a child process, reads its output by lines, waits for it or ends it, and
 * searches its error file for sanitizer reports. The methods share status_, which is set when the
 * child is reaped; from then on they return it and send no more signals, since the system may give
 * the pid to another process. The destructor kills a child that is not reaped yet, then ends the
 * whole test process if the error file holds a report.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137, as in a shell.
int statusOf(int st) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The result points into the given strings, so they must outlive it unchanged. The null pointer at
// the end is what execve needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(Options options) : errFile_(options.errFile) {
    if (options.argv.empty())
        throw std::runtime_error("no program to start");
    // Everything the child needs is ready before the fork: after it, it only calls what is safe
    // in a copy of a process with other threads.
    auto argv = pointers(options.argv);
    std::vector<char*> envp;
    if (options.env)
        envp = pointers(*options.env);
    char** env = options.env ? envp.data() : environ;
    const char* outFile = options.outFile.empty() ? "/dev/null" : options.outFile.c_str();
    const char* errFile = options.errFile.empty() ? "/dev/null" : options.errFile.c_str();
    const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    int pipeFds[2] = {-1, -1};
    // The flag closes both ends at the exec, while the copy that dup2 puts on descriptor 1 does
    // not inherit it. The program thus holds the write end as its standard output and nowhere
    // else.
    if (options.outPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
        if (options.outPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (options.endWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // A parent that died before the prctl call would send no signal any more; the child
            // notices by its changed parent and leaves.
            if (::getppid() != parent)
                ::_exit(127);
        }
        int out =
            options.outPipe ? pipeFds[1] : ::open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
            ::dup2(out, 1);
        if (err >= 0)
            ::dup2(err, 2);
        // A failure after the fork cannot be thrown to the caller; it shows as exit status 127.
        if (workDir && ::chdir(workDir) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), env);
        ::_exit(127);
    }
    // While the parent held a write end of its own, reading would not meet the end of the output
    // when the child exits.
    if (options.outPipe) {
        ::close(pipeFds[1]);
        outFd_ = pipeFds[0];
    }
}

ChildProcess::~ChildProcess() {
    CloseOut();
    // The child must be dead before its error file is read, or a report could still be half
    // written.
    if (!status_)
        Kill();
    surfaceSanitizerReport();
}

void ChildProcess::surfaceSanitizerReport() const {
    if (errFile_.empty())
        return;
    const std::string report = SanitizerReport(ReadFile(errFile_));
    if (report.empty())
        return;
    std::fprintf(stderr, "child process %d (%s) reported:\n%s\n", pid_, errFile_.c_str(),
                 report.c_str());
    // _Exit runs no destructors and need not flush streams, so the report is flushed first.
    std::fflush(stderr);
    std::_Exit(kSanitizerExitStatus);
}

std::string SanitizerReport(const std::string& errText) {
    // npos is the largest value of its type, so min keeps the earliest opening and leaves npos
    // when none is found.
    std::size_t at = std::string::npos;
    // The first line of a report of each sanitizer the suite is built with; UndefinedBehavior-
    // Sanitizer's line starts with the place in the source, so its report starts at that line.
    for (const char* opening :
         {"WARNING: ThreadSanitizer:", "FATAL: ThreadSanitizer:", "ERROR: AddressSanitizer:",
          "ERROR: LeakSanitizer:", ": runtime error: "})
        at = std::min(at, errText.find(opening));
    if (at == std::string::npos)
        return {};
    // A report opens with a line of '=' just before its warning.
    const auto lineStart = [&](std::size_t pos) {
        // Position 0 is handled apart because pos - 1 would wrap around to the largest value.
        const auto nl = pos == 0 ? std::string::npos : errText.rfind('\n', pos - 1);
        return nl == std::string::npos ? 0 : nl + 1;
    };
    const std::size_t start = lineStart(at);
    if (start > 0) {
        const std::size_t previous = lineStart(start - 1);
        // In "x\n==\nWARNING: ThreadSanitizer:" the warning starts at 5 and the line before it at
        // 2, which leaves 5 - 1 - 2 = 2 characters, "==", and the report is taken from 2.
        const std::string_view rule(errText.data() + previous, start - 1 - previous);
        if (!rule.empty() && rule.find_first_not_of('=') == std::string_view::npos)
            return errText.substr(previous);
    }
    return errText.substr(start);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = statusOf(st);
            return status_;
        }
        // Checked after waitpid, so a limit of zero still looks once.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (status_)
        return *status_;
    ::kill(pid_, SIGTERM);
    if (auto status = WaitExit(grace))
        return *status;
    return Kill();
}

int ChildProcess::Kill() {
    if (status_)
        return *status_;
    ::kill(pid_, SIGKILL);
    // This wait has no limit, since SIGKILL cannot be caught. A child that had already exited by
    // itself keeps its own status.
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = statusOf(st);
    return *status_;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (outFd_ >= 0) {
        // Rounded up, so that a rest of 0.4 ms waits 1 ms and does not count as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{outFd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        // Read byte by byte, so that what follows the line stays in the pipe for the next call. A
        // line cut short by the limit or the end of the output is dropped.
        char c = 0;
        if (::read(outFd_, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

void ChildProcess::CloseOut() {
    if (outFd_ >= 0)
        ::close(outFd_);
    outFd_ = -1;
}

}  // namespace support
