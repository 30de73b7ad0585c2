// Media and profile pictures over plain HTTP: POST /media/upload, GET /media/<kind>/<name>.enc and
// GET /pictures/<id>.jpg.
#pragma once

#include <memory>

#include "base/guarded.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/webServer.h"
#include "sandbox/network/world.h"

namespace sandbox {

// The parts the media routes use: the world (devices, faults, pictures, the activity log) and the
// files of the uploads. The world lock is never held while a file is written or read.
struct MediaParts {
    base::Guarded<World>& world;
    MediaStore& media;
};

// Adds the middleware that serves them on server (they live under path prefixes, which the route
// table does not match); every other request passes on. parts must stay alive as long as the
// server serves.
void registerMediaRoutes(httpServer::Server& server, std::shared_ptr<MediaParts> parts);

}  // namespace sandbox
