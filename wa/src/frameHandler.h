// What becomes of each frame the network sends: what the client keeps of it in the device store,
// and what it does next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clientInternal.h"
#include "proto/wire.pb.h"
#include "wa/client.h"
#include "wa/events.h"
#include "wa/logger.h"
#include "wa/store.h"

namespace wa {
class Device;
}

namespace wa::internal {

// The network's answer to request Id.
struct RequestResponse {
    uint64_t Id = 0;
    wire::Response Body;
};

// The contacts of an address book, each with all its names.
using AddressBook = std::vector<std::pair<JID, ContactInfo>>;

// What the client does after a frame, in this order: send the replies, answer the request, change
// whether it is logged in, store the address book (off the I/O thread, before the events after
// it are handled), hand the events to the handlers, feed the QR channel (when there is one), and
// then read on or end the connection.
struct FrameOutcome {
    std::vector<wire::Frame> Replies;
    std::optional<RequestResponse> Answer;
    std::optional<bool> LoggedIn;
    std::optional<AddressBook> Contacts;
    std::vector<Event> Events;
    // Not 0: the push's sequence number, acknowledged once its one event has been handled.
    uint64_t Seq = 0;
    std::vector<QRChannelItem> QRItems;
    bool CloseQR = false;
    // Set: the connection ends after this frame.
    std::optional<ConnectionEnd> End;
};

// Handles the frames of one device's connections: writes what they tell about the device and its
// contacts to the device store, and says what else follows. The replies it asks for go back on
// the same connection. Used on one thread at a time (the I/O thread).
class FrameHandler {
  public:
    FrameHandler(Device& device, Logger& log) : device_(device), log_(log) {}

    // frame's payload may be moved from.
    FrameOutcome Handle(wire::Frame& frame);

  private:
    using Step = FrameOutcome (FrameHandler::*)(wire::Frame&);

    FrameOutcome onChallenge(wire::Frame& frame);
    FrameOutcome onQrCode(wire::Frame& frame);
    FrameOutcome onQrTimeout(wire::Frame& frame);
    FrameOutcome onPairSuccess(wire::Frame& frame);
    FrameOutcome onPairError(wire::Frame& frame);
    FrameOutcome onConnected(wire::Frame& frame);
    FrameOutcome onFailure(wire::Frame& frame);
    FrameOutcome onResponse(wire::Frame& frame);
    FrameOutcome onEvent(wire::Frame& frame);
    FrameOutcome onContacts(wire::Frame& frame);
    FrameOutcome onPing(wire::Frame& frame);
    FrameOutcome onPong(wire::Frame& frame);

    // What an event of the network changes in the store and for the connection.
    void takeIn(const Event& event, FrameOutcome& out);
    // The device was unlinked: it leaves the store.
    void forgetDevice();

    Device& device_;
    Logger& log_;
};

}  // namespace wa::internal
