// Watches the sockets of streamed responses for their peer's close, for the whole server on one
// thread that sleeps until a socket closes. A stream handler that waits for its own events then
// needs no periodic look at its connection: it is woken when the front end goes away. Private to
// the server; only server.cpp includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace httpServer::detail {

class CloseWatch {
  public:
    CloseWatch() = default;
    // Ends the watching thread; nothing registered is called afterwards.
    ~CloseWatch();

    CloseWatch(const CloseWatch&) = delete;
    CloseWatch& operator=(const CloseWatch&) = delete;

    // Calls onClosed once, on the watching thread, when the peer of fd has closed the connection
    // or the socket was shut down (at once when that has already happened). onClosed must be
    // short and must not call back into the watch. The id to Remove; 0 when the socket cannot be
    // watched (the caller then has to look at the connection itself).
    uint64_t Add(int fd, std::function<void()> onClosed);

    // After Remove returns, the onClosed of id is neither running nor will it run. Call it before
    // the socket is closed, so that a reused descriptor is never watched for the old connection.
    void Remove(uint64_t id);

  private:
    struct Entry {
        int fd;
        std::function<void()> onClosed;
    };

    // Starts the thread with the first socket; false when it cannot run.
    bool startLocked();
    void run();

    std::mutex mu_;
    int epoll_ = -1;
    int stop_ = -1;  // an eventfd that ends the thread
    bool failed_ = false;
    std::thread thread_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace httpServer::detail
