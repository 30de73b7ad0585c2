// Media and profile pictures over plain HTTP: POST /media/upload, GET /media/<kind>/<name>.enc and
// GET /pictures/<id>.jpg.
#pragma once

#include <memory>

#include "base/guarded.h"
#include "sandbox/network/webServer.h"
#include "sandbox/network/world.h"

namespace sandbox {

// Adds the middleware that serves them on server (they live under path prefixes, which the route
// table does not match); every other request passes on. world must stay alive as long as the
// server serves.
void registerMediaRoutes(httpServer::Server& server, std::shared_ptr<base::Guarded<World>> world);

}  // namespace sandbox
