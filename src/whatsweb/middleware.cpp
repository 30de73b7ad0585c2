#include "whatsweb/middleware.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "iutils/raise.h"

namespace whatsweb {

namespace {

std::string localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    return buf;
}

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

}  // namespace

Middleware ConsoleLogger() {
    return [](Context& ctx, const Next& next) {
        auto start = std::chrono::steady_clock::now();
        next();
        auto latency = std::chrono::steady_clock::now() - start;
        // One write for the whole line, so that lines of concurrent requests do not interleave.
        const std::string line = "[KESTRUNE] " + localNow() + " | " + std::to_string(ctx.Status()) +
                                 " | " + latencyText(latency) + " | " + ctx.ClientIP() + " | " +
                                 ctx.Method() + " \"" + ctx.Path() + "\"\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
}

Middleware Recovery() {
    return httpServer::Recovery([](const std::exception* e) {
        if (const auto* raised = dynamic_cast<const iutils::RaisedError*>(e))
            return raised->Stack();
        return iutils::CurrentStack();
    });
}

}  // namespace whatsweb
