// A client whose state the test sets and whose calls it records, and a session on a fresh queue.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "imessage/messageSender.h"
#include "isqlLite/storeFixture.h"
#include "itypes/sseMessage.h"
#include "support/scriptedClient.h"
#include "wa/client.h"
#include "wa/store.h"

namespace itypes {

// An event of a stream as the front end reads it: its name, then its data.
inline void PrintTo(const SSEMessage& m, std::ostream* os) {
    *os << m.MessageType << " " << m.Data;
}

}  // namespace itypes

namespace corvanetest {

using support::ScriptedContacts;

using namespace std::chrono_literals;

using support::MarkReadCall;
using support::Script;
using support::ScriptedClient;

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

// A registered session of the account 8613800000000 (device 3) on a scripted client of type
// Client, with a real store in a home of its own; the session's stream is drained by the test.
template <class Client = ScriptedClient>
class SessionTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        client->jid = deviceJid("8613800000000", 3);
        st.session->WaClient.Set(client);
        iglobal::AllClients.Add(st.session);
    }
    void TearDown() override {
        for (const auto& s : iglobal::AllClients.Snapshot())
            iglobal::AllClients.Remove(s.get());
        StoreTest::TearDown();
    }

    // The events sent so far, without pongs, as "name data".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& m : st.drain(50ms)) {
            if (m.MessageType != "pong")
                out.push_back(m.MessageType + " " + m.Data);
        }
        return out;
    }

    std::shared_ptr<Client> client = std::make_shared<Client>();
    Stream st;
};

}  // namespace corvanetest
