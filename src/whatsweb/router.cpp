// The route table, the default middleware chain and the server's start.
#include "whatsweb/router.h"

#include <chrono>
#include <cstdio>

#include "corvane/corvane.h"
#include "iglobal/settings.h"
#include "ilog/logerMiddleware.h"
#include "whatsweb/handlers.h"
#include "whatsweb/middleware.h"

namespace whatsweb {

void registerRouter(Server& server) {
    ilog::Log("注册路由");
    server.GET("/api/connect", ConnectHandler([](const std::shared_ptr<corvane::Corvane>& session,
                                                 const std::string& proxy, const std::string& jid) {
                   session->StartClient(proxy, jid);
               }));
    postRoute<itypes::ValidateAccountParam>(server, "/api/isOpenWhatsApp",
                                            "验证是否注册了whatsapp失败,%s", handleIsOpenWhatsApp);
    postRoute<itypes::JoinGroupParam>(server, "/api/joinGroup", "加入群组失败,%s", handleJoinGroup);
    postRoute<itypes::GroupInfoParam>(server, "/api/groupInfo", "获取群组信息失败,%s",
                                      handleGroupInfo);
    postRoute<itypes::SendMessageParam>(server, "/api/send", "接收到发送消息请求",
                                        "发送wa消息失败,%s", handleSend);
    postRoute<itypes::MarkReadParam>(server, "/api/markRead", "标记消息已读失败,%s",
                                     handleMarkRead);
    postRoute<itypes::ChatListParam>(server, "/api/chatList", "查询会话列表失败,%s",
                                     handleChatList);
    postRoute<itypes::MessageListParam>(server, "/api/chatMessages", "查询消息列表失败,%s",
                                        handleChatMessages);
    postRoute<itypes::LoginOutParam>(server, "/api/loginOut", "登出失败,%s", handleLoginOut);
    postRoute<itypes::TokenParam>(server, "/api/token", "获取token失败,%s", handleToken);
    // For operators: read-only, behind the same Host, Origin and token checks as the rest.
    server.GET("/api/status", handleStatus);
    server.GET("/metrics", handleMetrics);
}

std::unique_ptr<Server> NewDefaultServer(const iglobal::Settings& settings) {
    auto server = std::make_unique<Server>(Server::Options{settings.Listen, settings.Port});
    server->Use(ConsoleLogger());
    server->Use(Recovery());
    server->Use(
        [log = ilog::LogerMiddleware()](Context& ctx, const Next& next) { log(ctx, next); });
    // After the request log, so that a refused request has its entry like any other.
    if (settings.ListensOnLoopbackOnly())
        server->Use(HostCheck());
    server->Use(httpServer::OriginCheck(settings.AllowedOrigins));
    // The console page of the network on the neighbouring loopback port calls the API from the
    // browser: it must be able to read the answers and to send JSON.
    server->Use(httpServer::CorsForLocalPages(*server, settings.AllowedOrigins));
    // After the CORS answers: a browser's preflight carries no token, and a page that sent a wrong
    // one can read its 403.
    server->Use(httpServer::RequireToken(settings.ApiToken));
    return server;
}

std::expected<std::unique_ptr<Server>, std::string> ListenWebServer(
    const iglobal::Settings& settings) {
    auto server = NewDefaultServer(settings);
    registerRouter(*server);
    // Standard error only: this line is not meant for the log file.
    const std::string stamp = ilog::LocalTimeText(std::chrono::system_clock::now());
    std::fprintf(stderr, "%s [INFO] 开始启动web服务\n", stamp.c_str());
    std::fflush(stderr);
    if (auto listened = server->Listen(); !listened)
        return std::unexpected(listened.error());
    return server;
}

}  // namespace whatsweb
