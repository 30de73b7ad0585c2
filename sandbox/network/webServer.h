// The server the sandbox's routes run on, and their JSON answer.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "httpServer/middleware.h"
#include "httpServer/server.h"
#include "sandbox/jsonText.h"

namespace sandbox {

// Answers body as JSON with that status; invalid UTF-8 in it is replaced, never an error.
inline void replyJson(httpServer::Context& ctx, int status, const nlohmann::json& body) {
    ctx.Respond(status, "application/json; charset=utf-8", jsonText(body));
}

// The options of a server of the network, on the loopback address: its threads are named
// "sbx-accept" and "sbx-conn", so that inside the service they are told apart from its own.
inline httpServer::Server::Options ServerOptions(uint16_t port) {
    httpServer::Server::Options options;
    options.Listen = "127.0.0.1";
    options.Port = port;
    options.ThreadName = "sbx";
    return options;
}

// The network runs beside the user's browser (inside the service, on a loopback port): no web page
// may reach it. Requests must name a loopback Host, carry no web page's Origin, and send JSON to
// the control API; added before any route so that a refused request reaches none.
inline void KeepOutWebPages(httpServer::Server& server) {
    server.Use(httpServer::HostCheck());
    server.Use(httpServer::OriginCheck());
    server.Use(httpServer::RequireJson("/sandbox/"));
}

}  // namespace sandbox
