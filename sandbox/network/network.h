// The WhatsApp network side of the sandbox: accounts and their phones, linked devices, pairing by
// QR code, login by key challenge, message routing with offline delivery, receipts, history sync,
// groups, profile pictures, address books, media storage, fault injection and the activity log.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sandbox/network/networkOptions.h"

namespace httpServer {
class Server;
}

namespace sandbox {

// The simulated network. Thread-safe: every method may be called from any thread. The routes it
// registers run on the HTTP server's connection threads; device connections run on the network's
// own I/O thread.
class Network {
  public:
    explicit Network(NetworkOptions options);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Registers /ws, /media/..., /pictures/..., the console page under /console and the network's
    // control routes under /sandbox/ (all but /sandbox/backend/* and /sandbox/reset, which the
    // sandbox owns and which calls Reset). Call before the server listens.
    void Attach(httpServer::Server& server);

    // Reads the world kept in the state folder, if the options name one and it holds a state
    // file. Call before the server listens. A file that cannot be read or understood is an error
    // (the world stays empty); no file is a fresh start.
    std::expected<void, std::string> LoadState();

    // Forgets the world (on disk too) and drops every device connection.
    void Reset();

    // Drops every device connection and stops the I/O thread. Idempotent.
    void Stop();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Makes a network and registers it on server.
std::shared_ptr<Network> AttachNetwork(httpServer::Server& server, const NetworkOptions& options);

// A network inside the calling process, on 127.0.0.1:port (0 picks a free port), for the service
// when no network address is configured and for tests. Loads options.StateDir's world first. It
// serves until the handle is destroyed.
class InProcessNetwork {
  public:
    virtual ~InProcessNetwork() = default;
    virtual uint16_t Port() const = 0;
    // "ws://127.0.0.1:<port>/ws"
    virtual std::string URL() const = 0;
    virtual Network& Net() = 0;
};
std::expected<std::unique_ptr<InProcessNetwork>, std::string> StartInProcess(
    uint16_t port, NetworkOptions options = {});

}  // namespace sandbox
