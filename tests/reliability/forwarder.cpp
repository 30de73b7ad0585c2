/*
 * Carries TCP connections from one fixed loopback port to a target port, and can close and reopen
 * that port. The acceptor's thread pairs each client with a new connection to the target and
 * starts a pump thread that copies between them. A pump only shuts its sockets down and sets done;
 * the descriptors are closed after its join. The list of connections has no lock: the acceptor's
 * thread uses it while running, and Down only after joining that thread. Up and Down must not
 * overlap.
 */
#include "forwarder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <stdexcept>

#include "support/freePort.h"

namespace reliability {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Copies what comes from either end to the other until one of them closes or is cut.
void pump(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (::poll(fds, 2, 1000) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            // A hang-up or error also sets revents, and read then returns 0 or -1. The end of one
            // direction ends both, so a half-closed connection is not kept.
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0)
                return;
            // A write may take only part of the buffer, so the rest is offered again before the
            // next read.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::write(fds[1 - i].fd, buf + sent, static_cast<size_t>(n - sent));
                if (w <= 0)
                    return;
                sent += w;
            }
        }
    }
}

}  // namespace

void Forwarder::finish(Carried& c) {
    // The join comes first: a descriptor closed under a running pump could be reused for another
    // connection.
    c.pump.join();
    ::close(c.client);
    ::close(c.server);
}

Forwarder::Forwarder(int targetPort) : targetPort_(targetPort), port_(support::FreePort()) {
    Up();
}

Forwarder::~Forwarder() {
    Down();
}

void Forwarder::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without this, connections lingering from before Down could keep Up from binding the same
    // port.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = loopback(port_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        listener_ = -1;
        throw std::runtime_error("the forwarder cannot listen on its port again");
    }
}

void Forwarder::Up() {
    if (running_)
        return;
    listen();
    // Set before the thread starts, or acceptLoop could see false and end at once.
    running_ = true;
    acceptor_ = std::thread([this, fd = listener_] { acceptLoop(fd); });
}

void Forwarder::Down() {
    if (!running_)
        return;
    running_ = false;
    // The acceptor sees the flag after its 50 ms poll at the latest. The listener stays open until
    // then, so the loop never polls a closed descriptor.
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    // The acceptor has ended: nothing adds to the list any more.
    for (auto& c : carried_) {
        if (!c->done) {
            ::shutdown(c->client, SHUT_RDWR);
            ::shutdown(c->server, SHUT_RDWR);
        }
    }
    for (auto& c : carried_)
        finish(*c);
    carried_.clear();
}

void Forwarder::acceptLoop(int listener) {
    while (running_) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            carry(client);
    }
}

void Forwarder::joinFinished() {
    for (auto it = carried_.begin(); it != carried_.end();) {
        if ((*it)->done) {
            finish(**it);
            it = carried_.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs on the acceptor's thread only, as Down does once the acceptor has ended.
void Forwarder::carry(int client) {
    joinFinished();
    const int server = connectTo(targetPort_);
    if (server < 0) {
        ::close(client);
        return;
    }
    auto c = std::make_unique<Carried>();
    c->client = client;
    c->server = server;
    // The address stays valid when the unique_ptr moves into the list, and finish joins the pump
    // before the object goes.
    Carried* raw = c.get();
    raw->pump = std::thread([raw] {
        pump(raw->client, raw->server);
        ::shutdown(raw->client, SHUT_RDWR);
        ::shutdown(raw->server, SHUT_RDWR);
        raw->done = true;
    });
    carried_.push_back(std::move(c));
}

}  // namespace reliability
