// The route table of the local API and the one pattern every POST route follows.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ilog/ilog.h"
#include "itypes/params.h"
#include "whatsweb/server.h"

namespace whatsweb {

// Logs "注册路由" and registers the service's routes on server, in the order of the route table.
void registerRouter(Server& server);

// Registers a POST route whose JSON body binds into a new Param. When binding fails, the route
// logs bindFailText (one %s: the error's text) and answers 400 with an empty body; otherwise it
// calls work(ctx, param). receivedText, when not empty, is logged as each request arrives, before
// its body is bound. Adding a POST endpoint is one call:
//
//     postRoute<itypes::ChatListParam>(server, "/api/chatList", "查询会话列表失败,%s",
//     handleChatList);
template <class Param, class Work>
void postRoute(Server& server, std::string path, std::string_view receivedText,
               std::string_view bindFailText, Work work) {
    server.POST(std::move(path),
                [receivedText, bindFailText, work = std::move(work)](Context& ctx) {
                    if (!receivedText.empty())
                        ilog::Log(receivedText);
                    auto param = itypes::Bind<Param>(ctx.Body());
                    if (!param) {
                        ilog::Log(bindFailText, param.error());
                        ctx.Respond(400, "", "");
                        return;
                    }
                    work(ctx, *param);
                });
}

template <class Param, class Work>
void postRoute(Server& server, std::string path, std::string_view bindFailText, Work work) {
    postRoute<Param>(server, std::move(path), "", bindFailText, std::move(work));
}

}  // namespace whatsweb
