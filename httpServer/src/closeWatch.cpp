#include "closeWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "base/threadName.h"
#include "posix.h"

namespace httpServer::detail {

using boost::system::error_code;

struct CloseWatch::Entry {
    explicit Entry(boost::asio::io_context& io) : descriptor(io) {}

    // A duplicate of the connection's descriptor, used only on the watching thread. The reactor
    // makes the socket non-blocking for its wait; the connection's own reads and writes never
    // block in a call anyway, and a socket that is taken over is made blocking again.
    boost::asio::posix::stream_descriptor descriptor;
    // Empty once it was called or the entry was removed.
    std::function<void()> onClosed;
};

CloseWatch::~CloseWatch() {
    {
        base::MutexLock lock(mu_);
        if (!thread_.joinable())
            return;
        for (auto& [id, entry] : entries_)
            entry->onClosed = nullptr;
    }
    // The descriptors are closed on the thread that waits on them; the thread ends right after.
    boost::asio::post(io_, [this] {
        base::MutexLock lock(mu_);
        for (auto& [id, entry] : entries_) {
            error_code ignored;
            entry->descriptor.close(ignored);
        }
        entries_.clear();
        io_.stop();
    });
    thread_.join();
}

bool CloseWatch::startLocked() {
    if (thread_.joinable())
        return true;
    if (failed_)
        return false;
    work_.emplace(io_.get_executor());
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        work_.reset();
        failed_ = true;
        return false;
    }
    return true;
}

void CloseWatch::run() {
    base::NameThisThread("closeWatch");
    for (;;) {
        try {
            io_.run();  // until the destructor stops it
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "close watch: %s\n", e.what());
        }
    }
}

uint64_t CloseWatch::Add(int fd, std::function<void()> onClosed) {
    base::MutexLock lock(mu_);
    if (!startLocked())
        return 0;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return 0;
    auto entry = std::make_shared<Entry>(io_);
    error_code ec;
    entry->descriptor.assign(own, ec);
    if (ec) {
        ::close(own);
        return 0;
    }
    entry->onClosed = std::move(onClosed);
    const uint64_t id = nextId_++;
    entries_.emplace(id, entry);
    boost::asio::post(io_, [this, entry] { watch(entry); });
    return id;
}

void CloseWatch::Remove(uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
        // Waits for an onClosed that runs now.
        base::MutexLock lock(mu_);
        auto found = entries_.find(id);
        if (found == entries_.end())
            return;
        entry = std::move(found->second);
        entries_.erase(found);
        entry->onClosed = nullptr;
    }
    // Closing the descriptor ends its wait.
    boost::asio::post(io_, [entry] {
        error_code ignored;
        entry->descriptor.close(ignored);
    });
}

// The reactor reports changes of a socket, not its state: the wait is made before the look, so
// that a close between a wake by bytes and the next wait is not missed.
void CloseWatch::watch(const std::shared_ptr<Entry>& entry) {
    entry->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 [this, entry](const error_code& ec) {
                                     if (ec == boost::asio::error::operation_aborted)
                                         return;  // removed, or the watch ends
                                     if (ec) {
                                         // The stream has to look at its connection itself now.
                                         closed(*entry);
                                         return;
                                     }
                                     watch(entry);
                                 });
    if (posix::PeerClosed(entry->descriptor.native_handle())) {
        error_code ignored;
        entry->descriptor.cancel(ignored);
        closed(*entry);
    }
}

void CloseWatch::closed(Entry& entry) {
    base::MutexLock lock(mu_);
    auto onClosed = std::exchange(entry.onClosed, nullptr);
    if (onClosed)
        onClosed();
}

}  // namespace httpServer::detail
