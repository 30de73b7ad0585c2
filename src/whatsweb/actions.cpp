// The POST endpoints that act on a session or on the process state.
#include "corvane/corvane.h"
#include "iglobal/httpToken.h"
#include "ilog/ilog.h"
#include "itypes/response.h"
#include "iutils/commonUtil.h"
#include "whatsweb/handlers.h"

namespace whatsweb {

void handleToken(Context& /*ctx*/, const itypes::TokenParam& param) {
    // The token is a secret: only the fact that one arrived is logged.
    ilog::Log(param.Token.empty() ? "接收到了token,内容为空,已清除token" : "接收到了新的token");
    iglobal::HttpToken.Set(param.Token);
    // Nothing is written: the answer is 200 with an empty body.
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
