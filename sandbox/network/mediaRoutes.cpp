#include "sandbox/network/mediaRoutes.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "sandbox/network/support.h"
#include "wa/mediaAuth.h"

namespace sandbox {

using json = nlohmann::json;

namespace {

using GuardedWorld = base::Guarded<World>;

// The linked device that a media request names and proves (wa/mediaAuth.h); empty for a request
// that names none, an unknown device, a stale time or a signature that does not verify against
// the device's registered key.
std::string mediaDevice(const World& w, const httpServer::Context& ctx) {
    auto jid = ctx.GetHeader(wa::mediaauth::DeviceHeader);
    auto time = ctx.GetHeader(wa::mediaauth::TimeHeader);
    auto sig = ctx.GetHeader(wa::mediaauth::SignatureHeader);
    if (!jid || !time || !sig)
        return "";
    auto d = w.devices.find(*jid);
    if (d == w.devices.end())
        return "";
    int64_t at = 0;
    auto [end, ec] = std::from_chars(time->data(), time->data() + time->size(), at);
    if (ec != std::errc() || end != time->data() + time->size() ||
        std::abs(at - nowSec()) > wa::mediaauth::MaxClockSkewSeconds)
        return "";
    auto signature = base::Base64Decode(*sig);
    if (!signature ||
        !verifyEd25519(d->second.publicKey,
                       wa::mediaauth::SigningText(ctx.Method(), ctx.RequestURI(), at), *signature))
        return "";
    return d->first;
}

// The device a media request names and the fault armed for its operation, if any; answers 500
// for a fault.
std::optional<std::string> admit(GuardedWorld& world, httpServer::Context& ctx, FaultOp op) {
    auto w = world.Lock();
    std::string device = mediaDevice(*w, ctx);
    if (auto fault = w->TakeFault(device, op)) {
        replyJson(ctx, 500, {{"error", fault->error}});
        return std::nullopt;
    }
    return device;
}

// The file is kept before the answer, so that an uploader never holds a path to nothing.
void upload(MediaParts& parts, httpServer::Context& ctx) {
    std::string kind = ctx.Query("kind");
    if (!MediaStore::IsKind(kind)) {
        replyJson(ctx, 400, {{"error", "unknown media kind"}});
        return;
    }
    auto device = admit(parts.world, ctx, FaultOp::Upload);
    if (!device)
        return;
    auto direct = parts.media.Put(kind, ctx.Body());
    if (!direct) {
        logLine("cannot keep an upload: " + direct.error());
        replyJson(ctx, 500, {{"error", "cannot keep the upload"}});
        return;
    }
    parts.world.With([&](World& w) {
        w.Record({{"device", *device},
                  {"kind", "upload"},
                  {"path", *direct},
                  {"size", ctx.Body().size()}});
    });
    replyJson(ctx, 200,
              {{"url", "http://" + ctx.GetHeader("Host").value_or("127.0.0.1") + *direct},
               {"directPath", *direct}});
}

void download(MediaParts& parts, httpServer::Context& ctx) {
    auto device = admit(parts.world, ctx, FaultOp::Download);
    if (!device)
        return;
    auto bytes = parts.media.Get(ctx.Path());
    if (!bytes) {
        replyJson(ctx, 404, {{"error", "no such media"}});
        return;
    }
    parts.world.With([&](World& w) {
        w.Record({{"device", *device}, {"kind", "download"}, {"path", ctx.Path()}});
    });
    ctx.Respond(200, "application/octet-stream", *bytes);
}

// What GET /pictures/<id>.jpg answers, taken from the world under its lock and sent without it.
struct PictureAnswer {
    int status;
    std::string_view contentType;
    std::string body;
    std::chrono::milliseconds delay;
};

// The body of a failing picture server: a client that keeps whatever body arrives keeps this.
constexpr std::string_view kErrorPage = "<html><body>error</body></html>";

std::optional<PictureAnswer> pictureAnswer(const World& w, const std::string& path) {
    for (const auto& [jid, p] : w.pictures) {
        if (path != "/pictures/" + p.id + ".jpg")
            continue;
        if (p.failStatus != 0)
            return PictureAnswer{p.failStatus, "text/html; charset=utf-8", std::string(kErrorPage),
                                 p.delay};
        return PictureAnswer{200, "image/jpeg", p.jpeg, p.delay};
    }
    return std::nullopt;
}

void picture(MediaParts& parts, httpServer::Context& ctx) {
    auto answer = parts.world.With([&](const World& w) { return pictureAnswer(w, ctx.Path()); });
    if (!answer) {
        replyJson(ctx, 404, {{"error", "no such picture"}});
        return;
    }
    if (!parts.held.Hold(answer->delay, [&ctx] { return ctx.ClientGone(); })) {
        ctx.CloseConnection();
        replyJson(ctx, 503, {{"error", "the network is stopping"}});
        return;
    }
    ctx.Respond(answer->status, answer->contentType, std::move(answer->body));
}

// How often a held answer asks whether its client is still there.
constexpr std::chrono::milliseconds kLookAtClient{100};

}  // namespace

bool HeldAnswers::Hold(std::chrono::milliseconds delay, const std::function<bool()>& gone) {
    if (delay <= std::chrono::milliseconds(0))
        return true;
    const auto end = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(mu_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (stopped_ || now >= end)
            return !stopped_;
        if (stopping_.wait_until(lock, std::min(end, now + kLookAtClient),
                                 [this] { return stopped_; }))
            return false;
        lock.unlock();
        const bool left = gone();
        lock.lock();
        if (left)
            return false;
    }
}

void HeldAnswers::Stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    stopping_.notify_all();
}

void registerMediaRoutes(httpServer::Server& server, std::shared_ptr<MediaParts> parts) {
    server.POST(
        "/media/upload", [parts](httpServer::Context& ctx) { upload(*parts, ctx); },
        MediaStore::MaxFileBytes);
    server.Use([parts](httpServer::Context& ctx, const httpServer::Next& next) {
        const std::string& path = ctx.Path();
        if (ctx.Method() == "GET" && path.starts_with("/media/"))
            download(*parts, ctx);
        else if (ctx.Method() == "GET" && path.starts_with("/pictures/"))
            picture(*parts, ctx);
        else
            next();
    });
}

}  // namespace sandbox
