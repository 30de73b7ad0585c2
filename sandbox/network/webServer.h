// The server the sandbox's routes run on, and their JSON answer.
#pragma once

#include <nlohmann/json.hpp>

#include "httpServer/server.h"
#include "sandbox/jsonText.h"

namespace sandbox {

// Answers body as JSON with that status; invalid UTF-8 in it is replaced, never an error.
inline void replyJson(httpServer::Context& ctx, int status, const nlohmann::json& body) {
    ctx.Respond(status, "application/json; charset=utf-8", jsonText(body));
}

}  // namespace sandbox
