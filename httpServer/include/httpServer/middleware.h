// Middlewares that any server of this library may want: the console line, the Host check and the
// recovery layer.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpServer/server.h"

namespace httpServer {

// One short line per request on standard output once the request is done: "[tag] ", local time,
// status, latency, client IP, method and the quoted path (the query is left out: it may carry
// credentials).
Middleware ConsoleLogger(std::string tag);

// Refuses with 403 and an empty body a request whose Host header, or the authority of its
// absolute-form target, names anything but a loopback address or "localhost"
// (base::IsLoopbackAuthority). While a server listens on loopback only, this keeps a web page that
// a local browser opened under a rebound DNS name from driving it. A request without a Host header
// passes.
Middleware HostCheck();

// True when a request that carries this Origin header may be served: no web page outside the
// loopback hosts sent it. Allowed are http(s) origins whose authority base::IsLoopbackAuthority
// accepts, origins of the schemes of desktop shells (any scheme but http, https and file:
// "app://-", "tauri://localhost"), and the origins in extra (e.g. "https://console.example.com",
// compared without regard to case). "null" (sandboxed frames of any site, saved documents, data:
// pages) and "file://" are refused unless extra names them. A request without an Origin header is
// not a browser's cross-site request and needs no check.
bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& extra);

// Refuses with 403 and an empty body a request that a web page may have sent on its own: one whose
// Origin header is not allowed (browsers send Origin on cross-site requests, also on those they
// send without asking first: a text/plain POST, an EventSource, a WebSocket), and one whose
// Sec-Fetch-Site is "cross-site" or "same-site" without an allowed Origin (what an <img>, a
// no-cors fetch or a link of another page sends). Requests without these headers (desktop shells,
// command-line clients, other programs) pass.
Middleware OriginCheck(std::vector<std::string> extra = {});

// Lets pages of allowed origins (IsAllowedOrigin: loopback pages on any port, as a console served
// by another local server, desktop shells, the origins in extra) read the answers of the server's
// routes. A request to a route of server whose Origin is allowed gets "Access-Control-Allow-Origin"
// with that origin and "Vary: Origin" on its buffered answer (a handler's own value, as an event
// stream's, is kept); a preflight (OPTIONS with Access-Control-Request-Method) for a route of
// server is answered 204 with the methods GET and POST and the request headers Content-Type and
// kTokenHeader allowed, and goes no further. Requests without Origin, with a refused one, and
// requests for no route, are left as they are: a plain OPTIONS still finds no route. Add after
// OriginCheck, which has refused foreign pages by then; server must outlive the middleware.
Middleware CorsForLocalPages(const Server& server, std::vector<std::string> extra = {});

// Where a request carries the token of RequireToken: this header, or on a GET (an EventSource
// cannot send headers) this query parameter.
inline constexpr const char* kTokenHeader = "X-Token";
inline constexpr const char* kTokenParameter = "token";

// Refuses with 403 and an empty body a request that does not carry token in kTokenHeader, or on a
// GET in the query parameter kTokenParameter; compared in constant time. An empty token lets
// every request pass. Add after CorsForLocalPages: a browser's preflight carries no token.
Middleware RequireToken(std::string token);

// Refuses with 415 and an empty body a POST under pathPrefix whose Content-Type is not
// application/json. A browser sends no JSON across sites without asking the server first, so a
// JSON-only API cannot be driven by a form or a text/plain request from a web page.
Middleware RequireJson(std::string pathPrefix);

// The stack to show for an exception that the recovery layer caught: the stack where it was thrown
// when the exception carries one, else the catching thread's. May be called for any exception type.
using StackOf = std::function<std::string(const std::exception* e)>;

// The calling thread's stack, one frame a line: what Recovery shows when it is given no StackOf.
std::string CurrentStack();

// Turns an exception from the rest of the chain into a 500 with an empty body when nothing was
// written yet, prints the error and its stack (from stackOf; e is null for an exception that is no
// std::exception) on standard error and closes the connection after the response.
Middleware Recovery(StackOf stackOf = {});

}  // namespace httpServer
