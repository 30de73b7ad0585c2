// The event handler of a session's client: every event is logged, journalled and dispatched by
// kind. Everything runs synchronously on the client's event thread.
#include <chrono>
#include <map>
#include <type_traits>

#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "isqlLite/loginLog.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsProfile.h"
#include "isqlLite/whatsReceiveEvent.h"
#include "itypes/dateTime.h"
#include "iutils/commonUtil.h"
#include "iutils/metrics.h"
#include "iutils/text.h"
#include "serverApi/serverApi.h"

namespace corvane {

namespace {

// A library event as the journal sees it.
class JournalledEvent final : public isqlLite::JournalEvent {
  public:
    // The constructor only binds the event. The type name and the JSON text are built when the
    // journal asks for them.
    explicit JournalledEvent(const wa::Event& event) : event_(event) {}
    std::string TypeName() const override { return wa::TypeName(event_); }
    std::string ToJson() const override { return iutils::ToJson(wa::EventToJson(event_)); }

  private:
    // A reference, not a copy, so the object must not outlive the event. dispatch keeps to this by
    // making it on its own stack for the one journal call.
    const wa::Event& event_;
};

// The backend's decision in the form the login log line shows it.
std::string replyText(const std::expected<std::optional<serverApi::ReplyData>, std::string>& r) {
    // Two layers are tested in order: a failed call holds no optional to look into, and a
    // successful one may still hold no reply. Both print as "<nil>".
    if (!r || !*r)
        return "<nil>";
    return std::string("&{ShouldSync:") + ((*r)->ShouldSync ? "true" : "false") +
           " CanLogin:" + ((*r)->CanLogin ? "true" : "false") + "}";
}

// The login log keeps the local wall-clock time, which reads back as if it were UTC. The current
// time is taken the same way, so that the difference is the real time between the two logins
// whatever the machine's zone.
int64_t localWallSeconds(std::chrono::system_clock::time_point now) {
    // With an Offset of 28800 (UTC+8), Seconds of 1000000 gives 1028800. A login stored at that
    // moment reads back as the same number, so the difference is 0. Without the offset it would be
    // -28800, and an old login would look too recent.
    auto local = itypes::DateTime::FromLocal(now);
    return (local.Seconds + local.Offset).time_since_epoch().count();
}

// The value depends on a type parameter, so a static_assert on it fires only when its branch is
// instantiated. A plain false could be rejected even if that branch were never used.
template <class>
inline constexpr bool kAlwaysFalse = false;

// The counters of handled events are a table by the alternative's index.
static_assert(std::variant_size_v<wa::Event> == iutils::kEventKinds.size(),
              "every kind of event has its counter");

}  // namespace

EventJournal::~EventJournal() {
    Write();
}

bool EventJournal::Write() {
    if (!written_) {
        written_ = true;
        stored_ = isqlLite::SaveWhatsRecevieEvent(&event_, &client_);
    }
    return stored_;
}

wa::EventHandler Corvane::createEventHandler(const std::shared_ptr<wa::Client>& client) {
    // Both are held for the length of one event: a session or client released meanwhile on
    // another thread then goes away after the event, not in the middle of it.
    // The handler owns the chats named by the bootstrap batches of its client; the library calls
    // it one event at a time.
    return
        [weakSession = weak_from_this(), weakClient = std::weak_ptr<wa::Client>(client),
         allExistsChatJids = std::make_shared<std::vector<std::string>>()](const wa::Event& event) {
            auto self = weakSession.lock();
            auto c = weakClient.lock();
            // Nobody is left to store it: the event comes again at the device's next login.
            if (!self || !c)
                throw wa::NotHandled("the session has ended");
            self->dispatch(*c, event, *allExistsChatJids);
        };
}

void Corvane::dispatch(wa::Client& client, const wa::Event& event,
                       std::vector<std::string>& allExistsChatJids) {
    lastEventAt_.store(std::chrono::system_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
    // Counted as left unless it comes to the end with everything stored: an exception of a
    // handler leaves the event for its next delivery as much as a failed store write does.
    struct Count {
        std::size_t kind;
        bool handled = false;
        ~Count() {
            auto& metrics = iutils::ServiceMetrics();
            handled ? metrics.EventHandled(kind) : metrics.EventLeft(kind);
        }
    } count{event.index()};
    ilog::Log("监听到的事件类型为:%s", wa::TypeName(event));
    JournalledEvent journalled(event);
    EventJournal journal(journalled, client);
    if (!std::holds_alternative<wa::events::Message>(event))
        journal.Write();

    // The handlers log their store failures and go on; what they could not store leaves the event
    // unacknowledged, so that it comes again at the next login. The handlers take a repeat calmly.
    bool stored = false;
    try {
        stored = dispatchByKind(client, event, allExistsChatJids, journal);
    } catch (const isqlLite::WriteError& e) {
        throw wa::NotHandled(std::string("a store write failed: ") + e.what());
    }
    const bool journalStored = journal.Write();
    if (!journalStored || !stored)
        throw wa::NotHandled(journalStored ? "what it brought was not all stored"
                                           : "its journal row was not stored");
    count.handled = true;
}

bool Corvane::dispatchByKind(wa::Client& client, const wa::Event& event,
                             std::vector<std::string>& allExistsChatJids, EventJournal& journal) {
    bool stored = true;
    namespace ev = wa::events;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Connected>) {
                handleConnectSuccess(client);
            } else if constexpr (std::is_same_v<T, ev::Disconnected>) {
                handleDisconnect(client);
            } else if constexpr (std::is_same_v<T, ev::LoggedOut>) {
                handleLoginOut(client);
            } else if constexpr (std::is_same_v<T, ev::TemporaryBan>) {
                handleTempBan(e);
            } else if constexpr (std::is_same_v<T, ev::StreamError>) {
                handleStreamError(e);
            } else if constexpr (std::is_same_v<T, ev::PushName>) {
                stored = handlePushName(client, e);
            } else if constexpr (std::is_same_v<T, ev::DeleteChat>) {
                handleDeleteChat(client, e);
            } else if constexpr (std::is_same_v<T, ev::GroupInfo>) {
                stored = handleGroupInfo(client, e);
            } else if constexpr (std::is_same_v<T, ev::Message>) {
                stored = handleNewMessage(client, e, &journal);
            } else if constexpr (std::is_same_v<T, ev::Receipt>) {
                handleReceipt(client, e);
            } else if constexpr (std::is_same_v<T, ev::HistorySync>) {
                stored = handleHisSyncMessage(client, e, allExistsChatJids);
            } else if constexpr (std::is_same_v<T, ev::JoinedGroup>) {
                handleJoinedGroup(client, e);
            } else if constexpr (std::is_same_v<T, ev::PairSuccess>) {
                handlePairSuccessEvent(client);
            } else if constexpr (std::is_same_v<T, ev::PairError>) {
                handlePairErrorEvent();
            } else if constexpr (std::is_same_v<T, ev::AppStateSyncComplete>) {
                ilog::Log("接收到了AppStateSyncComplete事件");
            } else if constexpr (std::is_same_v<T, ev::AppState>) {
                ilog::Log("接收到了AppState事件");
            } else if constexpr (std::is_same_v<T, ev::Contact>) {
                ilog::Log("接收到了联系人列表事件");
            } else if constexpr (std::is_same_v<T, ev::Mute>) {
                ilog::Log("接收到了Mute事件");
            } else if constexpr (std::is_same_v<T, ev::PushNameSetting>) {
                ilog::Log("接收到PushName事件");
            } else if constexpr (std::is_same_v<T, ev::ClientOutdated>) {
                ilog::Log("监听到clientOutDate事件");
            } else if constexpr (std::is_same_v<T, ev::OfflineSyncCompleted>) {
                iutils::PrintLine("离线同步完成");
            } else if constexpr (std::is_same_v<T, ev::Picture>) {
                iutils::PrintLine("接收到了头像事件");
            } else {
                static_assert(kAlwaysFalse<T>, "an event kind without a dispatch entry");
            }
        },
        event);
    return stored;
}

// A login counts as a duplicate either because HasLogin says so here or because the backend
// answers with CanLogin false. Both cases fall through to the block at the end, and every accepted
// login must return before it.
void Corvane::handleConnectSuccess(wa::Client& client) {
    (void)client.SendPresence(wa::Presence::Available);
    const std::string jid = iutils::FormatLoginJid(&client);
    const std::string cid = iutils::FormatCjid(&client);
    ilog::Log("登录whatsapp成功,当前的jid为%s", jid);

    auto deviceJid = client.DeviceJID();
    // Without a device JID the local check is skipped, and only the backend can still refuse the
    // login.
    bool duplicate = deviceJid && HasLogin(*deviceJid);
    if (!duplicate) {
        // This must be read before SaveOrUpdateLoginLog below, or the login found could be the
        // present one and the time since it about zero. A failed query is treated like an account
        // with no earlier login.
        auto previous = isqlLite::QueryRecentLoginLog(cid);
        const bool hadLogin = previous && previous->has_value();
        auto store = client.Store();
        std::map<std::string, std::string> login{
            {"jid", jid},
            {"cid", cid},
            {"businessName", store ? store->BusinessName() : ""},
            {"pushName", store ? store->PushName() : ""},
            {"isFirstLogin", hadLogin ? "0" : "1"},
        };
        // The front end gets the login, the chat list and the unread count before the backend is
        // asked. A login refused later has therefore been announced already, and the multi-login
        // message follows it.
        MessageSender->SendLoginInMessage(iutils::ToJson(login));
        MessageSender->SendChatListMessage(iutils::ToJson(isqlLite::QuerySessionAndNoSession(cid)));
        MessageSender->SendAllUnReadCount(AllUnReadCount());
        (void)isqlLite::SaveOrUpdateLoginLog(cid);

        // A first login is always due for a sync. A later one is due once kResyncSeconds have
        // passed, a gap of exactly that length included.
        bool isCheckSync = true;
        if (hadLogin) {
            const int64_t since = localWallSeconds(std::chrono::system_clock::now()) -
                                  (*previous)->Seconds.time_since_epoch().count();
            isCheckSync = since >= kResyncSeconds;
        }
        if (!isCheckSync)
            ShouldSyncServer = false;

        auto reply = serverApi::SaveLoginLog(cid, jid, true);
        ilog::Log("服务器端返回的是否同步消息为%v", replyText(reply));
        // A failed call, or an accepted one without a decision, decides nothing.
        if (!reply || !*reply)
            return;
        const serverApi::ReplyData& data = **reply;
        // When a sync is due, a yes from the backend sets both flags, while a no clears only
        // ShouldSyncNoTime and leaves ShouldSyncServer as it was. When none is due, the backend's
        // ShouldSync is ignored.
        if (isCheckSync) {
            if (data.ShouldSync)
                ShouldSyncServer = true;
            ShouldSyncNoTime = data.ShouldSync;
        }
        if (data.CanLogin)
            return;
        ilog::Log("服务器端返回的结果是重复登录了");
    }

    // The flag makes handleHisSyncMessage drop history batches from now on. It is set, and the
    // front end told, before Exit ends the session.
    IsMultiLogin = true;
    MessageSender->SendMultiLoginMessage(jid);
    Exit(true);
}

void Corvane::handleDisconnect(wa::Client& client) {
    ilog::Log("监听到Disconnect事件");
    MessageSender->SendDisConnect(iutils::FormatCjid(&client));
}

void Corvane::handleLoginOut(wa::Client& client) {
    ilog::Log("监听到loginout事件");
    // The store keeps the JID of a device it removed, so that it can still be named here.
    MessageSender->SendLoginOutMessage(iutils::FormShortJid(iutils::FormatLoginJid(&client)));
}

void Corvane::handleTempBan(const wa::events::TemporaryBan& ban) {
    const std::string text = ban.String();
    ilog::Log("账号临时被禁用了%s", text);
    MessageSender->SendTempBanMessage(text);
}

void Corvane::handleStreamError(const wa::events::StreamError& error) {
    ilog::Log("接收到whatsapp发来得StreamError事件,%s", error.Code);
}

bool Corvane::handlePushName(wa::Client& client, const wa::events::PushName& push) {
    return isqlLite::UpdatePushName(iutils::FormatJidStr(push.Jid), push.NewPushName,
                                    iutils::FormatCjid(&client));
}

void Corvane::handleDeleteChat(wa::Client& client, const wa::events::DeleteChat& chat) {
    const std::string chatJid = iutils::FormatJidStr(chat.Jid);
    isqlLite::DeleteChat(chatJid, iutils::FormatCjid(&client));
    // The message names the account by its login JID, while the store call above uses the
    // FormatCjid form.
    std::map<std::string, std::string> data{{"chatJid", chatJid},
                                            {"myJid", iutils::FormatLoginJid(&client)}};
    MessageSender->SendDeleteChatMessage(iutils::ToJson(data));
}

bool Corvane::handleGroupInfo(wa::Client& client, const wa::events::GroupInfo& info) {
    if (info.Leave.empty())
        return true;
    const std::string groupJid = iutils::FormatJidStr(info.Jid);
    const std::string cid = iutils::FormatCjid(&client);
    for (const auto& participant : info.Leave) {
        if (iutils::FormatJidStr(participant) != cid)
            continue;
        const bool stored = isqlLite::UpdateGroupLeave(groupJid, cid, true);
        std::map<std::string, std::string> data{{"chatJid", groupJid}};
        MessageSender->SendLeaveGroup(iutils::ToJson(data));
        return stored;
    }
    return true;
}

}  // namespace corvane
