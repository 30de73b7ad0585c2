#include "httpServer/middleware.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/stacktrace.hpp>

#include "base/url.h"

namespace httpServer {

namespace {

std::string localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The variant that fills the caller's buffer is needed because connection threads may format
    // times at once; localtime shares one static result.
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    return buf;
}

// The unit is chosen before rounding: 1500 ns gives "1.500µs", while 999999999 ns is still below
// the limit for seconds and prints as "1000.000ms".
std::string latencyText(std::chrono::nanoseconds d) {
    char buf[32];
    double ns = static_cast<double>(d.count());
    if (ns < 1e3) {
        std::snprintf(buf, sizeof buf, "%.0fns", ns);
    } else if (ns < 1e6) {
        std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
    } else if (ns < 1e9) {
        std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
    }
    return buf;
}

// Writes a whole text in one call, so that lines of concurrent requests do not interleave.
void writeWhole(std::FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void reportPanic(const std::string& what, const std::string& stack) {
    writeWhole(stderr, "[Recovery] " + localNow() + " panic recovered:\n" + what + "\n" + stack +
                           (stack.empty() || stack.back() == '\n' ? "" : "\n"));
}

void answerPanic(Context& ctx) {
    if (!ctx.Written()) {
        // Drops the headers and body set before the exception, so that nothing of the failed
        // answer goes out with the 500.
        ctx.ResetResponse();
        ctx.Respond(500, "", "");
    }
    ctx.CloseConnection();
}

}  // namespace

// The status is read after next() returns and the latency covers everything behind this
// middleware. An exception that passes through next() skips the line, so Recovery has to be added
// after this one for failed requests to be logged.
Middleware ConsoleLogger(std::string tag) {
    return [tag = "[" + std::move(tag) + "] "](Context& ctx, const Next& next) {
        auto start = std::chrono::steady_clock::now();
        next();
        auto latency = std::chrono::steady_clock::now() - start;
        writeWhole(stdout, tag + localNow() + " | " + std::to_string(ctx.Status()) + " | " +
                               latencyText(latency) + " | " + ctx.ClientIP() + " | " +
                               ctx.Method() + " \"" + ctx.Path() + "\"\n");
    };
}

Middleware HostCheck() {
    return [](Context& ctx, const Next& next) {
        bool foreign = false;
        for (const auto& h : ctx.RequestHeaders()) {
            if (boost::beast::iequals(h.Name, "Host") && !base::IsLoopbackAuthority(h.Value))
                foreign = true;
        }
        // An absolute-form target names the host in place of the Host header.
        if (auto authority = TargetAuthority(ctx.RequestURI());
            authority && !base::IsLoopbackAuthority(*authority))
            foreign = true;
        if (foreign) {
            ctx.Respond(403, "", "");
            return;
        }
        next();
    };
}

bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& extra) {
    for (const auto& allowed : extra) {
        if (boost::beast::iequals(origin, allowed))
            return true;
    }
    // Sandboxed frames of any site, saved documents and data: pages all send "null".
    if (origin == "null")
        return false;
    const auto parts = base::SplitUrl(origin);
    if (!parts)
        return false;  // no browser sends such an Origin
    const std::string_view scheme = parts->Scheme;
    if (boost::beast::iequals(scheme, "file"))
        return false;  // a saved document, whoever wrote it
    if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https"))
        return true;  // a desktop shell's own scheme: no web page can send it
    return base::IsLoopbackAuthority(parts->Authority);
}

namespace {

// True when the request came from a page of another site: the fetch metadata of the browser says
// so ("same-site" includes another port of the same host, as the console beside the service).
bool fromAnotherSite(const Context& ctx) {
    for (const auto& h : ctx.RequestHeaders()) {
        if (boost::beast::iequals(h.Name, "Sec-Fetch-Site") &&
            (boost::beast::iequals(h.Value, "cross-site") ||
             boost::beast::iequals(h.Value, "same-site")))
            return true;
    }
    return false;
}

// True when the request may be served as far as its origin goes: every Origin header it carries
// is allowed, and a request from another site carries one.
bool originAllowed(const Context& ctx, const std::vector<std::string>& extra) {
    bool named = false;
    for (const auto& h : ctx.RequestHeaders()) {
        if (!boost::beast::iequals(h.Name, "Origin"))
            continue;
        if (!IsAllowedOrigin(h.Value, extra))
            return false;
        named = true;
    }
    return named || !fromAnotherSite(ctx);
}

}  // namespace

Middleware OriginCheck(std::vector<std::string> extra) {
    return [extra = std::move(extra)](Context& ctx, const Next& next) {
        if (!originAllowed(ctx, extra)) {
            ctx.Respond(403, "", "");
            return;
        }
        next();
    };
}

namespace {

void answerPreflight(Context& ctx, const std::string& origin) {
    ctx.SetHeader("Access-Control-Allow-Origin", origin);
    ctx.SetHeader("Access-Control-Allow-Methods", "GET, POST");
    ctx.SetHeader("Access-Control-Allow-Headers", std::string("Content-Type, ") + kTokenHeader);
    ctx.SetHeader("Access-Control-Max-Age", "600");
    ctx.SetHeader("Vary", "Origin");
    ctx.Respond(204, "", "");
}

}  // namespace

Middleware CorsForLocalPages(const Server& server, std::vector<std::string> extra) {
    return [&server, extra = std::move(extra)](Context& ctx, const Next& next) {
        const auto origin = ctx.GetHeader("Origin");
        if (!origin || !IsAllowedOrigin(*origin, extra)) {
            next();
            return;
        }
        const auto asked = ctx.GetHeader("Access-Control-Request-Method");
        if (ctx.Method() == "OPTIONS" && asked) {
            if (server.HasRoute(*asked, ctx.Path())) {
                answerPreflight(ctx, *origin);
                return;
            }
            next();
            return;
        }
        const bool routed = server.HasRoute(ctx.Method(), ctx.Path());
        next();
        if (!routed || ctx.Streaming() || ctx.ResponseHeader("Access-Control-Allow-Origin"))
            return;
        ctx.SetHeader("Access-Control-Allow-Origin", *origin);
        ctx.SetHeader("Vary", "Origin");
    };
}

namespace {

// Compares in a time that depends on the lengths only, so that the answer's timing does not tell
// how much of a guess was right.
bool sameSecret(std::string_view given, std::string_view secret) {
    if (secret.empty())
        return given.empty();
    unsigned char differ = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return differ == 0;
}

bool carriesToken(const Context& ctx, const std::string& token) {
    if (auto header = ctx.GetHeader(kTokenHeader); header && sameSecret(*header, token))
        return true;
    if (ctx.Method() != "GET")
        return false;
    auto query = ctx.QueryValue(kTokenParameter);
    return query && sameSecret(*query, token);
}

}  // namespace

Middleware RequireToken(std::string token) {
    return [token = std::move(token)](Context& ctx, const Next& next) {
        if (!token.empty() && !carriesToken(ctx, token)) {
            ctx.Respond(403, "", "");
            return;
        }
        next();
    };
}

Middleware RequireJson(std::string pathPrefix) {
    return [pathPrefix = std::move(pathPrefix)](Context& ctx, const Next& next) {
        if (ctx.Method() == "POST" && ctx.Path().starts_with(pathPrefix)) {
            const std::string type = ctx.GetHeader("Content-Type").value_or("");
            // Parameters and the blanks before them are cut off, so "application/json ;
            // charset=utf-8" passes. A missing header becomes empty text, finds no last character
            // and is refused.
            const std::string_view mediaType = std::string_view(type).substr(0, type.find(';'));
            const auto end = mediaType.find_last_not_of(" \t");
            if (end == std::string_view::npos ||
                !boost::beast::iequals(mediaType.substr(0, end + 1), "application/json")) {
                ctx.Respond(415, "", "");
                return;
            }
        }
        next();
    };
}

std::string CurrentStack() {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

Middleware Recovery(StackOf stackOf) {
    // Calling an empty std::function would itself throw, inside the catch blocks below, so the
    // default is put in place here. It runs after unwinding and therefore shows the catching
    // stack, without the frames that threw.
    if (!stackOf)
        stackOf = [](const std::exception*) { return CurrentStack(); };
    return [stackOf = std::move(stackOf)](Context& ctx, const Next& next) {
        // The server's catch point: an unexpected failure ends only this request.
        try {
            next();
        } catch (const std::exception& e) {
            // The exception lives only as long as this catch block, so stackOf must not keep the
            // pointer.
            reportPanic(e.what(), stackOf(&e));
            answerPanic(ctx);
        } catch (...) {
            reportPanic("unknown exception", stackOf(nullptr));
            answerPanic(ctx);
        }
    };
}

}  // namespace httpServer
