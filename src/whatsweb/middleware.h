// The server's own middlewares.
#pragma once

#include <string_view>

#include "whatsweb/server.h"

namespace whatsweb {

// One short line per request on standard output once the request is done: local time, status,
// latency, client IP, method and the quoted path (the query is left out: it may carry a proxy's
// credentials).
Middleware ConsoleLogger();

// Refuses with 403 and an empty body a request whose Host header names anything but a loopback
// address or "localhost". While the server listens on loopback only, this keeps a web page that a
// local browser opened under a rebound DNS name from driving the accounts. A request without a
// Host header passes.
Middleware HostCheck();

// True for "localhost", 127.0.0.0/8 and "[::1]", each with or without ":port".
bool IsLoopbackHost(std::string_view host);

// Turns an exception from the rest of the chain into a 500 with an empty body when nothing was
// written yet, prints the error and its stack on standard error and closes the connection after
// the response.
Middleware Recovery();

}  // namespace whatsweb
