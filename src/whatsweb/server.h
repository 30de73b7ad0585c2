// The service's local HTTP server: the plain server of httpServer with the service's middleware
// chain and routes. The service's code names the server's types through whatsweb.
#pragma once

#include <expected>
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

// Builds the default server, registers the routes and listens on the address and port of the
// settings: connections are taken in from its return on, and served once the caller calls Serve
// (on the thread that is to accept them). The error text when the address cannot be bound.
std::expected<std::unique_ptr<Server>, std::string> ListenWebServer(
    const iglobal::Settings& settings);

}  // namespace whatsweb
