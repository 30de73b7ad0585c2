// A client whose state the test sets and whose calls it records, and a session on a fresh queue.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "imessage/messageSender.h"
#include "isqlLite/storeFixture.h"
#include "support/scriptedContacts.h"
#include "wa/client.h"
#include "wa/store.h"

namespace corvanetest {

using support::ScriptedContacts;

using namespace std::chrono_literals;

// The answers of one request kind, in order; the last one stays once the others are used, and
// none scripted answers "not scripted". Every argument it was called with is kept.
template <class Answer, class Asked>
struct Script {
    std::deque<Answer> answers;
    std::vector<Asked> asked;

    Answer next(Asked arguments) {
        asked.push_back(std::move(arguments));
        if (answers.empty())
            return std::unexpected(std::string("not scripted"));
        Answer a = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        return a;
    }
    // Fails n times with error, then answers with then.
    void failThen(int n, const std::string& error, Answer then) {
        answers.assign(n, std::unexpected(error));
        answers.push_back(std::move(then));
    }
};

// What a read mark was asked for.
struct MarkReadCall {
    std::vector<std::string> ids;
    wa::UnixTime timestamp;
    wa::JID chat, sender;
};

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

    // The waits for a connection: the deadline of each, in order. A client that reconnects is
    // connected again when its first wait begins; one that does not waits until the deadline.
    bool reconnects = true;
    std::chrono::milliseconds requestTimeout{0};
    std::vector<std::chrono::steady_clock::time_point> waits;
    bool WaitConnected(std::chrono::steady_clock::time_point deadline) override {
        waits.push_back(deadline);
        if (reconnects)
            connected = true;
        else
            std::this_thread::sleep_until(deadline);
        return connected;
    }
    std::chrono::milliseconds RequestTimeout() const override { return requestTimeout; }
    void RemoveEventHandlers() override { ++handlerRemovals; }
    std::expected<void, std::string> SendPresence(wa::Presence) override {
        ++presences;
        return {};
    }

    // ---- the requests of read marking, the account check and the groups ----
    // A read mark's answer is looked up by its sender's user: each has a script of its own.
    std::map<std::string, Script<std::expected<void, std::string>, MarkReadCall>> markRead;
    std::vector<MarkReadCall> markReads;  // every read mark, of all senders, in order
    Script<std::expected<std::vector<wa::IsOnWhatsAppResponse>, std::string>,
           std::vector<std::string>>
        isOnWhatsApp;
    Script<std::expected<wa::GroupInfo, std::string>, wa::JID> groupInfo;
    Script<std::expected<wa::JID, std::string>, std::string> joinGroup;
    std::shared_ptr<ScriptedContacts> contacts;
    std::atomic<int> messageIds{0};

    std::expected<void, std::string> MarkRead(const std::vector<std::string>& ids,
                                              wa::UnixTime timestamp, const wa::JID& chat,
                                              const wa::JID& sender) override {
        MarkReadCall call{ids, timestamp, chat, sender};
        markReads.push_back(call);
        auto& script = markRead[sender.User];
        // A sender without a script is marked read.
        if (script.answers.empty()) {
            script.asked.push_back(call);
            return {};
        }
        return script.next(call);
    }
    std::expected<std::vector<wa::IsOnWhatsAppResponse>, std::string> IsOnWhatsApp(
        const std::vector<std::string>& phones) override {
        return isOnWhatsApp.next(phones);
    }
    std::expected<wa::GroupInfo, std::string> GetGroupInfo(const wa::JID& group) override {
        return groupInfo.next(group);
    }
    std::expected<wa::JID, std::string> JoinGroupWithLink(std::string_view link) override {
        return joinGroup.next(std::string(link));
    }
    std::shared_ptr<wa::ContactStore> Contacts() const override { return contacts; }
    std::string GenerateMessageID() override { return "CUSTOM" + std::to_string(++messageIds); }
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
