// The store endpoints: they read the local store for any account, connected or not.
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "itypes/response.h"
#include "iutils/commonUtil.h"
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
    // A database failure raises; the recovery layer answers it.
    const auto list =
        isqlLite::QueryChatMessageList(param.Jid, param.ChatJid, param.Num, param.LastTime);
    ctx.JSON(iutils::ToJson(itypes::Success(nlohmann::ordered_json(list))));
}

}  // namespace whatsweb
