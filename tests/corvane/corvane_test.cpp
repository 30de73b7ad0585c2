#include "corvane/corvane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "iglobal/allClients.h"
#include "scripted.h"

using namespace std::chrono_literals;
using corvane::Corvane;
using corvanetest::deviceJid;
using corvanetest::ScriptedClient;
using corvanetest::Stream;

namespace {

class CorvaneTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& s : iglobal::AllClients.Snapshot())
            iglobal::AllClients.Remove(s.get());
    }
};

}  // namespace

TEST_F(CorvaneTest, CreatesWithInitialValues) {
    Stream st;
    auto& s = *st.session;
    EXPECT_EQ(s.Proxy, "");
    EXPECT_EQ(s.WaClient.Get(), nullptr);
    EXPECT_NE(s.CloseChannel.Get(), nullptr);
    EXPECT_TRUE(s.ShouldSyncServer);
    EXPECT_TRUE(s.ShouldSyncNoTime);
    EXPECT_FALSE(s.IsMultiLogin);
    EXPECT_FALSE(s.IsSyncHistory);
    EXPECT_TRUE(s.NewChatJids.Get().empty());
    EXPECT_EQ(s.GetJidStr(), "");
}

TEST_F(CorvaneTest, KeepAliveSendsPongsUntilExitThenClosesTheStream) {
    Stream st;
    st.queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
    st.startKeepAlive();
    auto first = st.queue->PopFor(3s);
    auto second = st.queue->PopFor(3s);
    ASSERT_TRUE(first && second);
    const std::regex pong(R"(The Current Time Is \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const auto& m : {*first, *second}) {
        EXPECT_EQ(m.MessageType, "pong");
        EXPECT_TRUE(std::regex_match(m.Data, pong)) << m.Data;
    }
    EXPECT_NE(first->Data, second->Data) << "one pong about every second";

    auto started = std::chrono::steady_clock::now();
    st.session->Exit(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    auto rest = st.drain();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().MessageType, "allUnReadCount");
    EXPECT_EQ(rest.back().Data, "0");
    EXPECT_TRUE(st.queue->Closed());
    st.keepAlive.join();
    EXPECT_EQ(st.session->CloseChannel.Get(), nullptr);
}

TEST_F(CorvaneTest, ExitEndsWhenNobodyDrainsAFullQueue) {
    // The stream handler is still starting the session, the queue is full and the keep-alive is
    // waiting for room: an exit from another task must still end, and close the stream.
    Stream st;
    st.fill();
    st.startKeepAlive();
    std::this_thread::sleep_for(1200ms);  // the keep-alive is now waiting with its pong
    auto exit = std::async(std::launch::async, [&] { st.session->Exit(true); });
    EXPECT_EQ(exit.wait_for(corvane::kExitSendWait + corvane::kCloseHandoffWait + 2s),
              std::future_status::ready);
    // The keep-alive closes the stream right after it took "close", which is when the exit
    // goes on: the stream is closed once the keep-alive has ended.
    st.keepAlive.join();
    EXPECT_TRUE(st.queue->Closed());
}

TEST_F(CorvaneTest, ExitOnTheStreamsOwnThreadBeforeStreamingLosesNothing) {
    // A failed client start exits on the stream handler's thread: the last count must be queued
    // (the handler will still write it) without waiting for room the handler would have to make.
    Stream st;
    st.fill();
    st.startKeepAlive();
    auto started = std::chrono::steady_clock::now();
    st.session->Exit(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, corvane::kExitSendWait);
    st.queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
    auto events = st.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().MessageType, "allUnReadCount");
    EXPECT_TRUE(st.queue->Closed());
}

TEST_F(CorvaneTest, ExitAfterTheStreamEndedDoesNotWait) {
    Stream st;
    st.fill();
    st.queue->SetConsumer(imessage::EventQueue::Consumer::Finished);
    st.startKeepAlive();
    auto started = std::chrono::steady_clock::now();
    st.session->Exit(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    st.keepAlive.join();
}

TEST_F(CorvaneTest, ExitTakesEffectOnceAndUnregisters) {
    Stream st;
    st.queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
    st.startKeepAlive();
    iglobal::AllClients.Add(st.session);
    st.session->Exit(false);
    EXPECT_FALSE(iglobal::AllClients.Contains(st.session.get()));
    EXPECT_TRUE(st.session->Exited());
    auto started = std::chrono::steady_clock::now();
    st.session->Exit(true);  // the stream handler's closing exit after a logout
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    auto events = st.drain();
    int counts = 0;
    for (const auto& e : events)
        counts += e.MessageType == "allUnReadCount";
    EXPECT_EQ(counts, 1);
}

TEST_F(CorvaneTest, ExitLogsOutWhenAskedAndAlwaysStopsTheClient) {
    struct Case {
        bool connected;
        bool isLoginOut;
        int logouts;
    };
    // A client that is not connected may be waiting to reconnect: it is stopped all the same.
    for (const Case c :
         {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}, Case{false, false, 0}}) {
        Stream st;
        st.queue->SetConsumer(imessage::EventQueue::Consumer::Finished);
        auto client = std::make_shared<ScriptedClient>();
        client->jid = deviceJid("8613800000000", 3);
        client->connected = c.connected;
        st.session->WaClient.Set(client);
        st.startKeepAlive();
        st.session->Exit(c.isLoginOut);
        EXPECT_EQ(client->logouts, c.logouts) << c.connected << c.isLoginOut;
        EXPECT_EQ(client->disconnects, 1) << c.connected << c.isLoginOut;
        EXPECT_EQ(client->handlerRemovals, 1) << c.connected << c.isLoginOut;
    }
}

TEST_F(CorvaneTest, QueryByJidMatchesTheFullDeviceJidExactly) {
    Stream paired, unpaired;
    auto client = std::make_shared<ScriptedClient>();
    client->jid = deviceJid("8613800000000", 3);
    paired.session->WaClient.Set(client);
    unpaired.session->WaClient.Set(std::make_shared<ScriptedClient>());
    iglobal::AllClients.Add(paired.session);
    iglobal::AllClients.Add(unpaired.session);

    EXPECT_EQ(corvane::QueryByJid("8613800000000:3@s.whatsapp.net"), paired.session);
    EXPECT_EQ(corvane::QueryByJid("8613800000000@s.whatsapp.net"), nullptr);
    EXPECT_EQ(corvane::QueryByJid(""), unpaired.session) << "an unpaired device has an empty JID";
    EXPECT_EQ(corvane::AllLoginInIds(), std::vector<std::string>{"8613800000000@s.whatsapp.net"});

    iglobal::AllClients.Remove(paired.session.get());
    EXPECT_EQ(corvane::QueryByJid("8613800000000:3@s.whatsapp.net"), nullptr);
    EXPECT_TRUE(corvane::AllLoginInIds().empty());
}

TEST_F(CorvaneTest, OnlyALiveSessionCountsAndIsFound) {
    // Two sessions of the same device: the older one lost its connection to the newer.
    Stream older, newer;
    auto oldClient = std::make_shared<ScriptedClient>();
    oldClient->jid = deviceJid("8613800000000", 3);
    oldClient->connected = false;
    auto newClient = std::make_shared<ScriptedClient>();
    newClient->jid = deviceJid("8613800000000", 3);
    older.session->WaClient.Set(oldClient);
    newer.session->WaClient.Set(newClient);
    iglobal::AllClients.Add(older.session);
    iglobal::AllClients.Add(newer.session);
    EXPECT_EQ(corvane::QueryByJid("8613800000000:3@s.whatsapp.net"), newer.session);
    iglobal::AllClients.Remove(newer.session.get());
    EXPECT_EQ(corvane::QueryByJid("8613800000000:3@s.whatsapp.net"), older.session)
        << "a session without a connection is still found when it is the only one";
    iglobal::AllClients.Remove(older.session.get());

    // Whether another session of the account blocks a new device of it.
    struct Case {
        const char* name;
        bool connected;
        bool loggedIn;
        bool duplicate;
    };
    const Case cases[] = {
        {"logged in", true, true, true},
        {"unlinked by the phone, stream still open", false, false, false},
        {"resume refused", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream other;
        auto client = std::make_shared<ScriptedClient>();
        client->jid = deviceJid("8613800000000", 3);
        client->connected = c.connected;
        client->loggedIn = c.loggedIn;
        other.session->WaClient.Set(client);
        iglobal::AllClients.Add(other.session);
        EXPECT_EQ(corvane::HasLogin(deviceJid("8613800000000", 9)), c.duplicate);
        iglobal::AllClients.Remove(other.session.get());
    }
}
