// Watches the sockets of streamed responses for their peer's close, for the whole server on one
// thread that sleeps until a socket changes (Asio's reactor: epoll on Linux, kqueue on macOS). A
// stream handler that waits for its own events then needs no periodic look at its connection: it
// is woken when the front end goes away. Private to the server; only server.cpp includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/threadSafety.h"

namespace httpServer::detail {

class CloseWatch {
  public:
    CloseWatch() = default;
    // Ends the watching thread; nothing registered is called afterwards.
    ~CloseWatch();

    CloseWatch(const CloseWatch&) = delete;
    CloseWatch& operator=(const CloseWatch&) = delete;

    // Calls onClosed once, on the watching thread, when the peer of fd has closed the connection
    // or the socket was shut down (at once when that has already happened); bytes the peer sends
    // (a pipelined request) wake nothing. onClosed must be short, must not throw and must not call
    // back into the watch. The watch holds a descriptor of its own for the socket, so it keeps to
    // this connection even when fd is closed and its number reused. The id to Remove; 0 when the
    // socket cannot be watched (the caller then has to look at the connection itself).
    uint64_t Add(int fd, std::function<void()> onClosed);

    // After Remove returns, the onClosed of id is neither running nor will it run.
    void Remove(uint64_t id);

  private:
    struct Entry;

    // Starts the thread with the first socket; false when it cannot run.
    bool startLocked() REQUIRES(mu_);
    void run();
    // On the watching thread: waits for the next change of the entry's socket.
    void watch(const std::shared_ptr<Entry>& entry);
    void closed(Entry& entry);

    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    // Guards the fields below it and every entry's onClosed.
    base::Mutex mu_;
    bool failed_ GUARDED_BY(mu_) = false;
    std::thread thread_ GUARDED_BY(mu_);
    uint64_t nextId_ GUARDED_BY(mu_) = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace httpServer::detail
