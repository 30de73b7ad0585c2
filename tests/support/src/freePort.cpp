/*
 * Finds a free TCP port on the loopback interface, or tests a given one, by binding a socket to it
 * and closing it again.
 */
#include "support/freePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace support {

namespace {

// A socket bound to the port on 127.0.0.1 (0: any free one), or -1.
int boundTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // With this option, a port whose old connections are still in TIME_WAIT can be bound again and
    // counts as free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int FreePort() {
    int fd = boundTo(0);
    if (fd < 0)
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    // Binding to port 0 lets the kernel choose, so the number has to be asked back from the
    // socket.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool PortFree(int port) {
    int fd = boundTo(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace support
