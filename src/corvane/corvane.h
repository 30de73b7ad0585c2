// The session: one linked-device connection of one WhatsApp account, owned by one open event
// stream. It is created by the stream handler, registered in iglobal::AllClients once its client
// has started, and ended once by Exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imessage/messageSender.h"
#include "iutils/channel.h"
#include "iutils/guarded.h"
#include "wa/client.h"

namespace corvane {

// How long a session's exit waits, at most, on machinery that may be stuck: room in a stream
// queue that nobody drains for the last "allUnReadCount", and the keep-alive task taking "close".
// The keep-alive task normally takes "close" within a fraction of a second; after the bound the
// exit closes the stream itself, so an exit always ends.
inline constexpr std::chrono::milliseconds kExitSendWait{3000};
inline constexpr std::chrono::milliseconds kCloseHandoffWait{3000};

class Corvane : public std::enable_shared_from_this<Corvane> {
  public:
    using CloseHandoff = iutils::Handoff<std::string>;

    // Where the session's events are sent.
    std::shared_ptr<imessage::Sender> MessageSender;
    // The session's WhatsApp client; absent until the client start sets it.
    iutils::Guarded<std::shared_ptr<wa::Client>> WaClient;
    // Proxy URL for the WhatsApp connection and picture downloads; empty for none.
    std::string Proxy;
    // Through it Exit hands "close" to the keep-alive task; absent once that task closed the
    // stream.
    iutils::Guarded<std::shared_ptr<CloseHandoff>> CloseChannel;
    std::atomic<bool> ShouldSyncServer{true};
    std::atomic<bool> ShouldSyncNoTime{true};
    std::atomic<bool> IsMultiLogin{false};
    std::atomic<bool> IsSyncHistory{false};
    // Short JIDs of chats that appeared while IsSyncHistory was set.
    iutils::Guarded<std::vector<std::string>> NewChatJids;

    // The full device JID of the session's client; empty without a client or before pairing.
    std::string GetJidStr() const;

    // Ends the session; only the first call has an effect. Safe from any thread; throws nothing
    // of its own. Waits at most kExitSendWait + kCloseHandoffWait on the stream, plus the backend
    // notice and the WhatsApp logout or disconnect, each of which has its own time-out.
    void Exit(bool isLoginOut);

    // True once an exit of this session has begun.
    bool Exited() const { return exited_.load(); }

    // The keep-alive task: sends "pong" about every second until Exit hands over "close", then
    // closes the stream's queue. Runs on the calling thread until then; never throws.
    void SendPongMessage();

  private:
    std::atomic<bool> exited_{false};
};

// A new session with the initial values: the given sender and proxy, a new close hand-off, both
// sync flags true, the other flags false.
std::shared_ptr<Corvane> CreateCorvane(std::shared_ptr<imessage::Sender> sender, std::string proxy);

// The registered session whose GetJidStr equals jid exactly; null when there is none.
std::shared_ptr<Corvane> QueryByJid(const std::string& jid);

// The short JIDs of the registered sessions that have a client, are logged in and are paired.
std::vector<std::string> AllLoginInIds();

// The total unread count of the accounts in AllLoginInIds.
int32_t AllUnReadCount();

}  // namespace corvane
