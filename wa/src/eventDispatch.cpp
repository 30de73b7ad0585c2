#include "eventDispatch.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/threadName.h"

#include "base/guarded.h"
#include "base/threadSafety.h"
#include "clientInternal.h"

namespace wa::internal {

namespace {

// An event for the handlers or a step of store work, with what it counts in the backlog.
struct Entry {
    std::variant<Event, std::function<void()>> what;
    uint64_t seq = 0;
    std::size_t weight = 0;
};

// The entries on their way to the event thread, and how much they hold. Bounded by its producer
// (see EventDispatch).
class EventQueue {
  public:
    void Push(Entry entry) {
        {
            base::MutexLock lock(mu_);
            if (closed_)
                return;
            backlog_.Entries++;
            backlog_.Bytes += entry.weight;
            entries_.push_back(std::move(entry));
        }
        cv_.notify_one();
    }

    // The next entry; none once closed, even with entries still queued.
    std::optional<Entry> Pop() {
        base::MutexLock lock(mu_);
        cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return closed_ || !entries_.empty(); });
        if (closed_)
            return std::nullopt;
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        backlog_.Entries--;
        backlog_.Bytes -= entry.weight;
        return entry;
    }

    EventDispatch::Backlog Queued() const {
        base::MutexLock lock(mu_);
        return backlog_;
    }

    void Close() {
        {
            base::MutexLock lock(mu_);
            closed_ = true;
            entries_.clear();
            backlog_ = {};
        }
        cv_.notify_all();
    }

    bool Closed() const {
        base::MutexLock lock(mu_);
        return closed_;
    }

  private:
    mutable base::Mutex mu_;
    std::condition_variable cv_;
    std::deque<Entry> entries_ GUARDED_BY(mu_);
    EventDispatch::Backlog backlog_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

struct Handlers {
    uint32_t lastId = 0;
    // By id, so in the order they were added. Shared so that a handler removed while it runs
    // lives until it returns.
    std::map<uint32_t, std::shared_ptr<EventHandler>> byId;
};

}  // namespace

struct EventDispatch::State {
    State(std::shared_ptr<Logger> l, Feedback f) : log(std::move(l)), feedback(std::move(f)) {}

    std::shared_ptr<Logger> log;
    const Feedback feedback;
    EventQueue queue;
    base::Guarded<Handlers> handlers;
    std::atomic<bool> roomAsked{false};

    // The entries the event thread has taken and those it is done with, for AwaitEntryInHand;
    // guarded by handMu.
    std::mutex handMu;
    std::condition_variable handDone;
    uint64_t taken = 0;
    uint64_t done = 0;
    std::thread::id eventThread;

    // Counts the entry in hand as done when the turn ends, whichever way it ends.
    struct Turn {
        State& st;
        explicit Turn(State& s) : st(s) {
            std::lock_guard lock(st.handMu);
            ++st.taken;
        }
        ~Turn() {
            {
                std::lock_guard lock(st.handMu);
                ++st.done;
            }
            st.handDone.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
    };

    void run() {
        // Until the client names it after its account (clientLink.cpp).
        base::NameThisThread(kThreadRole);
        {
            std::lock_guard lock(handMu);
            eventThread = std::this_thread::get_id();
        }
        while (auto entry = queue.Pop()) {
            const Turn turn(*this);
            if (roomAsked.exchange(false) && feedback.Room)
                feedback.Room();
            const bool handled = std::visit(
                Overloaded{[&](const Event& e) { return deliver(e); },
                           [&](const std::function<void()>& step) { return runStep(step); }},
                entry->what);
            // A handler may have released the client, which closed the queue: nobody is left to
            // acknowledge to.
            if (entry->seq == 0 || queue.Closed())
                continue;
            const auto& report = handled ? feedback.Handled : feedback.NotHandled;
            if (report)
                report(entry->seq);
        }
    }

    // False when the event must come again: a handler said it could not handle it, or there was
    // no handler to hear it (they were removed while it waited).
    bool deliver(const Event& event) {
        const auto list = snapshot();
        bool handled = !list.empty();
        for (auto& handler : list) {
            try {
                (*handler)(event);
            } catch (const NotHandled& e) {
                handled = false;
                log->Warnf("Event " + TypeName(event) +
                           " not handled, left for the next login: " + e.what());
            } catch (const std::exception& e) {
                log->Errorf("Event handler failed on " + TypeName(event) + ": " + e.what());
            } catch (...) {
                log->Errorf("Event handler failed on " + TypeName(event));
            }
        }
        return handled;
    }

    bool runStep(const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception& e) {
            log->Errorf(std::string("Store step failed: ") + e.what());
        }
        return true;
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

EventDispatch::EventDispatch(std::shared_ptr<Logger> log, Feedback feedback)
    : state_(std::make_shared<State>(std::move(log), std::move(feedback))) {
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

void EventDispatch::Emit(Event event, uint64_t seq, std::size_t weight) {
    state_->queue.Push({std::move(event), seq, weight});
}

void EventDispatch::Run(std::function<void()> step, std::size_t weight) {
    state_->queue.Push({std::move(step), 0, weight});
}

EventDispatch::Backlog EventDispatch::Queued() const {
    return state_->queue.Queued();
}

void EventDispatch::AwaitEntryInHand(std::chrono::steady_clock::time_point deadline) {
    auto& st = *state_;
    std::unique_lock lock(st.handMu);
    if (st.eventThread == std::this_thread::get_id())
        return;
    const uint64_t inHand = st.taken;
    st.handDone.wait_until(lock, deadline, [&] { return st.done >= inHand; });
}

void EventDispatch::AskForRoom() {
    state_->roomAsked = true;
}

void EventDispatch::Close() {
    state_->queue.Close();
}

void EventDispatch::Join() {
    JoinOrDetach(thread_);
}

}  // namespace wa::internal
