// The few system calls whose form differs between Linux and macOS, in one place.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace httpServer::posix
