// The service's local HTTP server: the plain server of httpServer with the service's middleware
// chain and routes. The service's code names the server's types through whatsweb.
#pragma once

#include <memory>
#include <string>

#include "httpServer/context.h"
#include "httpServer/server.h"

namespace iglobal {
struct Settings;
}

namespace whatsweb {

using httpServer::Context;
using httpServer::Handler;
using httpServer::Header;
using httpServer::Headers;
using httpServer::Middleware;
using httpServer::Next;
using httpServer::PercentDecode;
using httpServer::Request;
using httpServer::ResponseStream;
using httpServer::Server;
using httpServer::TakenSocket;

// A server with the service's middleware chain and no routes: the console request logger, the
// recovery layer, the request-log middleware, the Host check (only while the server listens on
// loopback only), the Origin check (with the settings' AllowedOrigins), the CORS answers for
// pages of allowed origins and the token check (with the settings' ApiToken), in this order.
std::unique_ptr<Server> NewDefaultServer(const iglobal::Settings& settings);

// Builds the default server, registers the routes, listens on the address and port of the settings
// and serves on the calling thread. Returns only when the server cannot run, with the error text.
std::string StartWebServer(const iglobal::Settings& settings);

}  // namespace whatsweb
