#include "closeWatch.h"

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace httpServer::detail {

#if defined(__linux__)

namespace {

// The id that marks the stop descriptor among the events; socket ids start at 1.
constexpr uint64_t kStopId = 0;

}  // namespace

CloseWatch::~CloseWatch() {
    {
        std::lock_guard lock(mu_);
        if (stop_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        }
    }
    if (thread_.joinable())
        thread_.join();
    if (epoll_ >= 0)
        ::close(epoll_);
    if (stop_ >= 0)
        ::close(stop_);
}

bool CloseWatch::startLocked() {
    if (thread_.joinable())
        return true;
    if (failed_)
        return false;
    failed_ = true;  // until everything below has worked
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || stop_ < 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopId;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event) != 0)
        return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    failed_ = false;
    return true;
}

uint64_t CloseWatch::Add(int fd, std::function<void()> onClosed) {
    std::lock_guard lock(mu_);
    if (!startLocked())
        return 0;
    const uint64_t id = nextId_++;
    // Only the close matters: bytes the peer sends (a pipelined request) wake nothing. One shot,
    // since a closed socket stays closed.
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
        return 0;
    entries_.emplace(id, Entry{fd, std::move(onClosed)});
    return id;
}

void CloseWatch::Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto found = entries_.find(id);
    if (found == entries_.end())
        return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
    entries_.erase(found);
}

void CloseWatch::run() {
    epoll_event events[64];
    for (;;) {
        // Sleeps until a socket closes or the destructor writes the stop descriptor.
        const int n = ::epoll_wait(epoll_, events, 64, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("close watch: epoll_wait");
            return;
        }
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed on x86-64: its id is copied out, never bound by reference.
            const uint64_t id = events[i].data.u64;
            if (id == kStopId)
                return;
            // Removed meanwhile: its connection has ended already.
            auto found = entries_.find(id);
            if (found != entries_.end() && found->second.onClosed)
                found->second.onClosed();
        }
    }
}

#else

// Without epoll (macOS) no socket is watched: Add says so, and each stream looks at its own
// connection at short intervals instead, as it does whenever a watch cannot be set up.
CloseWatch::~CloseWatch() = default;

bool CloseWatch::startLocked() {
    return false;
}

uint64_t CloseWatch::Add(int, std::function<void()>) {
    return 0;
}

void CloseWatch::Remove(uint64_t) {}

void CloseWatch::run() {}

#endif

}  // namespace httpServer::detail
