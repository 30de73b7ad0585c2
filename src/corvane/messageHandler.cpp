// The handlers of live messages and receipts: they keep the store up to date and tell the front
// end. Both run on the client's event thread.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "imessage/messageAnalyser.h"
#include "imessage/messageSender.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "itypes/dateTime.h"
#include "iutils/chatData.h"
#include "iutils/commonUtil.h"

namespace corvane {

namespace {

// What a receipt type does: the status it moves its messages to, and which counts the front end
// hears of after the chat's recount. The account's own reading on another device lowers the total
// as well as the chat's number.
struct ReceiptEffect {
    int64_t Status = 0;
    bool ChatCount = false;   // "chatUnReadCount"
    bool TotalCount = false;  // "allUnReadCount"
};

// None for the types that change nothing ("played-self", "sender", "inactive", ...).
std::optional<ReceiptEffect> receiptEffect(std::string_view type) {
    static const std::map<std::string_view, ReceiptEffect> effects = {
        {"", {3, false, false}},        {"retry", {0, false, false}}, {"read", {4, true, false}},
        {"read-self", {4, true, true}}, {"played", {5, true, false}},
    };
    auto it = effects.find(type);
    return it == effects.end() ? std::nullopt : std::optional<ReceiptEffect>(it->second);
}

itypes::DateTime localTime(wa::UnixTime seconds) {
    return itypes::DateTime::FromUnixSeconds(seconds);
}

// Counts a received message as unread once, though delivery is at least once (a message handled
// just before a stop, a lost connection or a failed write comes again): a stored message when its
// record is inserted, which is the coming that stores it; one the store passes over (no kind, a
// kind this build does not know, an undecodable record) when its ID comes first. False when a
// count could not be written.
bool countUnread(const isqlLite::SavedMessages& saved, const itypes::WhatsMessage& first,
                 const wa::events::MessageInfo& info, const std::string& chatJid,
                 const std::string& myJid) {
    if (info.IsFromMe)
        return true;
    if (saved.Inserted > 0)
        return isqlLite::IncrUnReadCount(chatJid, myJid);
    if (saved.Skipped > 0)
        return isqlLite::IncrUnReadCountOnce(chatJid, myJid, first.MsgId, first.SenderJid);
    return true;
}

}  // namespace

bool Corvane::storeInKnownChat(const std::vector<itypes::WhatsMessage>& records,
                               const wa::events::MessageInfo& info, const std::string& chatJid,
                               const std::string& myJid) {
    const auto saved = isqlLite::SaveOrUpdateMessage(records);
    bool stored = countUnread(saved, records.front(), info, chatJid, myJid) && saved.Stored;
    return isqlLite::UpdateLastSendTime(chatJid, myJid, localTime(info.Timestamp)) && stored;
}

bool Corvane::storeInNewChat(wa::Client& client, const std::vector<itypes::WhatsMessage>& records,
                             const wa::events::MessageInfo& info, const std::string& chatJid,
                             const std::string& myJid) {
    itypes::WhatsChat chat;
    {
        // The picture and the group's information are fetched: other writers must not wait.
        isqlLite::TransactionPause pause;
        iutils::BuildChatData(chatJid, myJid, client, Proxy, chat);
    }
    chat.LastSendTime = localTime(info.Timestamp);
    // The chat starts without the message's unread count, which countUnread adds: a message that
    // could not be stored comes again into a chat that now exists, and is counted then, once.
    bool stored = isqlLite::SaveOrUpdateChat(chat, true);
    const auto saved = isqlLite::SaveOrUpdateMessage(records);
    stored = countUnread(saved, records.front(), info, chatJid, myJid) && stored;
    if (info.IsFromMe && ShouldSyncNoTime) {
        isqlLite::TransactionPause pause;  // asks the backend
        isqlLite::CheckReplayAndServer(chat.ChatJid, chat.MyJid);
    }
    return stored && saved.Stored;
}

Corvane::MessageEvents Corvane::messageEvents(const itypes::WhatsMessage& first, bool isFromMe,
                                              bool asNewChat) {
    MessageEvents events;
    if (asNewChat) {
        if (auto chat = isqlLite::QueryOneChatWithLastMessage(first.ChatJid, first.MyJid, true))
            events.NewChat = iutils::ToJson(*chat);
        return events;
    }
    auto stored = isqlLite::QueryOneMessageById(first.ChatJid, first.MyJid, first.MsgId);
    if (!stored)
        return events;
    if (!isFromMe) {
        std::map<std::string, std::string> reply{{"chatJid", first.ChatJid}, {"jid", first.MyJid}};
        events.ChatIsReply = iutils::ToJson(reply);
    }
    events.Message = iutils::ToJson(*stored);
    return events;
}

void Corvane::sendMessageEvents(const MessageEvents& events) {
    if (events.NewChat)
        MessageSender->SendNewChatMessage(*events.NewChat);
    if (events.ChatIsReply)
        MessageSender->SendChatIsReply(*events.ChatIsReply);
    if (events.Message)
        MessageSender->SendNewMessage(*events.Message);
}

bool Corvane::handleNewMessage(wa::Client& client, const wa::events::Message& event,
                               EventJournal* journal) {
    const std::vector<itypes::WhatsMessage> messageDatas =
        imessage::AnalysisNewMessage(event, client);
    if (messageDatas.empty())
        return true;
    const std::string chatJid = iutils::FormatJidStr(event.Info.Chat);
    const std::string myJid = iutils::FormatCjid(&client);
    const bool isFromMe = event.Info.IsFromMe;

    // The message's statements, its journal row, and the reads of what the front end is told,
    // commit together: one lock and one commit instead of a dozen, and a crash leaves the message
    // with its count, its sync task and its chat's times, or none of them. The front end hears of
    // it only once it is stored.
    MessageEvents events;
    bool stored = false;
    // The total count that follows the message is read in its transaction, once the message is
    // in: on the connection that holds the message's pages, where a read of its own would wait
    // for a connection and read the totals' pages from the file again. The logged-in accounts are
    // listed before, so that the transaction does not wait for every session.
    std::vector<std::string> accounts = AllLoginInIds();
    std::optional<int32_t> total;
    {
        isqlLite::WriteTransaction transaction;
        if (journal != nullptr)
            journal->Write();
        bool asNewChat = true;
        if (isqlLite::QueryChatExists(chatJid, myJid, std::nullopt).value_or(false)) {
            // A chat marked deleted keeps its mark, and the front end sees it as a new chat.
            asNewChat = isqlLite::QueryChatExists(chatJid, myJid, true).value_or(false);
            stored = storeInKnownChat(messageDatas, event.Info, chatJid, myJid);
        } else {
            stored = storeInNewChat(client, messageDatas, event.Info, chatJid, myJid);
        }
        events = messageEvents(messageDatas.front(), isFromMe, asNewChat);
        total = isqlLite::QueryAllUnReadCount(std::move(accounts));
        if (!transaction.Commit()) {
            // Nothing of the message is stored: as for a message whose storing failed, the front
            // end hears only the count, as the file holds it.
            stored = false;
            events = MessageEvents{};
            total = std::nullopt;
        }
    }

    {
        // The message's events and the total count reach the stream together and go out in one
        // write. The total reads the kept totals, one row an account, so holding the message
        // back for it costs next to nothing.
        imessage::EventBatch batch(*MessageSender);
        sendMessageEvents(events);
        MessageSender->SendAllUnReadCount(total ? *total : AllUnReadCount());
    }
#ifndef WA_LEGACY
    // A chat that appears while the first history batch is awaited must survive that batch.
    if (IsSyncHistory)
        NewChatJids.With([&](auto& jids) { jids.push_back(chatJid); });
#endif
    return stored;
}

void Corvane::handleReceipt(wa::Client& client, const wa::events::Receipt& receipt) {
    const std::string chatJid = iutils::FormatJidStr(receipt.Chat);
    const std::string myJid = iutils::FormatCjid(&client);
    if (!receipt.MessageIDs.empty()) {
        const std::optional<ReceiptEffect> effect = receiptEffect(receipt.Type);
        if (!effect)
            return;
        isqlLite::UpdateMessageStatus(effect->Status, receipt.MessageIDs, chatJid, myJid);
        MessageSender->SendMessageStatus(
            iutils::ToJson(isqlLite::QueryMessageStatus(myJid, receipt.MessageIDs)));
        auto chatData = isqlLite::QueryOneChatWithLastMessage(chatJid, myJid, false);
        if (chatData && effect->ChatCount) {
            std::map<std::string, nlohmann::json> count{
                {"chatJid", (*chatData)["chatJid"]}, {"unReadCount", (*chatData)["unReadCount"]}};
            MessageSender->SendChatUnReadCount(iutils::ToJson(count));
        }
        if (effect->TotalCount)
            MessageSender->SendAllUnReadCount(AllUnReadCount());
    }
    ilog::Log("接收到了消息接收事件");
}

}  // namespace corvane
