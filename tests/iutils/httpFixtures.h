// What the HTTP client's and the downloads' tests share: a home folder of their own, a real local
// file server that counts its requests, a proxy that takes one request, a relay that counts
// connections, and environment variables set for one test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpServer/server.h"
#include "ilog/ilog.h"
#include "support/files.h"
#include "support/logReader.h"

namespace httptest {

using namespace std::chrono_literals;

// Sets environment variables for the life of the object and puts back what was there before.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, before] : saved_) {
            if (before) {
                ::setenv(name.c_str(), before->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One request as the file server saw it.
struct SeenRequest {
    std::string Method;
    std::string Target;
    httpServer::Headers Headers;
    std::string Body;

    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& h : Headers) {
            if (strcasecmp(h.Name.c_str(), name.c_str()) == 0)
                return h.Value;
        }
        return std::nullopt;
    }
};

// A real HTTP server on 127.0.0.1 that answers fixed bodies on exact paths and remembers every
// request it was sent, answered or not.
class FileServer {
  public:
    FileServer() : server_(httpServer::Server::Options{}) {
        server_.Use([this](httpServer::Context& ctx, const httpServer::Next& next) {
            {
                std::lock_guard lock(mu_);
                seen_.push_back({ctx.Method(), ctx.RequestURI(), ctx.RequestHeaders(), ctx.Body()});
            }
            next();
        });
    }
    ~FileServer() {
        Release();
        server_.Stop();
    }

    // GET, POST and PUT on path answer status with body, as one buffered response.
    void Serve(const std::string& path, int status, std::string body) {
        for (const char* method : {"GET", "POST", "PUT"}) {
            server_.Handle(method, path, [status, body](httpServer::Context& ctx) {
                ctx.Respond(status, "application/octet-stream", body);
            });
        }
    }
    // GET on path answers body in chunks of a chunked response, which declares no length.
    void ServeChunked(const std::string& path, std::string body) {
        server_.GET(path, [body](httpServer::Context& ctx) {
            ctx.SetHeader("Content-Type", "application/octet-stream");
            for (std::size_t at = 0; at < body.size(); at += 256)
                ctx.WriteChunk(std::string_view(body).substr(at, 256));
        });
    }
    // GET on path answers only once Release is called, or after 30 seconds.
    void ServeStalled(const std::string& path, std::string body) {
        server_.GET(path, [this, body](httpServer::Context& ctx) {
            std::unique_lock lock(mu_);
            released_.wait_for(lock, 30s, [this] { return release_; });
            ctx.Respond(200, "image/jpeg", body);
        });
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            release_ = true;
        }
        released_.notify_all();
    }

    // Listens; call after the routes are set.
    void Start() {
        auto started = server_.Start();
        if (!started)
            throw std::runtime_error(started.error());
    }

    std::string Url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server_.Port()) + target;
    }
    uint16_t Port() const { return server_.Port(); }

    std::vector<SeenRequest> Seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    int Hits() const { return static_cast<int>(Seen().size()); }

  private:
    httpServer::Server server_;
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::condition_variable released_;
    bool release_ = false;
};

// An HTTP proxy for one request: a thread that accepts one connection on 127.0.0.1, reads the
// request's head, answers 200 with a fixed body and closes. Waits at most 15 seconds for each.
class OneShotProxy {
  public:
    explicit OneShotProxy(std::string body) : body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("the proxy cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~OneShotProxy() {
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    int Port() const { return port_; }

    // The request head it received (request line and headers, up to the blank line); empty when
    // no request came. Waits for the proxy's thread to end.
    std::string Head() {
        if (thread_.joinable())
            thread_.join();
        return head_;
    }

  private:
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 15000) == 1;
    }

    void serveOne() {
        if (!readable(listener_))
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string received;
        char buf[4096];
        while (received.find("\r\n\r\n") == std::string::npos && readable(fd)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received.append(buf, static_cast<std::size_t>(n));
        }
        head_ = received.substr(0, received.find("\r\n\r\n"));
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::string head_;
    std::thread thread_;
};

// A TCP relay on 127.0.0.1 in front of another local port: it passes bytes both ways (TLS too,
// untouched) and counts the connections it accepted and those still open. One thread serves all
// connections; it looks at its stop flag at least every 100 ms.
class CountingRelay {
  public:
    explicit CountingRelay(int targetPort) : targetPort_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("the relay cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
        for (const auto& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.server);
        }
        ::close(listener_);
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& scheme, const std::string& target) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + target;
    }
    // Connections accepted so far.
    int Accepted() const { return accepted_; }
    // Connections neither side has closed yet (as far as the relay has seen).
    int Open() const { return open_; }
    // The next request that comes over a connection already open is not passed on: the relay
    // closes that connection instead, as a server does that ends a connection it kept idle just
    // as the client sends on it.
    void CloseOnNextRequest() { closeNext_ = true; }

  private:
    struct Pair {
        int client;
        int server;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }

    // Passes what from has to to; false when from closed or either side failed.
    static bool pass(const pollfd& ready, int from, int to) {
        if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return true;
        char buf[16384];
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        return ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }

    void acceptOne() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        ++accepted_;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(targetPort_);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        pairs_.push_back({client, server});
        ++open_;
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& pair : pairs_) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                const Pair pair = pairs_[i];
                const bool dropped =
                    (fds[1 + 2 * i].revents & POLLIN) != 0 && closeNext_.exchange(false);
                if (!dropped && pass(fds[1 + 2 * i], pair.client, pair.server) &&
                    pass(fds[2 + 2 * i], pair.server, pair.client)) {
                    kept.push_back(pair);
                } else {
                    ::close(pair.client);
                    ::close(pair.server);
                    --open_;
                }
            }
            pairs_ = std::move(kept);
            if ((fds[0].revents & POLLIN) != 0)
                acceptOne();
        }
    }

    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeNext_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::vector<Pair> pairs_;  // the relay thread's own
    std::thread thread_;
};

// Every test runs with HOME pointing at a fresh temporary folder, whose log the test can read.
class HomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tempHome_.emplace("kestrune-chatdata");
        home_ = tempHome_->path();
        env_.emplace(std::vector<std::pair<std::string, std::string>>{{"HOME", home_.string()}});
        ilog::InitLogger(home_.string());
    }
    void TearDown() override {
        env_.reset();
        tempHome_.reset();
    }

    std::filesystem::path resources() const { return home_ / "brevant" / "resources"; }

    // The messages of all log entries written so far.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& entry : support::LogEntries(home_))
            out.push_back(entry["@message"]);
        return out;
    }

    std::optional<support::TempDir> tempHome_;
    std::filesystem::path home_;
    std::optional<ScopedEnv> env_;
};

}  // namespace httptest
