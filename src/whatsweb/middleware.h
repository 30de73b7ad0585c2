// The service's own middlewares, beside the Host check and the recovery layer of httpServer.
#pragma once

#include "httpServer/middleware.h"
#include "whatsweb/server.h"

namespace whatsweb {

using httpServer::HostCheck;
using httpServer::IsLoopbackHost;

// One short line per request on standard output once the request is done: local time, status,
// latency, client IP, method and the quoted path (the query is left out: it may carry a proxy's
// credentials).
Middleware ConsoleLogger();

// The recovery layer with the stacks of the service's raised errors: an error raised through
// iutils::Raise shows the stack where it was raised, any other the stack where it was caught.
Middleware Recovery();

}  // namespace whatsweb
