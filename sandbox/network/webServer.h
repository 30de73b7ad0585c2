// The HTTP server the network's routes run on, named here once for all of the network's files.
#pragma once

#include <nlohmann/json.hpp>

#include "whatsweb/server.h"

namespace sandbox {

namespace web = ::whatsweb;

// Answers body as JSON with that status; invalid UTF-8 in it is replaced, never an error.
inline void replyJson(web::Context& ctx, int status, const nlohmann::json& body) {
    ctx.Respond(status, "application/json; charset=utf-8",
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace sandbox
