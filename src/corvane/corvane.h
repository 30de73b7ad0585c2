// The session: one linked-device connection of one WhatsApp account, owned by one open event
// stream. It is created by the stream handler, registered in iglobal::AllClients once its client
// has started, and ended once by Exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/guarded.h"
#include "imessage/messageSender.h"
#include "itypes/params.h"
#include "itypes/whatsMessage.h"
#include "wa/client.h"

namespace itypes {
struct SendMessageParam;
}  // namespace itypes

namespace waproto {
class Message;
class HistorySync;
}  // namespace waproto

namespace isqlLite {
struct JournalEvent;
}  // namespace isqlLite

namespace corvane {

// An event's journal row, written once: by whichever step of its handling comes first to Write,
// and at the latest when the handling ends, however it ends. A live message's row goes into the
// transaction that stores the message, so that both cost one commit; every other event's row is
// written before its handler runs.
class EventJournal {
  public:
    EventJournal(const isqlLite::JournalEvent& event, const wa::Client& client)
        : event_(event), client_(client) {}
    ~EventJournal();
    EventJournal(const EventJournal&) = delete;
    EventJournal& operator=(const EventJournal&) = delete;

    // Whether the row is stored (the first write's result; later calls write nothing).
    bool Write();

  private:
    const isqlLite::JournalEvent& event_;
    const wa::Client& client_;
    bool written_ = false;
    bool stored_ = false;
};

// How long a session's exit waits, at most, on machinery that may be stuck: room in a stream
// queue that nobody drains for the last "allUnReadCount", and the keep-alive task taking "close".
// The keep-alive task normally takes "close" within a fraction of a second; after the bound the
// exit closes the stream itself, so an exit always ends.
inline constexpr std::chrono::milliseconds kExitSendWait{3000};
inline constexpr std::chrono::milliseconds kCloseHandoffWait{3000};

// How long the release of a session waits for an exit under way on another thread (the backend
// notice and the WhatsApp logout have time-outs of their own, of 30 and 20 seconds).
inline constexpr std::chrono::milliseconds kExitDoneWait{60000};
// How long the live-session check waits for room for "multiLogin" in a session's stream.
inline constexpr std::chrono::milliseconds kCheckSendWait{3000};
// The pause between two passes of the live-session check.
inline constexpr std::chrono::seconds kCheckInterval{20};
// Attempts of the request operations against the client; only joining and the group information
// pause between two of them.
inline constexpr int kMarkReadAttempts = 10;
inline constexpr int kAccountCheckAttempts = 30;
inline constexpr int kGroupAttempts = 5;
inline constexpr std::chrono::milliseconds kGroupRetryPause{500};
// The 15 days after a login within which a new login does not ask the backend about the history.
inline constexpr int64_t kResyncSeconds = 1296000;

class Corvane : public std::enable_shared_from_this<Corvane> {
  public:
    using CloseHandoff = base::Handoff<std::string>;

    ~Corvane();

    // Where the session's events are sent.
    std::shared_ptr<imessage::Sender> MessageSender;
    // The session's WhatsApp client; absent until the client start sets it.
    base::Guarded<std::shared_ptr<wa::Client>> WaClient;
    // Proxy URL for the WhatsApp connection and picture downloads; empty for none.
    std::string Proxy;
    // Through it Exit hands "close" to the keep-alive task; absent once that task closed the
    // stream.
    base::Guarded<std::shared_ptr<CloseHandoff>> CloseChannel;
    std::atomic<bool> ShouldSyncServer{true};
    std::atomic<bool> ShouldSyncNoTime{true};
    std::atomic<bool> IsMultiLogin{false};
#ifndef WA_LEGACY
    // The earlier generation's session has neither the history flag nor its chat list.
    std::atomic<bool> IsSyncHistory{false};
    // Short JIDs of chats that appeared while IsSyncHistory was set.
    base::Guarded<std::vector<std::string>> NewChatJids;
#endif

    // The full device JID of the session's client; empty without a client or before pairing.
    std::string GetJidStr() const;
    // The phone number of the session's account (the user of that JID); empty as GetJidStr is.
    std::string Account() const;

    // When the session's client last handed its handler an event; none before the first.
    std::optional<std::chrono::system_clock::time_point> LastEventAt() const;

    // Starts the session's WhatsApp client: resumes the device stored under jid, or pairs a new
    // device by QR code when jid is empty or names no stored device. Registers the session when
    // the start succeeded; any failure is logged and ends the session. Runs on the stream
    // handler's thread before streaming begins; throws nothing.
    void StartClient(const std::string& proxy, const std::string& jid);

    // The function the client calls for each of its events: it logs the event's kind, journals
    // the event and dispatches it to the session's handlers, and counts it by kind as handled or
    // as left for its next delivery (iutils::Metrics). It holds the session and the client
    // weakly, so that neither keeps the other alive.
    wa::EventHandler createEventHandler(const std::shared_ptr<wa::Client>& client);

    // Ends the session; only the first call has an effect. Safe from any thread; throws nothing
    // of its own. Waits at most kExitSendWait + kCloseHandoffWait on the stream, plus the backend
    // notice and the WhatsApp logout or disconnect, each of which has its own time-out. However it
    // ends, the client is left disconnected and no longer reconnects.
    void Exit(bool isLoginOut);

    // True once an exit of this session has begun.
    bool Exited() const {
        return exited_.load();
    }

    // The keep-alive task: sends "pong" about every second until Exit hands over "close", then
    // closes the stream's queue. Runs on the calling thread until then, which it names
    // "sse-ka/<account>" meanwhile (base/threadName.h); never throws.
    void SendPongMessage();

    // The handlers of a live message and of a receipt, called by the dispatch on the client's
    // event thread (public so that a benchmark can time them without the dispatch). They store
    // the message or move the statuses on, then tell the front end. A database failure of the
    // queries behind the events is thrown, and the dispatch drops the event; a failed status
    // update throws isqlLite::WriteError. handleNewMessage logs a failed store write and goes on,
    // and returns false then (the dispatch leaves the event for the next login).
    // The event's journal row, when given, is written in the message's transaction.
    bool handleNewMessage(wa::Client& client, const wa::events::Message& event,
                          EventJournal* journal = nullptr);
    void handleReceipt(wa::Client& client, const wa::events::Receipt& receipt);

    // ---- requests of the local API, each on its request's thread ----

    // Sends one message of the account param.Jid to the chat param.To_jid and returns the message
    // ID the network's answer carries. param.Type says what is sent (itypes::WA_TXT_MESSAGE ...):
    // the text; a document, image or video made from param.File_url, a local path (copied into
    // message/<To_jid>/<account>/ under the new message's ID and its extension) or an "http:" or
    // "https:" URL (fetched once into send/<MD5 of the URL>/ and read from there afterwards),
    // uploaded and sent with param.Text as the caption of an image or video; for any other Type
    // a message without content, and no file is touched. Media files are bounded per kind
    // (sendMessage.h). The send is tried up to kSendAttempts times; then the chat is created,
    // revived when marked deleted, or left as it is, the message is stored as sent (status 2),
    // and the front end gets "newChat" (new or revived chat) or "slfSendMessage".
    //
    // Error values (nothing sent, nothing stored, unless said): the session has no client
    // ("whatsapp账号已经退出"); To_jid or the account that cannot name a folder; a local file that
    // cannot be copied (not a regular file, over its bound, missing) or read back; a remote file
    // that cannot be fetched or read; a failed upload; the last error of kSendAttempts failed
    // sends; the chat lookup failing after the send (sent, not stored). Throws RaisedError when
    // Jid or To_jid is not a JID (before any file is written) and when the queries behind the
    // event fail (sent and stored). Runs on the caller's thread; several sends of a session may
    // run at once. Blocks for the media transfer, each attempt's answer and the event's room in
    // the stream, each bounded by the client's time-outs or the stream's end. Every call counts as
    // a send of its kind, and as a failed one unless the network took the message
    // (iutils::Metrics).
    std::expected<std::string, std::string> SendWhatsMessage(const itypes::SendMessageParam& param);

    // Marks every unread incoming message of the chat param.ChatJid of the account param.Jid (any
    // JID text of it) read: per sender, the read receipts go to WhatsApp (kMarkReadAttempts
    // attempts without pause) and then the store marks those messages read; once every sender is
    // done the chat's unread count becomes 0 and "allUnReadCount" is sent. A sender whose receipts
    // were sent stays marked when a later one fails. Returns the error that ended it: a session
    // without client ("whatsapp账号已经退出"), the last failed attempt, a failed store write.
    // Throws RaisedError when param.Jid or a stored JID does not parse or the store cannot be read.
    std::expected<void, std::string> MarkAsRead(const itypes::MarkReadParam& param);

    // Whether the phone number uses WhatsApp: {"exists", "jid", "phone"} from the network's first
    // entry, or false, "" and phone itself when it answered none. kAccountCheckAttempts attempts
    // without pause; the last error after they all failed. Throws RaisedError for a session
    // without client.
    std::expected<nlohmann::json, std::string> CheckIsWhatsAccount(const std::string& phone);

    // Joins the group of the invite link: {"gid": its JID text, "isSuccess": true}, or
    // {"gid": null, "isSuccess": false} once kGroupAttempts attempts kGroupRetryPause apart failed
    // (about 2.5 s). The group's chat comes with the joined-group event, not from here. Throws
    // RaisedError for a session without client.
    nlohmann::json JoinGroup(const std::string& link);

    // The group's information from WhatsApp; kGroupAttempts attempts kGroupRetryPause apart, then
    // the last error. A session without client is an error too. Throws RaisedError when gid does
    // not parse as a JID.
    std::expected<wa::GroupInfo, std::string> GetGroupInfoByGid(const std::string& gid);

    // After the exit: waits (bounded) for an exit under way on another thread, joins the QR reader
    // task and lets the client go, so that nothing of the session keeps running. Called by the
    // stream handler once its stream is over.
    void Release();

  private:
    void qrReader(std::shared_ptr<wa::QRChannel> channel);
    // Journals the event and dispatches it; throws wa::NotHandled when the journal row or what
    // the event brought could not be stored.
    void dispatch(wa::Client& client, const wa::Event& event,
                  std::vector<std::string>& allExistsChatJids);
    // The handler of the event's kind; false when it could not store all that the event brought.
    bool dispatchByKind(wa::Client& client, const wa::Event& event,
                        std::vector<std::string>& allExistsChatJids, EventJournal& journal);
    void handleConnectSuccess(wa::Client& client);
    void handleDisconnect(wa::Client& client);
    void handleLoginOut(wa::Client& client);
    void handleTempBan(const wa::events::TemporaryBan& ban);
    void handleStreamError(const wa::events::StreamError& error);
    bool handlePushName(wa::Client& client, const wa::events::PushName& push);
    void handleDeleteChat(wa::Client& client, const wa::events::DeleteChat& chat);
    bool handleGroupInfo(wa::Client& client, const wa::events::GroupInfo& info);
    // The account joined a group: the group's chat is stored with one "custom" line (the account
    // created it) or two (who created it, who added the account), and announced as "newGroup".
    void handleJoinedGroup(wa::Client& client, const wa::events::JoinedGroup& joined);
    void handlePairSuccessEvent(wa::Client& client);
    void handlePairErrorEvent();
    // A history-sync batch: the bootstrap builds the chat list (chats that are not in
    // allExistsChatJids are marked deleted), recent messages are stored, push names become
    // profiles; then "allUnReadCount". Nothing for a duplicate login. allExistsChatJids belongs to
    // the client's event handler and grows by every chat a bootstrap names (its ID parsed or not)
    // and by the chats that appeared between pairing and the first bootstrap batch. A database
    // failure of the queries behind the events is thrown. False when a store write failed
    // (logged; the batch went on).
    bool handleHisSyncMessage(wa::Client& client, const wa::events::HistorySync& event,
                              std::vector<std::string>& allExistsChatJids);
    bool hisSyncBootstrap(wa::Client& client, const waproto::HistorySync& batch,
                          const std::string& slfJid, std::vector<std::string>& allExistsChatJids);
    bool hisSyncRecent(wa::Client& client, const waproto::HistorySync& batch,
                       const std::string& slfJid);
    bool hisSyncPushNames(const waproto::HistorySync& batch, const std::string& slfJid);
    // Marks deleted the account's chats that are not in allExistsChatJids, after adding to it the
    // chats that appeared before the first batch after pairing.
    bool deleteUnlistedChats(std::vector<std::string>& allExistsChatJids,
                             const std::string& slfJid);
    // The steps of handleNewMessage: storing into a chat the store knows or into a new one (true
    // when all was stored), then the events for the front end.
    bool storeInKnownChat(const std::vector<itypes::WhatsMessage>& records,
                          const wa::events::MessageInfo& info, const std::string& chatJid,
                          const std::string& myJid);
    bool storeInNewChat(wa::Client& client, const std::vector<itypes::WhatsMessage>& records,
                        const wa::events::MessageInfo& info, const std::string& chatJid,
                        const std::string& myJid);
    // The events of a stored message, made from the store inside the message's transaction and
    // sent once it has committed: "newChat", or "chatIsReply" (received messages) and "message".
    struct MessageEvents {
        std::optional<std::string> NewChat;
        std::optional<std::string> ChatIsReply;
        std::optional<std::string> Message;
    };
    MessageEvents messageEvents(const itypes::WhatsMessage& first, bool isFromMe, bool asNewChat);
    void sendMessageEvents(const MessageEvents& events);
    // The steps of SendWhatsMessage after the message is built: the attempts (the client that
    // sent and the network's answer), the chat's bookkeeping (true when the front end is to see
    // it as a new chat), the event.
    std::expected<std::pair<std::shared_ptr<wa::Client>, wa::SendResponse>, std::string>
    sendWithRetries(const wa::JID& target, const std::string& messageId,
                    const waproto::Message& message, const std::string& fromJidStr,
                    const std::string& request);
    std::expected<bool, std::string> keepSentChat(wa::Client& client, const std::string& chatJid,
                                                  const std::string& myJid);
    void announceSent(const std::string& chatJid, const std::string& myJid, bool asNewChat);

    // system_clock ticks of the last event's arrival; 0 before the first. Written by the client's
    // event thread, read by the status.
    std::atomic<std::chrono::system_clock::rep> lastEventAt_{0};
    std::atomic<bool> exited_{false};
    std::atomic<bool> exitDone_{false};
    std::mutex exitMu_;
    std::condition_variable exitCv_;
    // Started and joined on the stream handler's thread only.
    std::thread qrReader_;
};

// A new session with the initial values: the given sender and proxy, a new close hand-off, both
// sync flags true, the other flags false.
std::shared_ptr<Corvane> CreateCorvane(std::shared_ptr<imessage::Sender> sender, std::string proxy);

// The group information record as the front end reads it: the members of the client generation's
// record in its order, JIDs as text ("" when unset), times in RFC 3339 (the zero time when unset).
nlohmann::ordered_json GroupInfoJson(const wa::GroupInfo& info);

// The registered session whose GetJidStr equals jid exactly, a connected one before one that is
// not; null when there is none.
std::shared_ptr<Corvane> QueryByJid(const std::string& jid);

// The short JIDs of the registered sessions that have a client, are logged in and are paired.
std::vector<std::string> AllLoginInIds();

// The total unread count of the accounts in AllLoginInIds.
int32_t AllUnReadCount();

// True when a registered session other than the device's own (its full device JID differs)
// serves the same account as the device jid with a logged-in client.
bool HasLogin(const wa::JID& jid);

// One pass of the live-session check: asks the backend about every registered logged-in session
// and ends, with "multiLogin" and a WhatsApp logout, those it refuses. A backend that cannot be
// asked ends nothing.
void CheckClientsOnce();

// The live-session check task: a pass every kCheckInterval from now on. Never returns.
[[noreturn]] void CheckClientCount();

}  // namespace corvane
