// The device side of the wire protocol: a connection says hello, then either registers a new
// device (and is shown QR codes until a phone scans one) or logs a linked device in by answering
// a key challenge; once online it acknowledges events and sends requests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "sandbox/network/networkOptions.h"
#include "sandbox/network/session.h"
#include "sandbox/network/world.h"

namespace sandbox {

class IoThread;

class DeviceProtocol final : public SessionPeer {
  public:
    // world, io and options must outlive every connection.
    DeviceProtocol(base::Guarded<World>& world, IoThread& io, const NetworkOptions& options);

    // I/O thread: takes over the connection on fd, whose upgrade request is request.
    void Accept(int fd, UpgradeRequest request);

    // Not on the I/O thread: the phone has linked the device jid shown on s; s is told so with
    // the frame pairSuccess and goes online. Returns once that was done on the I/O thread (at most
    // a few seconds).
    void CompletePairing(const std::shared_ptr<Session>& s, const std::string& jid,
                         const std::string& pairSuccess);

    std::optional<std::string> OnFrame(const std::shared_ptr<Session>& s,
                                       const wa::wire::Frame& f) override;
    void OnEnded(const std::shared_ptr<Session>& s) override;

  private:
    void onHello(const std::shared_ptr<Session>& s, const wa::wire::Hello& hello);
    void onRegister(const std::shared_ptr<Session>& s, const std::string& key);
    void onLogin(const std::shared_ptr<Session>& s, const std::string& deviceJid);
    void onChallengeResponse(const std::shared_ptr<Session>& s, const std::string& signature);
    void onAck(const Session& s, uint64_t seq);
    void showNextCode(uint64_t pairingId);
    void goOnline(World& w, const std::shared_ptr<Session>& s, const std::string& deviceJid,
                  Outbox& out);

    base::Guarded<World>& world_;
    IoThread& io_;
    const NetworkOptions& options_;
};

}  // namespace sandbox
