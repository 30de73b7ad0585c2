// The POST endpoints that act on a session or on the process state.
#include "corvane/corvane.h"
#include "iglobal/httpToken.h"
#include "ilog/ilog.h"
#include "itypes/response.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "whatsweb/handlers.h"

namespace whatsweb {

namespace {

inline constexpr const char* kNotLoggedIn = "请求失败，当前账号没有登录";
inline constexpr const char* kNoWhatsApp = "请求失败，没有登录whatsapp账号";

// The live session of the device jid; null after answering the failure envelope with
// missingText when there is none.
std::shared_ptr<corvane::Corvane> liveSession(Context& ctx, const std::string& jid,
                                              const char* missingText) {
    auto session = corvane::QueryByJid(jid);
    if (!session)
        ctx.JSON(iutils::ToJson(itypes::Failure(nullptr, missingText)));
    return session;
}

}  // namespace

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
    auto session = liveSession(ctx, param.Jid, kNotLoggedIn);
    if (!session)
        return;
    // The answer goes out only once the session has ended, logout included.
    session->Exit(true);
    ctx.JSON(iutils::ToJson(itypes::Success("")));
}

void handleIsOpenWhatsApp(Context& ctx, const itypes::ValidateAccountParam& param) {
    auto session = liveSession(ctx, param.Jid, kNotLoggedIn);
    if (!session)
        return;
    auto checked = session->CheckIsWhatsAccount(param.Phone);
    ctx.JSON(
        iutils::ToJson(checked ? itypes::Success(*checked) : itypes::Failure(nullptr, "验证失败")));
}

void handleJoinGroup(Context& ctx, const itypes::JoinGroupParam& param) {
    auto session = liveSession(ctx, param.Jid, kNoWhatsApp);
    if (!session)
        return;
    // A link that never worked is still an answer: "isSuccess" false.
    ctx.JSON(iutils::ToJson(itypes::Success(session->JoinGroup(param.Link))));
}

void handleGroupInfo(Context& ctx, const itypes::GroupInfoParam& param) {
    auto session = liveSession(ctx, param.Jid, kNoWhatsApp);
    if (!session)
        return;
    auto info = session->GetGroupInfoByGid(param.Gid);
    if (!info)
        iutils::Raise(info.error());
    ctx.JSON(iutils::ToJson(itypes::Success(corvane::GroupInfoJson(*info))));
}

void handleMarkRead(Context& ctx, const itypes::MarkReadParam& param) {
    auto session = liveSession(ctx, param.Jid, kNoWhatsApp);
    if (!session)
        return;
    if (auto done = session->MarkAsRead(param); !done)
        iutils::Raise(done.error());
    ctx.JSON(iutils::ToJson(itypes::Success("")));
}

}  // namespace whatsweb
