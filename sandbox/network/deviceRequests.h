// The requests a logged-in device sends (send a message, mark read, look up phones and groups,
// join by invite link, profile pictures, presence, logout, contacts, history on demand), one
// handler per request kind.
#pragma once

#include <cstdint>
#include <memory>

#include "base/guarded.h"
#include "sandbox/network/world.h"

namespace sandbox {

class Session;

// I/O thread: answers request id of the device logged in on s on that connection; the events it
// causes go to the devices concerned. An armed fault of the request's operation fails it, or with
// drop leaves it unanswered.
void answerRequest(base::Guarded<World>& world, const std::shared_ptr<Session>& s, uint64_t id,
                   const wa::wire::Request& request);

}  // namespace sandbox
