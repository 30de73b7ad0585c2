// The store endpoints: they read the local store for any account, connected or not.
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "iutils/jsonText.h"
#include "whatsweb/handlers.h"

namespace whatsweb {

void handleChatList(Context& ctx, const itypes::ChatListParam& param) {
    // The reply of a busy account is thousands of chat objects: it is written as text straight
    // from the rows rather than built as a JSON tree first. A database failure raises; the
    // recovery layer answers it.
    ctx.JSON(iutils::SuccessText(
        [&](iutils::JsonText& out) { isqlLite::WriteSessionAndNoSession(out, param.Jid); }));
}

void handleChatMessages(Context& ctx, const itypes::MessageListParam& param) {
    // Pages are asked for many times a second while the front end scrolls: the reply is written
    // as text straight from the rows. A database failure raises; the recovery layer answers it.
    ctx.JSON(iutils::SuccessText([&](iutils::JsonText& out) {
        isqlLite::WriteChatMessageList(out, param.Jid, param.ChatJid, param.Num, param.LastTime,
                                       param.LastId);
    }));
}

}  // namespace whatsweb
