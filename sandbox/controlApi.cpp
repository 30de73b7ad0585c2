// The control API: JSON in, JSON out; every error is a 4xx with {"error": "<text>"}.
#include <nlohmann/json.hpp>

#include "httpServer/middleware.h"
#include "httpServer/server.h"
#include "sandbox/network/webServer.h"
#include "sandbox/sandbox.h"

namespace sandbox {

namespace {

using httpServer::Context;
using nlohmann::json;

// Only writes the reply; it does not end the handler, so callers return right after it.
void fail(Context& ctx, int status, const std::string& text) {
    replyJson(ctx, status, json{{"error", text}});
}

// The request's JSON body, or none after answering 400.
std::optional<json> bodyOf(Context& ctx) {
    // With exceptions off, a syntax error yields a discarded value instead of a throw. An empty
    // body counts as one. Valid JSON of the wrong shape, such as [], passes here and is left to
    // the parser of each route.
    json body = json::parse(ctx.Body(), nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) {
        fail(ctx, 400, "the body is not JSON");
        return std::nullopt;
    }
    return body;
}

// Unknown routes answer in the API's own error form instead of the server's plain text.
httpServer::Middleware jsonNotFound() {
    return [](Context& ctx, const httpServer::Next& next) {
        // The rest of the chain runs first, so the test below sees the finished reply.
        next();
        // The content type tells the server's plain 404 from one a handler wrote as JSON, which
        // stays as it is. A streaming reply is left alone.
        if (!ctx.Streaming() && ctx.Status() == 404 &&
            ctx.ResponseHeader("Content-Type").value_or("").starts_with("text/plain")) {
            fail(ctx, 404, "no route " + ctx.Method() + " " + ctx.Path());
        }
    };
}

}  // namespace

// The handlers capture sandbox by reference, so it must outlive them.
void RegisterControlApi(httpServer::Server& server, Sandbox& sandbox) {
    server.Use(httpServer::Recovery());
    server.Use(jsonNotFound());

    server.POST("/sandbox/backend/rules", [&sandbox](Context& ctx) {
        auto body = bodyOf(ctx);
        if (!body)
            return;
        // The whole rule is checked before anything is added, so a request answered with 400
        // changes no rules.
        auto rule = FakeBackend::ParseRule(*body);
        if (!rule) {
            fail(ctx, 400, rule.error());
            return;
        }
        sandbox.Backend().AddRule(std::move(*rule));
        replyJson(ctx, 200, json::object());
    });

    server.GET("/sandbox/backend/requests", [&sandbox](Context& ctx) {
        // Requests returns a copy, so the JSON is built without holding the backend's lock.
        auto requests = sandbox.Backend().Requests(ctx.QueryValue("path"));
        replyJson(ctx, 200, FakeBackend::RequestsJson(requests));
    });

    server.POST("/sandbox/oss/keys", [&sandbox](Context& ctx) {
        auto body = bodyOf(ctx);
        if (!body)
            return;
        // ParseKey is static and has no store to change, so a rejected key leaves the store as it
        // was.
        auto key = FakeObjectStore::ParseKey(*body);
        if (!key) {
            fail(ctx, 400, key.error());
            return;
        }
        sandbox.ObjectStore().AddKey(std::move(*key));
        replyJson(ctx, 200, json::object());
    });

    server.POST("/sandbox/oss/faults", [&sandbox](Context& ctx) {
        auto body = bodyOf(ctx);
        if (!body)
            return;
        // On success the result is the number handed to FailPuts.
        auto count = FakeObjectStore::ParseFault(*body);
        if (!count) {
            fail(ctx, 400, count.error());
            return;
        }
        sandbox.ObjectStore().FailPuts(*count);
        replyJson(ctx, 200, json::object());
    });

    server.GET("/sandbox/oss/objects", [&sandbox](Context& ctx) {
        replyJson(ctx, 200, sandbox.ObjectStore().ObjectsJson());
    });

    server.POST("/sandbox/reset", [&sandbox](Context& ctx) {
        sandbox.Reset();
        replyJson(ctx, 200, json::object());
    });
}

}  // namespace sandbox
