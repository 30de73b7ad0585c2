// The event side of a client: its handlers, and the event thread that hands every event to them.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "wa/client.h"
#include "wa/events.h"
#include "wa/logger.h"

namespace wa::internal {

// Calls the handlers on a thread of its own, one event at a time, in the order the events were
// emitted, each event to every handler in the order the handlers were added. A handler that throws
// is logged and the others still hear the event. Emitting never waits for a handler, so the I/O
// thread goes on reading while a handler works.
//
// All members are safe from any thread, the handlers' own included.
class EventDispatch {
  public:
    // Starts the event thread.
    explicit EventDispatch(std::shared_ptr<Logger> log);
    // Close, then Join.
    ~EventDispatch();
    EventDispatch(const EventDispatch&) = delete;
    EventDispatch& operator=(const EventDispatch&) = delete;

    uint32_t AddHandler(EventHandler handler);
    bool RemoveHandler(uint32_t id);
    void RemoveHandlers();

    // Queues the event for the handlers; dropped once closed.
    void Emit(Event event);
    // Ends the delivery: events still queued are dropped; a handler that is running finishes.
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
