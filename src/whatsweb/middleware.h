// The service's middlewares on top of httpServer's.
#pragma once

#include "httpServer/middleware.h"
#include "whatsweb/server.h"

namespace whatsweb {

using httpServer::HostCheck;

// httpServer's console line, tagged "KESTRUNE".
inline Middleware ConsoleLogger() {
    return httpServer::ConsoleLogger("KESTRUNE");
}

// The recovery layer with the stacks of the service's raised errors: an error raised through
// iutils::Raise shows the stack where it was raised, any other the stack where it was caught.
Middleware Recovery();

}  // namespace whatsweb
