#include "support/freePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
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

// The lowest port the system gives an outgoing connection as its source port. Linux says it in
// ip_local_port_range; 32768 is Linux's default and below macOS's 49152.
int ephemeralStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (range >> low && low > 1024)
        return low;
    return 32768;
}

// A port the system gives nobody on its own: from 10000 (above the well-known services) to the
// ephemeral range. Random, so that tests started side by side seldom try the same one.
int reservedRangePort() {
    const int high = ephemeralStart();
    constexpr int kLow = 10000;
    if (high <= kLow + 100)
        return 0;
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLow, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(gen);
        if (PortFree(port))
            return port;
    }
    return 0;
}

}  // namespace

int FreePort() {
    if (const int port = reservedRangePort())
        return port;
    int fd = boundTo(0);
    if (fd < 0)
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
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
