// The history-sync handler: the batches a linked device gets from the phone become the local chat
// list, its messages and the contacts' push names. Runs on the client's event thread.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "imessage/messageAnalyser.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsProfile.h"
#include "itypes/dateTime.h"
#include "itypes/whatsChat.h"
#include "iutils/chatData.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "wa/schema.h"

namespace corvane {

namespace {

using Groups = std::optional<std::vector<wa::GroupInfo>>;

itypes::DateTime Unit64ToTime(uint64_t seconds) {
    return itypes::DateTime::FromUnixSeconds(static_cast<int64_t>(seconds));
}

// The phone lists a conversation's messages newest first, so the first one tells when the chat
// was last written in; a chat without messages has only its own timestamp.
std::optional<itypes::DateTime> lastSendTime(const waproto::Conversation& conversation) {
    if (conversation.messages_size() > 0) {
        const auto& first = conversation.messages(0);
        if (!first.has_message() || !first.message().has_messagetimestamp())
            return std::nullopt;
        return Unit64ToTime(first.message().messagetimestamp());
    }
    if (!conversation.has_conversationtimestamp())
        return std::nullopt;
    return Unit64ToTime(conversation.conversationtimestamp());
}

// The account's groups, asked once per batch; none when the call failed.
Groups joinedGroups(wa::Client& client) {
    auto groups = client.GetJoinedGroups();
    if (!groups)
        return std::nullopt;
    return std::move(*groups);
}

void takeGroupFlags(const wa::GroupInfo& group, itypes::WhatsChat& chat) {
    chat.IsAnnounce = group.IsAnnounce;
    chat.IsOwn = iutils::FormatJidStr(group.OwnerJid) == chat.MyJid;
}

// A group's flags from the joined groups, or, when those could not be had, from the group's own
// information; a group missing from a list that was had is one the account has left.
void fillGroupFlags(wa::Client& client, const wa::JID& jid, const Groups& joined,
                    itypes::WhatsChat& chat) {
    if (!joined) {
        auto info = client.GetGroupInfo(jid);
        if (!info) {
            ilog::Log("获取群组信息失败");
            return;
        }
        takeGroupFlags(*info, chat);
        return;
    }
    const wa::GroupInfo* group = iutils::IsInGroup(chat.ChatJid, *joined);
    if (group)
        takeGroupFlags(*group, chat);
    chat.IsLeave = group == nullptr;
}

void appendOnce(std::vector<std::string>& list, const std::string& jid) {
    if (std::find(list.begin(), list.end(), jid) == list.end())
        list.push_back(jid);
}

// The chat record of a bootstrap conversation whose ID parsed as jid; the picture and the group
// flags take a request each.
itypes::WhatsChat bootstrapChat(wa::Client& client, const waproto::Conversation& conversation,
                                const wa::JID& jid, const Groups& joined, const std::string& slfJid,
                                const std::string& proxy) {
    itypes::WhatsChat chat;
    chat.ChatJid = conversation.id();
    chat.MyJid = slfJid;
    chat.IsGroup = chat.ChatJid.find("@g") != std::string::npos;
    chat.Name = conversation.name();
    if (!chat.IsGroup && !conversation.has_name()) {
        if (auto name = iutils::ContactFullName(client, jid))
            chat.Name = std::move(*name);
    }
    if (chat.IsGroup)
        fillGroupFlags(client, jid, joined, chat);
    chat.HeadUrl = iutils::DownLoadHeadImg(client, jid, proxy);
    chat.LastSendTime = lastSendTime(conversation);
    chat.ReadOnly = conversation.readonly();
    chat.UnreadCount = conversation.unreadcount();
    return chat;
}

}  // namespace

bool Corvane::handleHisSyncMessage(wa::Client& client, const wa::events::HistorySync& event,
                                   std::vector<std::string>& allExistsChatJids) {
    if (IsMultiLogin)
        return true;
    const std::string slfJid = iutils::FormatCjid(&client);
    const waproto::HistorySync& batch = *event.Data;
    bool stored = true;
    switch (batch.synctype()) {
        case waproto::HistorySync::INITIAL_BOOTSTRAP:
            stored = hisSyncBootstrap(client, batch, slfJid, allExistsChatJids);
            break;
        case waproto::HistorySync::RECENT:
            stored = hisSyncRecent(client, batch, slfJid);
            break;
        case waproto::HistorySync::PUSH_NAME:
            stored = hisSyncPushNames(batch, slfJid);
            break;
        default:
            break;
    }
    MessageSender->SendAllUnReadCount(AllUnReadCount());
    return stored;
}

bool Corvane::hisSyncRecent(wa::Client& client, const waproto::HistorySync& batch,
                            const std::string& slfJid) {
    bool stored = true;
    for (const auto& conversation : batch.conversations()) {
        isqlLite::WriteTransaction transaction;
        stored = imessage::AnalysisAndSaveHisMessage(conversation.messages(), slfJid, client,
                                                     itypes::WhatsChat{}) &&
                 stored;
        stored = transaction.Commit() && stored;
    }
    MessageSender->SendChatListMessage(iutils::ToJson(isqlLite::QuerySessionAndNoSession(slfJid)));
    return stored;
}

bool Corvane::hisSyncPushNames(const waproto::HistorySync& batch, const std::string& slfJid) {
    // A phone sends the push names of its whole address book at once: one commit for them all.
    isqlLite::WriteTransaction transaction;
    bool stored = true;
    for (const auto& entry : batch.pushnames()) {
        if (entry.id().empty() || entry.pushname().empty())
            continue;
        stored =
            isqlLite::UpsertWhatsProfile("", entry.pushname(), "", entry.id(), slfJid) && stored;
    }
    return transaction.Commit() && stored;
}

bool Corvane::hisSyncBootstrap(wa::Client& client, const waproto::HistorySync& batch,
                               const std::string& slfJid,
                               std::vector<std::string>& allExistsChatJids) {
    const Groups joined = joinedGroups(client);
    bool stored = true;
    for (const auto& conversation : batch.conversations()) {
        // A conversation counts as listed before anything can fail for it, so that a chat the
        // phone still has is never marked deleted for a fault of ours, nor by a later batch.
        appendOnce(allExistsChatJids, conversation.id());
        wa::JID jid;
        try {
            jid = iutils::ParseJidFromStr(conversation.id());
        } catch (const iutils::RaisedError&) {
            ilog::Log("同步历史消息时，发生解析jid异常 %s", conversation.id());
            continue;
        }
        const itypes::WhatsChat chat =
            bootstrapChat(client, conversation, jid, joined, slfJid, Proxy);
        {
            // The conversation's statements commit together: one commit instead of one for each
            // of them. A message that fails ends the conversation's analysis, and what was stored
            // before it is committed with the rest.
            isqlLite::WriteTransaction transaction;
            stored = isqlLite::SaveOrUpdateChat(chat, false) && stored;
#ifndef WA_LEGACY
            stored = imessage::AnalysisAndSaveHisMessage(conversation.messages(), slfJid, client,
                                                         chat) &&
                     stored;
#endif
            stored = transaction.Commit() && stored;
        }
        if (ShouldSyncServer)
            isqlLite::CheckReplayAndServer(chat.ChatJid, chat.MyJid);
    }
    return deleteUnlistedChats(allExistsChatJids, slfJid) && stored;
}

bool Corvane::deleteUnlistedChats(std::vector<std::string>& allExistsChatJids,
                                  const std::string& slfJid) {
    // The phone sends a long history in several bootstrap batches: a chat named by an earlier one
    // is still the phone's, though this batch does not name it, so every chat the client's
    // bootstraps named is kept.
#ifndef WA_LEGACY
    // The chats that appeared between pairing and the first batch need not be named by any
    // batch; they are kept from the first batch on, through every later one. The flag is cleared
    // under the list's lock, so that a chat added to the list meanwhile is not lost.
    NewChatJids.With([&](std::vector<std::string>& jids) {
        if (!IsSyncHistory.exchange(false))
            return;
        for (const auto& jid : jids)
            appendOnce(allExistsChatJids, jid);
        jids.clear();
    });
#endif
    return isqlLite::DeleteChats(allExistsChatJids, slfJid);
}

}  // namespace corvane
