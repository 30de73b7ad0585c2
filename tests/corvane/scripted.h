// A client whose state the test sets and whose calls it records, and a session on a fresh queue.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "imessage/messageSender.h"
#include "wa/client.h"

namespace corvanetest {

using namespace std::chrono_literals;

class ScriptedClient : public wa::Client {
  public:
    std::optional<wa::JID> jid;
    bool connected = true;
    bool loggedIn = true;
    std::atomic<int> logouts{0}, disconnects{0}, handlerRemovals{0}, presences{0};

    std::optional<wa::JID> DeviceJID() const override { return jid; }
    bool IsConnected() const override { return connected; }
    bool IsLoggedIn() const override { return loggedIn; }
    std::expected<void, std::string> Logout() override {
        ++logouts;
        return {};
    }
    void Disconnect() override { ++disconnects; }
    void RemoveEventHandlers() override { ++handlerRemovals; }
    std::expected<void, std::string> SendPresence(wa::Presence) override {
        ++presences;
        return {};
    }
};

inline wa::JID deviceJid(const std::string& user, uint16_t device) {
    return wa::JID{user, 0, device, 0, std::string(wa::DefaultUserServer)};
}

// A session on a fresh queue created by the calling thread, which thus is the queue's consumer.
struct Stream {
    std::shared_ptr<imessage::EventQueue> queue = imessage::NewEventQueue();
    std::shared_ptr<corvane::Corvane> session =
        corvane::CreateCorvane(std::make_shared<imessage::MessageSender>(queue), "");
    std::jthread keepAlive;

    void startKeepAlive() {
        keepAlive = std::jthread([s = session] { s->SendPongMessage(); });
    }
    void fill() {
        while (queue->Size() < imessage::kEventQueueCapacity)
            queue->Push({"x", "y"});
    }
    // Every event until the queue stays empty for the wait (pongs included).
    std::vector<itypes::SSEMessage> drain(std::chrono::milliseconds wait = 3s) {
        std::vector<itypes::SSEMessage> out;
        while (auto m = queue->PopFor(wait))
            out.push_back(*m);
        return out;
    }
};

}  // namespace corvanetest
