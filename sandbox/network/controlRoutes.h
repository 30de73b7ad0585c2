// The network's control API under /sandbox/: a test or a person acts as the phones and the
// contacts (sandbox/README.md, "Control API of the network"). One handler per route, all listed in
// one table from which the routes are registered.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "sandbox/network/controlCall.h"
#include "sandbox/network/webServer.h"
#include "sandbox/network/world.h"

namespace sandbox {

class DeviceProtocol;
class IoThread;
class MediaStore;

// Thread-safe: the handlers run on the HTTP server's connection threads.
class ControlApi {
  public:
    // All must outlive the ControlApi.
    ControlApi(base::Guarded<World>& world, IoThread& io, DeviceProtocol& devices,
               MediaStore& media);

    // Each answers the JSON of a 200 or throws ApiError.
    using Handler = nlohmann::json (*)(ControlApi& api, const ControlCall& call);
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handle;
        std::size_t bodyLimit = 0;  // the largest body it takes; 0: the server's
    };
    // Every control route of the network, the table registerControlRoutes registers (the
    // sandbox itself owns /sandbox/reset and /sandbox/backend/*).
    static std::span<const Route> Routes();
    // The kinds POST /sandbox/events takes.
    static std::vector<std::string_view> EventKinds();

    // The steps the handlers are made of. Change runs change(World&, Outbox&) under the world
    // lock and returns its answer; then the world counts as changed (the state file's writer
    // takes it from there, without holding up the answer) and the frames reach their
    // connections' write queues. When change throws, none of that happens. Read runs
    // read(World&) the same way but leaves the world unchanged.
    template <class F>
    nlohmann::json Change(F&& change);
    template <class F>
    nlohmann::json Read(F&& read);
    base::Guarded<World>& GuardedWorld() { return world_; }
    DeviceProtocol& Devices() { return devices_; }
    MediaStore& Media() { return media_; }

  private:
    // Hands the frames to their connections and waits until they are on their write queues.
    void finish(Outbox& out);

    base::Guarded<World>& world_;
    IoThread& io_;
    DeviceProtocol& devices_;
    MediaStore& media_;
};

template <class F>
nlohmann::json ControlApi::Change(F&& change) {
    Outbox out;
    nlohmann::json answer = world_.With([&](World& w) {
        nlohmann::json a = change(w, out);
        w.MarkDirty();
        return a;
    });
    finish(out);
    return answer;
}

template <class F>
nlohmann::json ControlApi::Read(F&& read) {
    Outbox none;
    nlohmann::json answer = world_.With([&](World& w) { return read(w); });
    finish(none);
    return answer;
}

// Registers every route of ControlApi::Routes() on server. A POST body that is not a JSON
// object answers 400; an ApiError answers its status with {"error"}.
void registerControlRoutes(httpServer::Server& server, std::shared_ptr<ControlApi> api);

}  // namespace sandbox
