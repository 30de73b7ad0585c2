#include "sandbox/network/ioThread.h"

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/threadName.h"
#include "sandbox/network/support.h"

namespace sandbox {

namespace net = boost::asio;

struct IoThread::Loop {
    net::io_context io;
    // Keeps run() from returning while nothing is queued. Declared after io, which it refers to
    // and must not outlive.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
};

IoThread::IoThread() : loop_(std::make_unique<Loop>()) {
    thread_ = std::thread([this] {
        base::NameThisThread("sbx-io");
        for (;;) {
            try {
                loop_->io.run();
                return;
            } catch (const std::exception& e) {
                logLine(std::string("I/O loop error: ") + e.what());
            }
        }
    });
}

IoThread::~IoThread() {
    Stop();
}

net::io_context& IoThread::Context() {
    return loop_->io;
}

void IoThread::Post(std::function<void()> fn) {
    net::post(loop_->io, std::move(fn));
}

void IoThread::After(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<net::steady_timer>(loop_->io, delay);
    // The handler holds its own timer, since destroying the timer would cancel the wait.
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec)
            fn();
    });
}

void IoThread::Drain(std::chrono::milliseconds limit) {
    // Shared, because the handler may run after a timed-out wait has returned.
    auto marker = std::make_shared<std::promise<void>>();
    Post([marker] { marker->set_value(); });
    marker->get_future().wait_for(limit);
}

void IoThread::Stop() {
    loop_->work.reset();
    loop_->io.stop();
    if (thread_.joinable())
        thread_.join();
}

}  // namespace sandbox
