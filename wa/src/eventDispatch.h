// The event side of a client: its handlers, and the event thread that hands every event to them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "wa/client.h"
#include "wa/events.h"
#include "wa/logger.h"

namespace wa::internal {

// Calls the handlers on a thread of its own, one event at a time, in the order the events were
// emitted, each event to every handler in the order the handlers were added. A handler that throws
// is logged and the others still hear the event; the event counts as handled all the same, unless
// a handler threw NotHandled or no handler heard it: then it is reported as not handled.
//
// Emitting never waits: the queue itself has no bound, the emitter keeps it bounded by looking at
// Backlog before it takes in more, and asks to hear when there is room again (the I/O thread stops
// reading from its connection meanwhile, so that a slow handler slows the network rather than
// filling memory).
//
// All members are safe from any thread, the handlers' own included.
class EventDispatch {
  public:
    // What the event thread tells the rest of the client. All run on the event thread, must not
    // throw, and are not called once the dispatch is closed.
    struct Feedback {
        // Every handler has returned from the event emitted with sequence number seq.
        std::function<void(uint64_t seq)> Handled;
        // An entry was taken after AskForRoom.
        std::function<void()> Room;
        // The event emitted with sequence number seq was not handled (see above): it must not be
        // acknowledged. May be empty.
        std::function<void(uint64_t seq)> NotHandled;
    };

    // What waits for the event thread.
    struct Backlog {
        std::size_t Entries = 0;
        std::size_t Bytes = 0;  // the weights given with the entries
    };

    // The event thread's name; the client adds its account once it has one (clientLink.cpp).
    static constexpr std::string_view kThreadRole = "wa-ev";

    // Starts the event thread.
    EventDispatch(std::shared_ptr<Logger> log, Feedback feedback);
    // Close, then Join.
    ~EventDispatch();
    EventDispatch(const EventDispatch&) = delete;
    EventDispatch& operator=(const EventDispatch&) = delete;

    uint32_t AddHandler(EventHandler handler);
    bool RemoveHandler(uint32_t id);
    void RemoveHandlers();

    // Queues the event for the handlers; seq, when not 0, goes to Handled once they all returned.
    // weight is what the event counts in the backlog's bytes (its frame's size). Dropped once
    // closed.
    void Emit(Event event, uint64_t seq = 0, std::size_t weight = 0);
    // Queues a step that runs on the event thread in turn with the events: store work that must
    // not hold up the I/O thread, done before the events after it are handled. A step that throws
    // is logged. Dropped once closed.
    void Run(std::function<void()> step, std::size_t weight = 0);

    Backlog Queued() const;
    // Waits until the entry the event thread has in hand now (a handler that runs) is done and
    // reported as handled or not, at most until deadline; at once when there is none, and on the
    // event thread itself. Entries taken after the call are not waited for.
    void AwaitEntryInHand(std::chrono::steady_clock::time_point deadline);
    // Room is called after the next entry is taken.
    void AskForRoom();

    // Ends the delivery: events still queued are dropped (and never reported as handled); a
    // handler that is running finishes.
    void Close();
    // Waits for the event thread to end. Called on the event thread itself (the client's last
    // reference went away in a handler) it lets the thread go instead, which ends once that
    // handler returns.
    void Join();

  private:
    // Shared with the event thread, which can outlive this object (see Join).
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace wa::internal
