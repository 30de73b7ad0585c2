// The handlers of live messages and receipts: they keep the store up to date and tell the front
// end. Both run on the client's event thread.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "imessage/messageAnalyser.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "itypes/dateTime.h"
#include "iutils/chatData.h"
#include "iutils/commonUtil.h"

namespace corvane {

namespace {

// The status a receipt type moves its messages to; none for the types that change nothing
// ("played-self", "sender", "inactive", ...).
std::optional<int64_t> receiptStatus(std::string_view type) {
    static const std::map<std::string_view, int64_t> statuses = {
        {"", 3}, {"retry", 0}, {"read", 4}, {"read-self", 4}, {"played", 5}};
    auto it = statuses.find(type);
    return it == statuses.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

itypes::DateTime localTime(wa::UnixTime seconds) {
    return itypes::DateTime::FromUnixSeconds(seconds);
}

}  // namespace

bool Corvane::storeInKnownChat(const std::vector<itypes::WhatsMessage>& records,
                               const wa::events::MessageInfo& info, const std::string& chatJid,
                               const std::string& myJid) {
    // Delivery is at least once: a message handled just before a stop, a lost connection or a
    // failed write can come again. Only the coming that stores it counts as unread.
    const auto saved = isqlLite::SaveOrUpdateMessage(records);
    bool stored = saved.Stored;
    if (!info.IsFromMe && saved.Inserted > 0)
        stored = isqlLite::IncrUnReadCount(chatJid, myJid) && stored;
    return isqlLite::UpdateLastSendTime(chatJid, myJid, localTime(info.Timestamp)) && stored;
}

bool Corvane::storeInNewChat(wa::Client& client, const std::vector<itypes::WhatsMessage>& records,
                             const wa::events::MessageInfo& info, const std::string& chatJid,
                             const std::string& myJid) {
    itypes::WhatsChat chat;
    iutils::BuildChatData(chatJid, myJid, client, Proxy, chat);
    chat.LastSendTime = localTime(info.Timestamp);
    // The chat starts without the message's unread count, which is added once the message is
    // stored: a message that could not be stored comes again into a chat that now exists, and is
    // counted then, once.
    bool stored = isqlLite::SaveOrUpdateChat(chat, true);
    const auto saved = isqlLite::SaveOrUpdateMessage(records);
    if (!info.IsFromMe && saved.Inserted > 0)
        stored = isqlLite::IncrUnReadCount(chatJid, myJid) && stored;
    if (info.IsFromMe && ShouldSyncNoTime)
        isqlLite::CheckReplayAndServer(chat.ChatJid, chat.MyJid);
    return stored && saved.Stored;
}

void Corvane::announceMessage(const itypes::WhatsMessage& first, bool isFromMe, bool asNewChat) {
    if (asNewChat) {
        if (auto chat = isqlLite::QueryOneChatWithLastMessage(first.ChatJid, first.MyJid, true))
            MessageSender->SendNewChatMessage(iutils::ToJson(*chat));
        return;
    }
    auto stored = isqlLite::QueryOneMessageById(first.ChatJid, first.MyJid, first.MsgId);
    if (!stored)
        return;
    if (!isFromMe) {
        std::map<std::string, std::string> reply{{"chatJid", first.ChatJid}, {"jid", first.MyJid}};
        MessageSender->SendChatIsReply(iutils::ToJson(reply));
    }
    MessageSender->SendNewMessage(iutils::ToJson(*stored));
}

bool Corvane::handleNewMessage(wa::Client& client, const wa::events::Message& event) {
    const std::vector<itypes::WhatsMessage> messageDatas =
        imessage::AnalysisNewMessage(event, client);
    if (messageDatas.empty())
        return true;
    const std::string chatJid = iutils::FormatJidStr(event.Info.Chat);
    const std::string myJid = iutils::FormatCjid(&client);
    const bool isFromMe = event.Info.IsFromMe;

    bool asNewChat = true;
    bool stored = false;
    if (isqlLite::QueryChatExists(chatJid, myJid, std::nullopt).value_or(false)) {
        // A chat marked deleted keeps its mark, and the front end sees it as a new chat.
        asNewChat = isqlLite::QueryChatExists(chatJid, myJid, true).value_or(false);
        stored = storeInKnownChat(messageDatas, event.Info, chatJid, myJid);
    } else {
        stored = storeInNewChat(client, messageDatas, event.Info, chatJid, myJid);
    }

    announceMessage(messageDatas.front(), isFromMe, asNewChat);
    MessageSender->SendAllUnReadCount(AllUnReadCount());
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
        const std::optional<int64_t> status = receiptStatus(receipt.Type);
        if (!status)
            return;
        isqlLite::UpdateMessageStatus(*status, receipt.MessageIDs, chatJid, myJid);
        MessageSender->SendMessageStatus(
            iutils::ToJson(isqlLite::QueryMessageStatus(myJid, receipt.MessageIDs)));
        auto chatData = isqlLite::QueryOneChatWithLastMessage(chatJid, myJid, false);
        // The account's own reading on another device changes no count the front end shows.
        if (chatData && (receipt.Type == "read" || receipt.Type == "played")) {
            std::map<std::string, nlohmann::json> count{
                {"chatJid", (*chatData)["chatJid"]}, {"unReadCount", (*chatData)["unReadCount"]}};
            MessageSender->SendChatUnReadCount(iutils::ToJson(count));
        }
    }
    ilog::Log("接收到了消息接收事件");
}

}  // namespace corvane
