// The sandbox as a whole: the world it simulates and the ports it serves that world on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sandbox/backendServer.h"
#include "sandbox/certificates.h"
#include "sandbox/fakeBackend.h"
#include "sandbox/fakeObjectStore.h"
#include "sandbox/network/network.h"
#include "sandbox/options.h"

namespace httpServer {
class Server;
}

namespace sandbox {

// Owns everything the sandbox simulates (for now the fake backend; the WhatsApp network joins it
// here) and the two servers: the main port (plain HTTP: control API, later the network) and the
// backend port (HTTPS). Both listen on 127.0.0.1 only.
class Sandbox {
  public:
    explicit Sandbox(Options options);
    ~Sandbox();

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Makes the certificates, writes the CA to <state dir or a new temporary folder>/ca.pem,
    // loads the world kept in the state folder and starts both servers. Once it returns, both
    // ports accept connections. A state file that cannot be read is an error.
    std::expected<void, std::string> Start();

    uint16_t Port() const;
    uint16_t BackendPort() const;
    // The file the CA certificate was written to.
    const std::string& CaFile() const { return caFile_; }

    // Forgets the whole world: rules, recorded requests and everything else simulated.
    void Reset();

    FakeBackend& Backend() { return backend_; }
    FakeObjectStore& ObjectStore() { return objectStore_; }

    // Stops both servers and removes the temporary folder if the sandbox made one. Idempotent.
    void Stop();

  private:
    Options options_;
    FakeBackend backend_;
    FakeObjectStore objectStore_;
    std::string ownTempDir_;  // made by Start when no state folder was given
    std::string caFile_;
    std::unique_ptr<BackendServer> backendServer_;
    std::unique_ptr<httpServer::Server> server_;
    std::shared_ptr<Network> network_;  // the WhatsApp network on the main port
};

// Registers the control API routes under /sandbox/ on server.
void RegisterControlApi(httpServer::Server& server, Sandbox& sandbox);

}  // namespace sandbox
