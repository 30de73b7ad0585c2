// The few system calls whose form differs between Linux and macOS, in one place.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace httpServer::posix {

// The flag that keeps a send into a closed connection from raising SIGPIPE. macOS has no such
// flag; there each accepted socket is marked instead (NoSigPipe).
#if defined(MSG_NOSIGNAL)
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

// Marks a socket so that writing into it after the peer left gives EPIPE, not SIGPIPE, where the
// system has no per-call flag for it (macOS).
inline void NoSigPipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// A pipe whose two ends never block and are closed on exec; false when none could be made.
inline bool MakeWakePipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(fds) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
    }
    return true;
#endif
}

// The highest soft descriptor limit the process may ask for. On macOS the hard limit is often
// "unlimited", which setrlimit refuses as a soft limit: there it is OPEN_MAX at most.
inline rlim_t DescriptorCeiling(rlim_t hard) {
#if defined(__APPLE__)
    return std::min<rlim_t>(hard, OPEN_MAX);
#else
    return hard;
#endif
}

// True once the peer of a connected socket has closed or reset the connection, or the socket was
// shut down; consumes nothing. Bytes the peer sent ahead (a pipelined request) are no close. Linux
// tells a close behind such bytes too (POLLRDHUP); where poll has no such flag (macOS) it is seen
// by what poll reports for the end of the stream (POLLHUP) or once the bytes have been read.
inline bool PeerClosed(int fd) {
#if defined(POLLRDHUP)
    constexpr short kPeerClosed = POLLRDHUP;
#else
    constexpr short kPeerClosed = 0;
#endif
    pollfd p{fd, static_cast<short>(POLLIN | kPeerClosed), 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0)
        return errno != EINTR;
    if (r == 0)
        return false;
    if (p.revents & (kPeerClosed | POLLHUP | POLLERR | POLLNVAL))
        return true;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return true;
    if (n < 0)
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;  // the peer sent more bytes; it is still there
}

}  // namespace httpServer::posix
