// The network's I/O thread: device connections and their timers run on it, one handler at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace sandbox {

class IoThread {
  public:
    // Starts the thread. A handler that throws is reported on standard error and the loop goes on.
    IoThread();
    // Stops the thread if it still runs.
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // For the sockets and timers that live on the thread.
    boost::asio::io_context& Context();

    // Thread-safe: runs fn on the thread, after everything posted before it.
    void Post(std::function<void()> fn);
    // Thread-safe: runs fn on the thread once delay has passed; never when the thread stops first.
    void After(std::chrono::milliseconds delay, std::function<void()> fn);
    // Waits until everything posted before the call has run, at most limit. Not on the thread.
    void Drain(std::chrono::milliseconds limit);

    // Drops whatever has not run yet and ends the thread. Idempotent; not on the thread.
    void Stop();

  private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace sandbox
