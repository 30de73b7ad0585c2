#include "eventDispatch.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/guarded.h"
#include "clientInternal.h"

namespace wa::internal {

namespace {

// The events on their way to the handlers. Unbounded: the I/O thread must never wait for a
// handler.
class EventQueue {
  public:
    void Push(Event event) {
        {
            std::lock_guard lock(mu_);
            if (closed_)
                return;
            events_.push_back(std::move(event));
        }
        cv_.notify_one();
    }

    // The next event; none once closed, even with events still queued.
    std::optional<Event> Pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
        if (closed_)
            return std::nullopt;
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    void Close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    bool closed_ = false;
};

struct Handlers {
    uint32_t lastId = 0;
    // By id, so in the order they were added. Shared so that a handler removed while it runs
    // lives until it returns.
    std::map<uint32_t, std::shared_ptr<EventHandler>> byId;
};

}  // namespace

struct EventDispatch::State {
    explicit State(std::shared_ptr<Logger> l) : log(std::move(l)) {}

    std::shared_ptr<Logger> log;
    EventQueue queue;
    base::Guarded<Handlers> handlers;

    void run() {
        while (auto event = queue.Pop())
            deliver(*event);
    }

    void deliver(const Event& event) {
        for (auto& handler : snapshot()) {
            try {
                (*handler)(event);
            } catch (const std::exception& e) {
                log->Errorf("Event handler failed on " + TypeName(event) + ": " + e.what());
            } catch (...) {
                log->Errorf("Event handler failed on " + TypeName(event));
            }
        }
    }

    // The handlers as they are now; a handler may add or remove handlers while the event goes
    // round.
    std::vector<std::shared_ptr<EventHandler>> snapshot() const {
        return handlers.With([](const Handlers& h) {
            std::vector<std::shared_ptr<EventHandler>> list;
            for (const auto& [id, handler] : h.byId)
                list.push_back(handler);
            return list;
        });
    }
};

EventDispatch::EventDispatch(std::shared_ptr<Logger> log)
    : state_(std::make_shared<State>(std::move(log))) {
    thread_ = std::thread([state = state_] { state->run(); });
}

EventDispatch::~EventDispatch() {
    Close();
    Join();
}

uint32_t EventDispatch::AddHandler(EventHandler handler) {
    auto shared = std::make_shared<EventHandler>(std::move(handler));
    return state_->handlers.With([&](Handlers& h) {
        const uint32_t id = ++h.lastId;
        h.byId.emplace(id, std::move(shared));
        return id;
    });
}

bool EventDispatch::RemoveHandler(uint32_t id) {
    return state_->handlers.With([&](Handlers& h) { return h.byId.erase(id) > 0; });
}

void EventDispatch::RemoveHandlers() {
    state_->handlers.With([](Handlers& h) { h.byId.clear(); });
}

void EventDispatch::Emit(Event event) {
    state_->queue.Push(std::move(event));
}

void EventDispatch::Close() {
    state_->queue.Close();
}

void EventDispatch::Join() {
    JoinOrDetach(thread_);
}

}  // namespace wa::internal
