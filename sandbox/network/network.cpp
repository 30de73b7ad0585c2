// The network put together: its I/O thread, the world under its lock, the media files, the state
// file, the device protocol and the routes it serves.
#include "sandbox/network/network.h"

#include <atomic>
#include <filesystem>

#include "base/guarded.h"
#include "sandbox/network/consoleRoutes.h"
#include "sandbox/network/controlRoutes.h"
#include "sandbox/network/deviceProtocol.h"
#include "sandbox/network/ioThread.h"
#include "sandbox/network/mediaRoutes.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/session.h"
#include "sandbox/network/stateFile.h"
#include "sandbox/network/support.h"
#include "sandbox/network/webServer.h"
#include "sandbox/network/world.h"

namespace sandbox {

namespace {

// Uploads go to <state folder>/media; without a state folder, to the store's own temporary one.
std::string mediaFolder(const std::string& stateDir) {
    return stateDir.empty() ? "" : (std::filesystem::path(stateDir) / "media").string();
}

}  // namespace

struct Network::Impl {
    explicit Impl(NetworkOptions o) : opts(std::move(o)) {}
    // Nothing runs on the I/O thread while the parts it uses go away.
    ~Impl() { io.Stop(); }

    // Forgets the world and closes every device connection.
    void clearWorld();
    // GET /ws: the connection leaves the HTTP server for the I/O thread.
    void upgrade(httpServer::Context& ctx);

    NetworkOptions opts;
    IoThread io;
    base::Guarded<World> world;
    MediaStore media{mediaFolder(opts.StateDir)};
    HeldAnswers held;
    MediaParts mediaParts{world, media, held};
    StateFile state{opts.StateDir, world, media};
    DeviceProtocol devices{world, io, opts};
    ControlApi control{world, io, devices, media};
    std::atomic<bool> stopped{false};
};

void Network::Impl::clearWorld() {
    std::vector<std::shared_ptr<Session>> open;
    world.With([&](World& w) {
        open.assign(w.sessions.begin(), w.sessions.end());
        w.Clear();
    });
    for (auto& s : open)
        s->Close("world reset");
}

void Network::Impl::upgrade(httpServer::Context& ctx) {
    auto upgrade = ctx.GetHeader("Upgrade");
    if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket")) {
        ctx.String(426, "WebSocket upgrade required");
        return;
    }
    UpgradeRequest request{ctx.RequestURI(), {}};
    for (const auto& h : ctx.RequestHeaders())
        request.headers.emplace_back(h.Name, h.Value);
    // A client sends nothing before the upgrade is answered, so what the server read past the
    // request is empty.
    auto taken = ctx.TakeOverSocket();
    if (!taken)
        return;
    io.Post([this, fd = taken->Fd, request] { devices.Accept(fd, request); });
}

Network::Network(NetworkOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Network::~Network() {
    Stop();
}

// The routes hold the network's parts through impl_, so that a server that outlives the Network
// never calls into freed parts.
void Network::Attach(httpServer::Server& server) {
    registerControlRoutes(server, std::shared_ptr<ControlApi>(impl_, &impl_->control));
    server.GET("/ws", [impl = impl_](httpServer::Context& ctx) { impl->upgrade(ctx); });
    registerMediaRoutes(server, std::shared_ptr<MediaParts>(impl_, &impl_->mediaParts));
    registerConsoleRoutes(server);
}

// The empty world is written before the media go, so that a crash in between leaves files
// nothing refers to rather than records of media that are gone.
void Network::Reset() {
    impl_->clearWorld();
    impl_->state.Save();  // the empty world, so that a restart does not bring the old one back
    impl_->media.Clear();
}

std::expected<void, std::string> Network::LoadState() {
    return impl_->state.Load();
}

// The last write comes before the connections are dropped; after it nothing is written, so that
// the world the process ends with is the one found at the next start.
void Network::Stop() {
    if (impl_->stopped.exchange(true))
        return;
    impl_->held.Stop();  // answers held back end now, so that the server's threads can
    impl_->state.SaveLast();
    impl_->clearWorld();
    impl_->io.Drain(std::chrono::seconds(3));
    impl_->io.Stop();
    impl_->world.With([](World& w) { w.sessions.clear(); });
}

std::shared_ptr<Network> AttachNetwork(httpServer::Server& server, const NetworkOptions& options) {
    auto network = std::make_shared<Network>(options);
    network->Attach(server);
    return network;
}

namespace {

class InProcess final : public InProcessNetwork {
  public:
    InProcess(uint16_t port, NetworkOptions options)
        : server_(ServerOptions(port)), network_(std::move(options)) {
        KeepOutWebPages(server_);
        network_.Attach(server_);
    }
    std::expected<void, std::string> start() { return server_.Start(); }
    ~InProcess() override {
        network_.Stop();
        server_.Stop();
    }
    uint16_t Port() const override { return server_.Port(); }
    std::string URL() const override {
        return "ws://127.0.0.1:" + std::to_string(server_.Port()) + "/ws";
    }
    Network& Net() override { return network_; }

  private:
    httpServer::Server server_;
    Network network_;
};

}  // namespace

std::expected<std::unique_ptr<InProcessNetwork>, std::string> StartInProcess(
    uint16_t port, NetworkOptions options) {
    auto p = std::make_unique<InProcess>(port, std::move(options));
    if (auto r = p->Net().LoadState(); !r)
        return std::unexpected(r.error());
    if (auto r = p->start(); !r)
        return std::unexpected(r.error());
    return p;
}

}  // namespace sandbox
