// A TCP forwarder between the service and a server on this machine, which can be taken away:
// while it is down nothing listens on its port (connections are refused) and the connections it
// carried are cut, as when the server's machine is unreachable.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <thread>

namespace reliability {

class Forwarder {
  public:
    // Listens on a free port of 127.0.0.1 and carries each connection to targetPort there.
    explicit Forwarder(int targetPort);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    int Port() const { return port_; }
    // Stops listening and cuts every connection carried so far.
    void Down();
    // Listens again on the same port.
    void Up();

  private:
    void listen();
    void acceptLoop(int listener);
    void carry(int client);
    void joinFinished();

    // One connection carried: both ends, shut down by its pump when it ends and closed once it
    // is joined (on the acceptor's thread, or by Down once the acceptor has ended).
    struct Carried {
        int client, server;
        std::atomic<bool> done{false};
        std::thread pump;
    };
    static void finish(Carried& c);

    int targetPort_;
    int port_ = 0;
    std::atomic<bool> running_{false};
    int listener_ = -1;
    std::thread acceptor_;
    std::list<std::unique_ptr<Carried>> carried_;
};

}  // namespace reliability
