// Media and profile pictures over plain HTTP: POST /media/upload, GET /media/<kind>/<name>.enc and
// GET /pictures/<id>.jpg, whose answer may be held back or fail as the control API set it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/guarded.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/webServer.h"
#include "sandbox/network/world.h"

namespace sandbox {

// Answers held back before their headers go out, as from a slow picture server. Every request
// is served on a connection thread of its own, so a held answer keeps only its own connection
// waiting, never the network's I/O thread or another request, and the server bounds the number
// of connections. Thread-safe.
class HeldAnswers {
  public:
    // Waits on the calling thread until delay has passed (true at once for none). False as soon
    // as gone() says that the client went away (asked every 100 ms) or Stop was called.
    bool Hold(std::chrono::milliseconds delay, const std::function<bool()>& gone);
    // Ends every hold, and any later one at once.
    void Stop();

  private:
    std::mutex mu_;
    std::condition_variable stopping_;
    bool stopped_ = false;
};

// The parts the media routes use: the world (devices, faults, pictures, the activity log), the
// files of the uploads and the answers held back. The world lock is never held while a file is
// written or read, or while an answer is held back.
struct MediaParts {
    base::Guarded<World>& world;
    MediaStore& media;
    HeldAnswers& held;
};

// Adds the middleware that serves them on server (they live under path prefixes, which the route
// table does not match); every other request passes on. parts must stay alive as long as the
// server serves.
void registerMediaRoutes(httpServer::Server& server, std::shared_ptr<MediaParts> parts);

}  // namespace sandbox
