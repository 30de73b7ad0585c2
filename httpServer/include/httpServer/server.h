// A plain HTTP server: HTTP/1.1 with keep-alive on plain TCP, a route table matched by method and
// exact path, and a middleware chain around every request.
//
// Threads: one thread accepts connections and does nothing else; every accepted connection is
// served on a thread of its own, request after request, so a long event stream holds up only its
// own connection, and at most MaxConnections are served at once (see there for what happens at the
// bound); Options::ThreadName names them. A stream stays open as long as the client keeps it, but a
// client that stops reading loses its connection once a write into it has made no progress for the
// Stall limit; a request's head must arrive within HeaderTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "httpServer/context.h"

namespace httpServer {

using Handler = std::function<void(Context&)>;
using Next = std::function<void()>;
// A middleware runs the rest of the chain by calling next(); not calling it ends the request there.
using Middleware = std::function<void(Context&, const Next&)>;

class Server {
  public:
    struct Options {
        // One address to listen on; empty: 127.0.0.1 and, where the machine has IPv6, ::1.
        std::string Listen;
        // 0 picks a free port (see Port()).
        uint16_t Port = 0;
        // The largest request body a route takes unless it says otherwise (see Handle); a larger
        // one is refused with 413.
        std::size_t BodyLimit = 8 * 1024 * 1024;
        // Connections served at once. At the bound a new one takes the place of the one that has
        // waited longest for a request head (a half-sent head, or an idle kept-alive connection),
        // which is closed; when every one is in a request, the new one is answered 503 and closed.
        // So the server keeps answering at the bound, a flood of connections makes no thread
        // each, and half-sent heads cannot lock others out. Listen lowers the bound to half the
        // descriptor limit where that is smaller.
        std::size_t MaxConnections = 1024;
        // How long a connection may take to send a request's head, counted from its opening or
        // from the end of its last response: half-sent heads and idle connections end then.
        std::chrono::milliseconds HeaderTimeout{30000};
        // How long a read of a request's body, or any write to the client, may make no progress.
        std::chrono::milliseconds Stall{30000};
        // What the server's threads are named after: "<ThreadName>-accept" for the one that
        // accepts (when Start made it), "<ThreadName>-conn" for each connection's. At most 8
        // characters, as a thread name keeps 15 bytes.
        std::string ThreadName = "http";
    };

    explicit Server(Options options);
    // Stops the server if it still runs.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Middlewares run in the order they are added, around every request, the unmatched ones too.
    // Add middlewares and routes before Listen; they are not guarded for later changes.
    void Use(Middleware middleware);
    // bodyLimit: the largest body this route takes; 0 for the server's BodyLimit.
    void Handle(std::string method, std::string path, Handler handler, std::size_t bodyLimit = 0);
    void GET(std::string path, Handler handler) {
        Handle("GET", std::move(path), std::move(handler));
    }
    void POST(std::string path, Handler handler, std::size_t bodyLimit = 0) {
        Handle("POST", std::move(path), std::move(handler), bodyLimit);
    }

    // True when a route of that method and exact path is registered.
    bool HasRoute(std::string_view method, std::string_view path) const;

    // Binds the listeners. The error text names the address that could not be bound.
    std::expected<void, std::string> Listen();
    // The port the listeners are bound to (after Listen).
    uint16_t Port() const;

    // Accepts connections on the calling thread until Stop; gives the error text when accepting
    // fails for good, or empty text after Stop.
    std::string Serve();

    // Listen, then Serve on a thread of the server's own.
    std::expected<void, std::string> Start();

    // Begins an orderly stop and waits for nothing, so that it may be called from anywhere (a
    // thread that waits for signals): Serve returns soon, connections that wait for a request are
    // closed, streams are told (Context::ServerStopping, and the callback of
    // Context::WatchClientGone) and end their chunked bodies, and requests that are being handled
    // go on, each answered with "Connection: close". Stop with a grace does the rest.
    void RequestStop();

    // Closes the listeners, closes every open connection and waits (at most a few seconds) for
    // their threads to end. Safe to call more than once and from any thread but a connection's.
    // With a grace the stop is orderly (see RequestStop) and the connections get up to grace to
    // end by themselves; what is still open then is closed, and waited for up to grace again.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::jthread serveThread_;
};

// Raises the process's soft limit on open descriptors to its hard limit, so that MaxConnections,
// not a descriptor limit that is often 1024 and on some systems 256, decides when to refuse.
// Returns the soft limit in force afterwards. Call once at start-up.
std::uint64_t RaiseDescriptorLimit();

}  // namespace httpServer
