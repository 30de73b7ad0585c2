#include "sandbox/network/consoleRoutes.h"

#include <array>
#include <string>
#include <utility>

#include "sandbox/network/qrImage.h"
#include "sandbox/network/webServer.h"

namespace sandbox {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
}};

// The page loads nothing from elsewhere, runs no inline script, and reaches only its own network
// and the service on a loopback port: a message text that reaches the page cannot make it talk
// to anything else.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:*; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void serveFile(httpServer::Context& ctx, const ConsoleFile& file) {
    ctx.SetHeader("Content-Security-Policy", std::string(kPolicy));
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.SetHeader("Cache-Control", "no-store");
    ctx.Respond(200, ConsoleContentType(file.name), std::string(file.body));
}

void serveQr(httpServer::Context& ctx) {
    auto svg = QrSvg(ctx.QueryValue("code").value_or(""));
    if (!svg) {
        replyJson(ctx, 400, {{"error", svg.error()}});
        return;
    }
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.SetHeader("Cache-Control", "no-store");
    ctx.Respond(200, "image/svg+xml", std::move(*svg));
}

}  // namespace

std::string_view ConsoleContentType(std::string_view name) {
    for (const auto& [extension, type] : kContentTypes) {
        if (name.ends_with(extension))
            return type;
    }
    return {};
}

void registerConsoleRoutes(httpServer::Server& server) {
    for (const auto& file : ConsoleFiles()) {
        const std::string path =
            file.name == "index.html" ? "/console" : "/console/" + std::string(file.name);
        server.GET(path, [&file](httpServer::Context& ctx) { serveFile(ctx, file); });
    }
    server.GET("/sandbox/qr.svg", serveQr);
}

}  // namespace sandbox
