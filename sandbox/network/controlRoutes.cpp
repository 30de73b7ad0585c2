#include "sandbox/network/controlRoutes.h"

#include <array>

#include "sandbox/network/controlHandlers.h"
#include "sandbox/network/ioThread.h"
#include "sandbox/network/support.h"

namespace sandbox {

using json = nlohmann::json;

namespace {

// A media message carries its content as Base64: the largest the media store takes (64 MiB)
// is about 85.4 MiB so, and the rest of the call fits well into what is left.
constexpr std::size_t kMessagesBodyLimit = 96 * 1024 * 1024;

constexpr std::array<ControlApi::Route, 20> kRoutes = {{
    {"POST", "/sandbox/accounts", control::accounts},
    {"GET", "/sandbox/accounts", control::accountsList},
    {"POST", "/sandbox/contacts", control::contacts},
    {"POST", "/sandbox/pictures", control::pictures},
    {"GET", "/sandbox/pairings", control::pairings},
    {"POST", "/sandbox/scan", control::scan},
    {"POST", "/sandbox/messages", control::messages, kMessagesBodyLimit},
    {"POST", "/sandbox/receipts", control::receipts},
    {"POST", "/sandbox/history", control::history},
    {"POST", "/sandbox/bootstrap", control::bootstrap},
    {"POST", "/sandbox/bootstrap/release", control::bootstrapRelease},
    {"POST", "/sandbox/groups", control::groups},
    {"GET", "/sandbox/groups", control::groupsList},
    {"POST", "/sandbox/groups/participants", control::groupParticipants},
    {"POST", "/sandbox/groups/subject", control::groupSubject},
    {"POST", "/sandbox/groups/admins", control::groupAdmins},
    {"POST", "/sandbox/events", control::events},
    {"POST", "/sandbox/faults", control::faults},
    {"GET", "/sandbox/devices", control::devicesList},
    {"GET", "/sandbox/log", control::activityLog},
}};

// The call a request makes; none after answering 400 for a POST body that is not an object.
std::optional<ControlCall> callOf(httpServer::Context& ctx) {
    ControlCall call;
    call.base = "http://" + ctx.GetHeader("Host").value_or("127.0.0.1");
    call.query = [&ctx](std::string_view name) { return ctx.QueryValue(name); };
    call.body = json::object();
    if (ctx.Method() != "POST")
        return call;
    call.body = json::parse(ctx.Body(), nullptr, false);
    if (!call.body.is_object()) {
        replyJson(ctx, 400, {{"error", "body must be a JSON object"}});
        return std::nullopt;
    }
    return call;
}

}  // namespace

ControlApi::ControlApi(base::Guarded<World>& world, IoThread& io, DeviceProtocol& devices,
                       MediaStore& media)
    : world_(world), io_(io), devices_(devices), media_(media) {}

std::span<const ControlApi::Route> ControlApi::Routes() {
    return kRoutes;
}

std::vector<std::string_view> ControlApi::EventKinds() {
    return control::eventKindNames();
}

// The frames were posted to the I/O thread in order; once a marker posted after them has run,
// they are on their connections' write queues.
void ControlApi::finish(Outbox& out) {
    deliver(out);
    io_.Drain(std::chrono::seconds(2));
}

void registerControlRoutes(httpServer::Server& server, std::shared_ptr<ControlApi> api) {
    for (const auto& route : ControlApi::Routes()) {
        server.Handle(
            std::string(route.method), std::string(route.path),
            [api, handle = route.handle](httpServer::Context& ctx) {
                auto call = callOf(ctx);
                if (!call)
                    return;
                try {
                    replyJson(ctx, 200, handle(*api, *call));
                } catch (const ApiError& e) {
                    replyJson(ctx, e.status, {{"error", e.text}});
                }
            },
            route.bodyLimit);
    }
}

}  // namespace sandbox
