// Message analysis: live messages are handed back to the session, history messages are stored here
// one by one.
#include "imessage/messageAnalyser.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

#include "ilog/ilog.h"
#include "imessage/downloadConsumer.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsMessage.h"
#include "isqlLite/whatsProfile.h"
#include "iutils/chatData.h"
#include "iutils/commonUtil.h"
#include "iutils/fileUtils.h"
#include "iutils/messageKind.h"
#include "iutils/raise.h"
#include "iutils/text.h"
#include "wa/messageJson.h"

namespace imessage {

namespace {

using History = waproto::WebMessageInfo;

// Delivered: the status of received messages and of history messages that carry none.
constexpr int64_t kDelivered = 3;
// Read: the service's own notices are never unread.
constexpr int64_t kRead = 4;

itypes::DateTime localTime(wa::UnixTime seconds) {
    return itypes::DateTime::FromUnixSeconds(seconds);
}

// A time in the default text form of the tool the lines are read with:
// "2024-05-01 18:00:00 +0800 CST".
std::string defaultTimeText(wa::UnixTime seconds) {
    const std::time_t t = seconds;
    std::tm local{};
    // localtime_r fills the caller's own tm, so session threads working at once do not overwrite
    // each other's result, as they could with std::localtime's shared one.
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
    return text;
}

// The contact's full name in the account's address book; the participant text when the book has
// none or cannot be asked.
std::string contactName(wa::Client& client, const std::string& participant) {
    const wa::JID jid = iutils::ParseJidFromStr(participant);
    // The client library reads its session store under its own lock, which one of its writers,
    // waiting for the file's write lock, may hold.
    isqlLite::TransactionPause pause;
    auto name = iutils::ContactFullName(client, jid);
    return name && !name->empty() ? *name : participant;
}

// How a notice names a member: the stored profile's name, else the address book's full name,
// else the JID text.
std::string displayName(wa::Client& client, const std::string& participant,
                        const std::string& myjid) {
    auto profile = isqlLite::QueryByJid(participant, myjid);
    // Both layers of the result must hold before the map is read. A lookup that gives nothing, a
    // profile without a name and an empty name all fall through to the address book.
    if (profile && *profile) {
        if (auto name = (*profile)->find("name");
            name != (*profile)->end() && !name->second.empty())
            return name->second;
    }
    return contactName(client, participant);
}

// What every record of one history message shares.
struct HistoryKey {
    std::string chatJid;
    std::string messageId;
    bool fromMe = false;
    // Borrowed from the history message, so a key must not outlive the message it was read from;
    // null means that the message names no participant.
    const std::string* participant = nullptr;
    wa::UnixTime timestamp = 0;
};

// The member of a group who wrote the message or caused the system message: the phone names it in
// the message's key, and some history messages carry it beside the key as well. None in a chat of
// two, where the chat is the other side.
const std::string* historyParticipant(const History& info) {
    if (!info.participant().empty())
        return &info.participant();
    if (!info.key().participant().empty())
        return &info.key().participant();
    return nullptr;
}

HistoryKey readKey(const History& info) {
    if (!info.has_key())
        iutils::Raise("the history message has no key");
    const auto& key = info.key();
    if (!key.has_fromme())
        iutils::Raise("the history message " + key.id() + " has no from-me flag");
    if (!info.has_messagetimestamp())
        iutils::Raise("the history message " + key.id() + " has no timestamp");
    return HistoryKey{key.remotejid(), key.id(), key.fromme(), historyParticipant(info),
                      static_cast<wa::UnixTime>(info.messagetimestamp())};
}

// Fills what content records and notices have in common. The caller still sets Msg, MsgType and
// Status, and for content the FileUrl as well.
itypes::WhatsMessage historyRecord(const HistoryKey& k, const std::string& myjid) {
    itypes::WhatsMessage r;
    r.MsgId = k.messageId;
    r.ChatJid = k.chatJid;
    r.SenderJid = decideSendJid(k.fromMe, myjid, k.participant, k.chatJid);
    r.FromMe = k.fromMe;
    r.SendTime = localTime(k.timestamp);
    r.MyJid = myjid;
    return r;
}

// False when the record could not be stored.
bool store(itypes::WhatsMessage record) {
    return isqlLite::SaveOrUpdateMessage({std::move(record)}).Stored;
}

bool analyseContent(const History& info, const HistoryKey& k, const std::string& myjid,
                    wa::Client& client) {
    const waproto::Message& content = info.message();
    itypes::WhatsMessage r = historyRecord(k, myjid);
    r.MsgType = AnalysisMessageType(content);
    if (!iutils::IsMessageTypeOk(r.MsgType))
        return true;
    r.Msg = AnalysisMessageContent(content);
    r.Status = info.has_status() ? static_cast<int64_t>(info.status()) : kDelivered;
    if (iutils::IsMediaMessage(&content)) {
        // A download waits on the network, and the other writers of the file must not wait with
        // it: what the conversation stored so far is committed first.
        isqlLite::TransactionPause pause;
        r.FileUrl =
            DownLoadMessageMedia(&content, client, k.chatJid, myjid, k.messageId, r.SenderJid);
    }
    return store(std::move(r));
}

bool groupCreated(const History& info, const HistoryKey& k, const std::string& myjid,
                  wa::Client& client) {
    std::string creator = "群组创建人";
    if (k.participant != nullptr)
        creator = *k.participant == myjid ? "您" : displayName(client, *k.participant, myjid);
    itypes::WhatsMessage r = historyRecord(k, myjid);
    r.Msg = creator + " 创建了 \"" + info.messagestubparameters(0) + "\" 群组";
    r.MsgType = "GROUP_CREATE";
    r.Status = kRead;
    return store(std::move(r));
}

bool accountAdded(const HistoryKey& k, const std::string& myjid, wa::Client& client) {
    iutils::PrintLine(defaultTimeText(k.timestamp));
    iutils::PrintLine(defaultTimeText(k.timestamp + 1));
    itypes::WhatsMessage r = historyRecord(k, myjid);
    r.Msg = displayName(client, *k.participant, myjid) + " 添加了您";
    r.SendTime = localTime(k.timestamp + 1);
    r.MsgType = "GROUP_PARTICIPANT_ADD";
    r.Status = kRead;
    return store(std::move(r));
}

bool analyseStub(const History& info, const HistoryKey& k, const std::string& myjid,
                 wa::Client& client) {
    if (!info.has_messagestubtype() || info.messagestubparameters_size() == 0)
        return true;
    switch (info.messagestubtype()) {
        case History::GROUP_CREATE:
            return groupCreated(info, k, myjid, client);
        case History::GROUP_PARTICIPANT_ADD:
            // Only the account's own addition is worth a notice; other members' are passed over.
            if (k.participant != nullptr && info.messagestubparameters(0) == myjid)
                return accountAdded(k, myjid, client);
            return true;
        default:
            return true;
    }
}

// False when what the message brought could not be stored.
bool analyseOne(const History& info, const std::string& myjid, wa::Client& client) {
    const HistoryKey k = readKey(info);
    if (info.has_message())
        return analyseContent(info, k, myjid, client);
    return analyseStub(info, k, myjid, client);
}

}  // namespace

std::string AnalysisMessageType(const waproto::Message& message) {
    std::string kind = wa::FirstPresentMember(message);
    // Turns "imageMessage" into "ImageMessage". The test for empty comes first because kind[0] is
    // read next, and a first character outside a to z stays as it is.
    if (!kind.empty() && kind[0] >= 'a' && kind[0] <= 'z')
        kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
    return kind;
}

std::string AnalysisMessageContent(const waproto::Message& message) {
    return iutils::ToJson(wa::MessageToJson(message));
}

std::vector<itypes::WhatsMessage> AnalysisNewMessage(const wa::events::Message& event,
                                                     wa::Client& client) {
    const waproto::Message& content = *event.Message;
    itypes::WhatsMessage r;
    r.MyJid = iutils::FormatCjid(&client);
    r.MsgType = AnalysisMessageType(content);
    if (!iutils::IsMessageTypeOk(r.MsgType))
        return {};
    r.MsgId = event.Info.ID;
    r.ChatJid = iutils::FormatJidStr(event.Info.Chat);
    r.SenderJid = iutils::FormatJidStr(event.Info.Sender);
    r.Msg = AnalysisMessageContent(content);
    r.FromMe = event.Info.IsFromMe;
    r.SendTime = localTime(event.Info.Timestamp);
    // Comes after the ID, chat, sender and account are set, because the download is given all four
    // from the record.
    r.FileUrl = DownLoadMessageMedia(&content, client, r.ChatJid, r.MyJid, r.MsgId, r.SenderJid);
    r.Status = kDelivered;
    return {std::move(r)};
}

bool AnalysisAndSaveHisMessage(const HistoryMessages& historMessages, const std::string& myjid,
                               wa::Client& client, const itypes::WhatsChat& chat) {
    const bool stored = AnalysisHisMessage(historMessages, myjid, client, chat);
    isqlLite::DeleteCustomMessage(myjid);
    return stored;
}

bool AnalysisHisMessage(const HistoryMessages& historMessages, const std::string& myjid,
                        wa::Client& client, const itypes::WhatsChat&) {
    // The catch point of a history conversation: the first failure ends the conversation's
    // analysis, and what was stored before it stays. A message that cannot be read fails the same
    // way whenever it comes; a write that failed may succeed when the batch comes again.
    bool stored = true;
    try {
        for (const auto& item : historMessages)
            stored = analyseOne(item.message(), myjid, client) && stored;
    } catch (const isqlLite::WriteError& e) {
        ilog::Log("解析历史消息异常%s", std::string(e.what()));
        stored = false;
    } catch (const std::exception& e) {
        ilog::Log("解析历史消息异常%s", std::string(e.what()));
    } catch (...) {
        ilog::Log("解析历史消息异常%s", std::string("unknown failure"));
    }
    return stored;
}

std::string decideSendJid(bool fromMe, const std::string& myjid, const std::string* participant,
                          const std::string& chatJid) {
    // Asked first, so the account's own message in a group yields myjid even if a participant is
    // given.
    if (fromMe)
        return myjid;
    return participant != nullptr ? *participant : chatJid;
}

std::string ParseMediaName(const waproto::Message* message, const std::string& messageId) {
    if (message == nullptr)
        return "";
    if (message->has_audiomessage())
        return messageId + ".ogg";
    if (message->has_videomessage())
        return messageId + ".mp4";
    if (message->has_imagemessage())
        return messageId + ".jpg";
    if (message->has_documentmessage()) {
        const auto& document = message->documentmessage();
        if (!document.has_filename() || document.filename().empty())
            return messageId + ".bin";
        // For the ID "A1" and the file name "report.pdf" this gives "A1.pdf".
        return messageId + "." + iutils::ParseMediaType(document.filename());
    }
    return "";
}

}  // namespace imessage
