#include "harness.h"
#include "sandboxProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KESTRUNE_BIN
#error "KESTRUNE_BIN must name the service program"
#endif

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

SandboxProcess& SharedSandbox() {
    // Ended when the test program exits.
    static SandboxProcess sandbox;
    return sandbox;
}

std::string NetworkUrl(const SandboxProcess& sandbox) {
    return "ws://127.0.0.1:" + std::to_string(sandbox.Port()) + "/ws";
}

namespace {
// The text as one single-quoted shell word.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

std::string SqliteShell(const std::string& file, const std::string& command) {
    std::string line = "sqlite3 " + shellWord(file) + " " + shellWord(command) + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

std::string LogText(const Service& s) {
    return ReadFile(s.home() + "/brevant/log/whatsinfo");
}

bool EventuallyHolds(const std::function<std::string()>& read, const std::string& text,
                     std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (read().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool LogGets(const Service& s, const std::string& text, std::chrono::milliseconds limit) {
    return EventuallyHolds([&] { return LogText(s); }, text, limit);
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind: " + std::string(strerror(errno)));
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string CurrentProgram() {
    return KESTRUNE_BIN;
}

// The build puts both programs in the same folder, the earlier one named with "-legacy".
std::string LegacyProgram() {
    return std::string(KESTRUNE_BIN) + "-legacy";
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

// Reads what is there within the deadline; false at the end of the stream or on time-out.
enum class ReadResult { Data, TimedOut, Closed };

ReadResult readFor(int fd, std::string& into, Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return ReadResult::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0)
        return ReadResult::TimedOut;
    if (ready < 0)
        return ReadResult::Closed;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return ReadResult::Closed;
    into.append(buf, static_cast<std::size_t>(n));
    return ReadResult::Data;
}

bool readSome(int fd, std::string& into, Clock::time_point deadline) {
    return readFor(fd, into, deadline) == ReadResult::Data;
}

std::map<std::string, std::string> parseHeaders(const std::string& head, int& status) {
    std::map<std::string, std::string> headers;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    status = line.size() > 12 ? std::atoi(line.c_str() + 9) : 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        headers[name] = value;
    }
    return headers;
}

// Decodes a complete chunked body; false when it is not complete yet.
bool decodeChunked(const std::string& in, std::string& out, std::size_t& used) {
    std::size_t pos = used;
    for (;;) {
        auto eol = in.find("\r\n", pos);
        if (eol == std::string::npos)
            return false;
        std::size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
        if (in.size() < eol + 2 + size + 2)
            return false;
        out.append(in, eol + 2, size);
        pos = eol + 2 + size + 2;
        used = pos;
        if (size == 0)
            return true;
    }
}

}  // namespace

Service::Service(Options options) {
    if (options.home.empty()) {
        ownHome_.emplace();
        home_ = ownHome_->path();
    } else {
        home_ = options.home;
    }
    port_ = options.port ? *options.port : FreePort();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("KESTRUNE_"))
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home_);
    env.push_back("KESTRUNE_PORT=" + std::to_string(port_));
    bool networkGiven = false;
    for (const auto& e : options.env) {
        env.push_back(e);
        networkGiven = networkGiven || e.starts_with("KESTRUNE_WA_SERVER=");
    }
    if (!networkGiven && !options.builtInNetwork)
        env.push_back("KESTRUNE_WA_SERVER=" + NetworkUrl(SharedSandbox()));
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = home_ + "/stdout.txt", err = home_ + "/stderr.txt";
    const std::string program = options.program.empty() ? CurrentProgram() : options.program;
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        chdir(home_.c_str());
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    if (!options.waitForPort)
        return;
    auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        if (int fd = connectTo(port_); fd >= 0) {
            close(fd);
            return;
        }
        if (WaitExit(0ms))
            throw std::runtime_error("service ended at start: " + this->err());
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("service did not listen in time: " + this->err());
}

Service::~Service() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> Service::WaitExit(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

Response RawRequest(int port, const std::string& request, std::chrono::milliseconds limit) {
    int fd = connectTo(port);
    if (fd < 0)
        throw std::runtime_error("cannot connect");
    sendAll(fd, request);
    std::string in;
    auto deadline = Clock::now() + limit;
    Response r;
    while (readSome(fd, in, deadline)) {
        // Stop as soon as a complete response is there, whether or not the server closes.
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        int status = 0;
        auto headers = parseHeaders(in.substr(0, end), status);
        if (headers.contains("content-length") &&
            in.size() >= end + 4 + std::stoul(headers["content-length"]))
            break;
        if (headers["transfer-encoding"] == "chunked") {
            std::string body;
            std::size_t used = end + 4;
            if (decodeChunked(in, body, used))
                break;
        }
    }
    close(fd);
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    r.head = in.substr(0, end + 4);
    r.headers = parseHeaders(r.head, r.status);
    std::string rest = in.substr(end + 4);
    if (r.headers["transfer-encoding"] == "chunked") {
        std::size_t used = 0;
        decodeChunked(rest, r.body, used);
    } else if (r.headers.contains("content-length")) {
        r.body = rest.substr(0, std::stoul(r.headers["content-length"]));
    } else {
        r.body = rest;
    }
    return r;
}

Response Post(int port, const std::string& path, const std::string& body, const std::string& host) {
    std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: " + host +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    return RawRequest(port, req);
}

EventStream::EventStream(int port, const std::string& query) {
    fd_ = connectTo(port);
    if (fd_ < 0)
        throw std::runtime_error("cannot connect");
    sendAll(fd_, "GET /api/connect" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

EventStream::~EventStream() {
    Close();
}

void EventStream::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool EventStream::decodeChunks() {
    std::size_t used = 0;
    bool done = decodeChunked(in_, body_, used);
    in_.erase(0, used);
    if (done)
        ended_ = true;
    return done;
}

bool EventStream::fill(Clock::time_point deadline) {
    if (fd_ < 0 || ended_)
        return false;
    switch (readFor(fd_, in_, deadline)) {
        case ReadResult::Data:
            break;
        case ReadResult::TimedOut:
            return false;
        case ReadResult::Closed:
            ended_ = true;  // closed by the server
            return false;
    }
    if (!headDone_) {
        auto end = in_.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        head_ = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        headDone_ = true;
    }
    decodeChunks();
    return true;
}

std::string EventStream::Head(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!headDone_ && fill(deadline)) {
    }
    return head_;
}

std::optional<EventStream::Event> EventStream::Next(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto end = body_.find("\n\n", used_);
        if (end != std::string::npos) {
            std::string text = body_.substr(used_, end - used_);
            used_ = end + 2;
            Event ev{"", "", Clock::now()};
            std::istringstream lines(text);
            std::string line;
            bool first = true;
            while (std::getline(lines, line)) {
                if (line.starts_with("event:")) {
                    ev.name = line.substr(6);
                } else if (line.starts_with("data:")) {
                    ev.data += (first ? "" : "\n") + line.substr(5);
                    first = false;
                }
            }
            return ev;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

}  // namespace e2e
