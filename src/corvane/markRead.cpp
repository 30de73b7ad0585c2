// Read marking: the read receipts of a chat's unread messages go to their senders, then the store
// follows. Runs on the HTTP request's thread.
#include <chrono>
#include <ctime>

#include "corvane/attempts.h"
#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "iutils/commonUtil.h"

namespace corvane {

namespace {

inline constexpr const char* kAccountGone = "whatsapp账号已经退出";

// One sender's unread messages: the receipts first, then the store, so that what the store marks
// read is what WhatsApp was told.
std::expected<void, std::string> markSenderRead(
    const base::Guarded<std::shared_ptr<wa::Client>>& waClient,
    const itypes::MarkMessageReadDto& unread, const std::string& myJid,
    const std::string& requestChatJid) {
    const wa::JID chat = iutils::ParseJidFromStr(unread.ChatJid);
    const wa::JID sender = iutils::ParseJidFromStr(unread.SenderJid);
    auto sent = TryWithClient(
        waClient, kMarkReadAttempts, std::chrono::milliseconds(0),
        [&](wa::Client& client) {
            return client.MarkRead(unread.MessageIds, std::time(nullptr), chat, sender);
        },
        [&](const std::string& error) {
            ilog::Log("markRead失败%s，当前登录用户为%s,会话账号为%s", error, myJid,
                      requestChatJid);
        });
    if (!sent && sent.error().NoClient) {
        ilog::Log("markread  时当前客户端账号%s 已经退出了", myJid);
        return std::unexpected(std::string(kAccountGone));
    }
    if (!sent) {
        ilog::Log("标记whatsapp 消息已读失败%s", sent.error().Error);
        return std::unexpected(sent.error().Error);
    }
    return isqlLite::UpdateMessageRead(unread.ChatJid, unread.SenderJid, unread.MessageIds, myJid);
}

}  // namespace

std::expected<void, std::string> Corvane::MarkAsRead(const itypes::MarkReadParam& param) {
    const std::string myJid = iutils::FormShortJid(param.Jid);
    for (const auto& unread : isqlLite::QueryUnReadMessage(param.ChatJid, myJid)) {
        if (auto done = markSenderRead(WaClient, unread, myJid, param.ChatJid); !done)
            return done;
    }
    if (auto reset = isqlLite::AllRead(param.ChatJid, myJid); !reset)
        return reset;
    MessageSender->SendAllUnReadCount(AllUnReadCount());
    return {};
}

}  // namespace corvane
