// The POST endpoints that act on a session or on the process state.
#include "corvane/corvane.h"
#include "iglobal/httpToken.h"
#include "ilog/ilog.h"
#include "itypes/response.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "whatsweb/handlers.h"

namespace whatsweb {

void handleToken(Context& /*ctx*/, const itypes::TokenParam& param) {
    // The token is a secret: only the fact that one arrived is logged.
    ilog::Log(param.Token.empty() ? "接收到了token,内容为空,已清除token" : "接收到了新的token");
    iglobal::HttpToken.Set(param.Token);
    // Nothing is written: the answer is 200 with an empty body.
}

void handleSend(Context& ctx, const itypes::SendMessageParam& param) {
    auto session = corvane::QueryByJid(param.Jid);
    if (!session) {
        ilog::Log("发送消息时没有找到wa账号，当前使用的账号为%s", param.Jid);
        ctx.JSON(iutils::ToJson(itypes::Failure(nullptr, "请求失败，没有登录whatsapp账号")));
        return;
    }
    auto id = session->SendWhatsMessage(param);
    if (!id) {
        ilog::Log("发送消息报错了%w", ilog::Value::ErrorText(id.error()));
        iutils::Raise(id.error());
    }
    ilog::Log("发送消息成功了");
    ctx.JSON(iutils::ToJson(id->empty() ? itypes::Success(nullptr) : itypes::Success(*id)));
}

void handleLoginOut(Context& ctx, const itypes::LoginOutParam& param) {
    auto session = corvane::QueryByJid(param.Jid);
    if (!session) {
        ctx.JSON(iutils::ToJson(itypes::Failure(nullptr, "请求失败，当前账号没有登录")));
        return;
    }
    // The answer goes out only once the session has ended, logout included.
    session->Exit(true);
    ctx.JSON(iutils::ToJson(itypes::Success("")));
}

}  // namespace whatsweb
