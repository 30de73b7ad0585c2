// The HTTPS port of the fake backend.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sandbox/certificates.h"
#include "sandbox/fakeBackend.h"
#include "sandbox/fakeObjectStore.h"

namespace sandbox {

// Serves the fake backend and the fake object store over HTTPS: POST requests are the backend's,
// every other method the object store's. It serves them (TLS 1.2 or later, HTTP/1.1 with
// keep-alive) on 127.0.0.1. One thread accepts; every connection is served on a thread of its own,
// so a reply held back by a rule's delay holds up only its own connection. A delayed reply ends
// early when the client goes away or the server stops. Idle connections and stalled reads or writes
// are closed after a minute.
class BackendServer {
  public:
    BackendServer(FakeBackend& backend, FakeObjectStore& store, const Certificates& certificates);
    // Stops the server if it still runs.
    ~BackendServer();

    BackendServer(const BackendServer&) = delete;
    BackendServer& operator=(const BackendServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free one) and starts accepting. The error text names what
    // failed.
    std::expected<void, std::string> Start(uint16_t port);
    // The bound port (after Start).
    uint16_t Port() const;

    // Closes the listener and every connection and waits for their threads. Idempotent; not from a
    // connection's thread.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace sandbox
