// The request-log middleware of the HTTP server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ilog/ilog.h"

namespace ilog {

// The text with the password of every URL in it replaced by "xxxxx", literal or percent-encoded
// alike ("?proxy=socks5://ann:secret@host" and "?proxy=socks5%3A%2F%2Fann%3Asecret%40host"), so
// that a proxy's credentials in a query never reach the log; and the value of every query
// parameter named "token" (in any letter case, its name percent-encoded or not) replaced by
// "xxxxx", so that the local API's token does not either. Everything else stays as it was.
std::string RedactURI(std::string_view uri);

// Returns a middleware `[](auto& ctx, const auto& next)` that runs the rest of the chain and then
// writes one info entry with an empty message and the fields "status_code", "latency_time" (time
// spent in next()), "client_ip", "req_method" and "req_uri". ctx needs Status(), ClientIP(),
// Method() and RequestURI(). For an event stream next() returns when the stream has ended, so the
// entry is written then. When next() throws, the exception passes on unchanged and no entry is
// written: the recovery layer reports that request itself. Any thread may run the middleware.
// The URI is written with the passwords of the URLs in it and the token masked (RedactURI).
inline auto LogerMiddleware() {
    return [](auto& ctx, const auto& next) {
        const auto start = std::chrono::steady_clock::now();
        next();
        const auto latency = std::chrono::steady_clock::now() - start;
        Write(
            Level::Info, std::string(),
            {Field{"status_code", MakeValue(ctx.Status())},
             Field{"latency_time",
                   Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency))},
             Field{"client_ip", MakeValue(ctx.ClientIP())},
             Field{"req_method", MakeValue(ctx.Method())},
             Field{"req_uri", MakeValue(RedactURI(ctx.RequestURI()))}});
    };
}

}  // namespace ilog
