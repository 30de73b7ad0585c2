// Nothing the network pushes is lost on its way to the handlers: a push is acknowledged only once
// handled, so what a stopped client or a lost connection left unhandled comes again, once; and a
// slow handler slows the reading instead of filling memory.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "clientLink.h"
#include "eventDispatch.h"
#include "networkHarness.h"
#include "requestTable.h"
#include "support/eventually.h"

namespace watest {
namespace {

using wa::events::Message;
using wa::events::OfflineSyncCompleted;

constexpr const char* kPhone = "8613800000001";
constexpr const char* kContact = "8613900000002";

// How often each message ID reached a handler.
class Handled {
  public:
    void Add(const std::string& id) {
        std::lock_guard lock(mu_);
        ++counts_[id];
    }
    std::map<std::string, int> Counts() const {
        std::lock_guard lock(mu_);
        return counts_;
    }
    std::size_t Distinct() const {
        std::lock_guard lock(mu_);
        return counts_.size();
    }

  private:
    mutable std::mutex mu_;
    std::map<std::string, int> counts_;
};

// Holds handlers until it opens.
class Gate {
  public:
    void Wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.wait_for(lock, 20s, [&] { return open_; });
    }
    void Open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool SomeoneWaits() {
        std::lock_guard lock(mu_);
        return waiting_ > 0;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// IDs of the network's repeated messages: id, id-1, id-2, ...
std::set<std::string> repeatedIds(const std::string& id, int n) {
    std::set<std::string> ids{id};
    for (int i = 1; i < n; ++i)
        ids.insert(id + "-" + std::to_string(i));
    return ids;
}

class DeliveryTest : public NetworkTest {
  protected:
    void SendMessages(const std::string& id, int n) {
        auto sent = Control(
            "messages",
            {{"from", kContact}, {"to", kPhone}, {"text", "load"}, {"id", id}, {"repeat", n}});
        ASSERT_EQ(sent.status, 200) << sent.body.dump();
    }

    // The device's events that wait in the network for its acknowledgement.
    int Pending(const wa::JID& jid) {
        auto devices = Http("GET", Base() + "/sandbox/devices");
        for (const auto& d : devices.body) {
            if (d.value("jid", "") == jid.String())
                return d.value("pending", -1);
        }
        return -1;
    }

    // A new client of the stored device; the IDs of the messages it gets until the network's
    // offline delivery is over.
    std::map<std::string, int> Redelivered(const wa::JID& jid) {
        Handled got;
        std::atomic<bool> done{false};
        Recorder rec;
        auto client = NewClient(*store_->GetDevice(jid), rec, Options());
        client->AddEventHandler([&](const wa::Event& e) {
            if (auto* m = std::get_if<Message>(&e))
                got.Add(m->Info.ID);
            if (std::holds_alternative<OfflineSyncCompleted>(e))
                done = true;
        });
        EXPECT_TRUE(client->Connect());
        EXPECT_TRUE(support::Eventually([&] { return done.load(); }, 10s));
        return got.Counts();
    }
};

TEST_F(DeliveryTest, WhatAStoppedClientDidNotHandleComesAgain) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const auto jid = *client->DeviceJID();
    Handled first;
    client->AddEventHandler([&](const wa::Event& e) {
        if (auto* m = std::get_if<Message>(&e)) {
            first.Add(m->Info.ID);
            std::this_thread::sleep_for(20ms);
        }
    });
    SendMessages("S", 100);
    ASSERT_TRUE(support::Eventually([&] { return first.Distinct() >= 5; }, 10s));
    client.reset();  // stops with most of them still queued

    const auto handled = first.Counts();
    const auto again = Redelivered(jid);
    std::vector<std::string> lost, repeated;
    for (const auto& id : repeatedIds("S", 100)) {
        if (!handled.count(id) && !again.count(id))
            lost.push_back(id);
        if (handled.count(id) && again.count(id))
            repeated.push_back(id);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " messages never reached a handler";
    // The handler that ran when the client stopped may hear its event again; the others were
    // acknowledged.
    EXPECT_LE(repeated.size(), 2u);
}

// A client ended as a session ends (its handlers removed, then disconnected) while a handler runs:
// the disconnect lets that handler finish and writes out its acknowledgement, so that only what
// nobody handled comes again.
TEST_F(DeliveryTest, ADisconnectWritesOutTheAcknowledgementOfTheHandlerThatRuns) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const auto jid = *client->DeviceJID();
    Gate gate;
    Handled handled;
    client->AddEventHandler([&](const wa::Event& e) {
        if (auto* m = std::get_if<Message>(&e)) {
            gate.Wait();
            std::this_thread::sleep_for(300ms);  // still running when the disconnect comes
            handled.Add(m->Info.ID);
        }
    });
    SendMessages("D", 10);
    ASSERT_TRUE(support::Eventually([&] { return gate.SomeoneWaits(); }, 10s));
    client->RemoveEventHandlers();
    gate.Open();
    client->Disconnect();
    EXPECT_EQ(handled.Distinct(), 1u) << "the disconnect waited for the running handler";
    client.reset();

    const auto again = Redelivered(jid);
    for (const auto& [id, times] : handled.Counts())
        EXPECT_FALSE(again.count(id)) << id << " was handled, yet came again";
    EXPECT_EQ(again.size(), 9u) << "the others reached no handler and come again";
}

TEST_F(DeliveryTest, ALostConnectionBringsBackWhatWasNotHandledAndNothingTwice) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    client->EnableAutoReconnect(true);
    const auto jid = *client->DeviceJID();
    Gate gate;
    Handled handled;
    client->AddEventHandler([&](const wa::Event& e) {
        if (auto* m = std::get_if<Message>(&e)) {
            gate.Wait();
            handled.Add(m->Info.ID);
        }
    });
    SendMessages("R", 30);
    ASSERT_TRUE(support::Eventually([&] { return gate.SomeoneWaits(); }, 10s));
    // Lost while all 30 wait for the handler; the network delivers them again at the next login.
    ASSERT_EQ(Control("events", {{"device", jid.String()}, {"kind", "disconnect"}}).status, 200);
    ASSERT_TRUE(support::Eventually(
        [&] {
            auto log = Http("GET", Base() + "/sandbox/log?kind=connect&device=" + jid.String());
            return log.body.is_array() && !log.body.empty();
        },
        10s))
        << "logged in again";
    gate.Open();
    ASSERT_TRUE(support::Eventually([&] { return handled.Distinct() == 30; }, 10s));
    ASSERT_TRUE(support::Eventually([&] { return client->IsLoggedIn(); }, 10s));
    client.reset();

    for (const auto& [id, times] : handled.Counts())
        EXPECT_EQ(times, 1) << id;
    EXPECT_TRUE(Redelivered(jid).empty()) << "every one was acknowledged";
}

TEST_F(DeliveryTest, WhatAHandlerCouldNotHandleComesAgainAtTheNextLoginAndOnlyThat) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    client->EnableAutoReconnect(true);
    const auto jid = *client->DeviceJID();
    // Every third message fails the first time it comes, as a full disk would fail its storing.
    const auto all = repeatedIds("N", 30);
    std::set<std::string> refused;
    int n = 0;
    for (const auto& id : all) {
        if (n++ % 3 == 0)
            refused.insert(id);
    }
    Handled seen, handled;
    client->AddEventHandler([&](const wa::Event& e) {
        auto* m = std::get_if<Message>(&e);
        if (!m)
            return;
        seen.Add(m->Info.ID);
        if (refused.count(m->Info.ID) && seen.Counts()[m->Info.ID] == 1)
            throw wa::NotHandled("no room to store it");
        handled.Add(m->Info.ID);
    });
    SendMessages("N", 30);
    ASSERT_TRUE(support::Eventually([&] { return seen.Distinct() == 30; }, 10s));
    EXPECT_EQ(handled.Distinct(), 20u);
    // The others were acknowledged one by one: only the refused ones wait in the network.
    ASSERT_TRUE(support::Eventually([&] { return Pending(jid) == 10; }, 5s)) << Pending(jid);

    // The next login brings them again, and this time they are handled.
    ASSERT_EQ(Control("events", {{"device", jid.String()}, {"kind", "disconnect"}}).status, 200);
    ASSERT_TRUE(support::Eventually([&] { return handled.Distinct() == 30; }, 10s));
    for (const auto& [id, times] : seen.Counts())
        EXPECT_EQ(times, refused.count(id) ? 2 : 1) << id;
    ASSERT_TRUE(support::Eventually([&] { return Pending(jid) == 0; }, 5s)) << Pending(jid);
    client.reset();
    EXPECT_TRUE(Redelivered(jid).empty());
}

TEST_F(DeliveryTest, EventsThatWaitedWhileTheHandlersWereRemovedComeAgain) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const auto jid = *client->DeviceJID();
    Gate gate;
    Handled first;
    client->AddEventHandler([&](const wa::Event& e) {
        if (auto* m = std::get_if<Message>(&e)) {
            gate.Wait();
            first.Add(m->Info.ID);
        }
    });
    SendMessages("H", 20);
    ASSERT_TRUE(support::Eventually([&] { return gate.SomeoneWaits(); }, 10s));
    // The owner of the handler has gone: the 19 behind the waiting one reach nobody.
    client->RemoveEventHandlers();
    gate.Open();
    ASSERT_TRUE(support::Eventually([&] { return first.Distinct() == 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    client.reset();

    const auto again = Redelivered(jid);
    const auto handled = first.Counts();
    for (const auto& id : repeatedIds("H", 20)) {
        if (!handled.count(id)) {
            EXPECT_TRUE(again.count(id)) << id << " was lost";
        }
    }
}

TEST_F(DeliveryTest, AHandlerThatAsksTheNetworkGetsItsAnswerBehindABacklog) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    std::atomic<int> seen{0};
    std::optional<std::expected<std::vector<wa::IsOnWhatsAppResponse>, std::string>> answer;
    client->AddEventHandler([&](const wa::Event& e) {
        // The answer comes behind the other 499 messages, which wait for this handler.
        if (std::holds_alternative<Message>(e) && ++seen == 1)
            answer = client->IsOnWhatsApp({"+" + std::string(kContact)});
    });
    SendMessages("B", 500);
    ASSERT_TRUE(support::Eventually([&] { return seen.load() == 500; }, 20s));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer) << answer->error();
}

// The link and its event thread, wired as the client wires them, so that the test can look at
// the backlog.
struct Wiring {
    Wiring(std::shared_ptr<wa::Device> device, wa::ClientOptions opts)
        : log(wa::NoopLogger()),
          dispatch(log, {[this](uint64_t seq) { link->Acknowledge(seq); },
                         [this] { link->WakeReader(); },
                         [this](uint64_t seq) { link->LeaveUnacknowledged(seq); }}),
          link(std::make_unique<wa::internal::Link>(std::move(device), log, opts, dispatch,
                                                    requests)) {}
    ~Wiring() {
        link->Stop();
        dispatch.Close();
        link->Shutdown();
        dispatch.Join();
    }

    std::shared_ptr<wa::Logger> log;
    wa::internal::RequestTable requests;
    wa::internal::EventDispatch dispatch;
    std::unique_ptr<wa::internal::Link> link;
};

TEST_F(DeliveryTest, ASlowHandlerStopsTheReadingInsteadOfFillingMemory) {
    wa::JID jid;
    {
        Recorder rec;
        jid = *Pair(kPhone, rec)->DeviceJID();
    }
    Wiring w(*store_->GetDevice(jid), Options());
    Gate gate;
    std::atomic<int> handled{0};
    w.dispatch.AddHandler([&](const wa::Event& e) {
        if (std::holds_alternative<Message>(e)) {
            gate.Wait();
            ++handled;
        }
    });
    ASSERT_TRUE(w.link->Connect());
    ASSERT_TRUE(support::Eventually([&] { return w.link->LoggedIn(); }, 5s));
    SendMessages("P", 2000);
    ASSERT_TRUE(support::Eventually([&] { return gate.SomeoneWaits(); }, 10s));
    // Ample time for a reader that does not stop to take in all 2000.
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(w.dispatch.Queued().Entries, 70u);
    gate.Open();
    EXPECT_TRUE(support::Eventually([&] { return handled.load() == 2000; }, 20s))
        << "the reading goes on once there is room";
}

}  // namespace
}  // namespace watest
