// The live-session check against the sandbox's fake backend.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "iglobal/settings.h"
#include "isqlLite/storeFixture.h"
#include "scripted.h"
#include "support/sandboxProcess.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using corvanetest::ScriptedClient;
using corvanetest::Stream;
using json = nlohmann::json;

namespace {

// Drives corvane::CheckClientsOnce over sessions in the global client list while a sandbox process
// plays the backend, whose answers on the refresh path are scripted with rules. The fixture points
// the process-wide settings at that sandbox and later restores them, so these tests share global
// state and must not run at the same time in one process. A session whose refresh is refused must
// be logged out, unregistered and told why, even if its queue is full; a failed or allowing answer
// must leave the sessions alone.
const std::string kRefresh = "/whatsapp/whatsAppAccount/refresh";

class CheckTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto settings = saved_;
        settings.BackendUrl = backend_.BackendUrl();
        settings.CaFile = backend_.CaFile();
        iglobal::SetCurrentSettings(settings);
    }
    void TearDown() override {
        for (const auto& s : iglobal::AllClients.Snapshot())
            iglobal::AllClients.Remove(s.get());
        iglobal::SetCurrentSettings(saved_);
        StoreTest::TearDown();
    }

    // A registered, logged-in session of the device whose stream is being drained.
    std::shared_ptr<ScriptedClient> registerSession(Stream& st, const wa::JID& jid) {
        auto client = std::make_shared<ScriptedClient>();
        client->jid = jid;
        st.session->WaClient.Set(client);
        st.queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
        st.startKeepAlive();
        iglobal::AllClients.Add(st.session);
        return client;
    }

    // Copied when the fixture is constructed, before SetUp changes the settings, so TearDown can
    // put back what was there.
    iglobal::Settings saved_ = iglobal::CurrentSettings();
    support::SandboxProcess backend_{WA_SANDBOX_BIN};
};

TEST_F(CheckTest, RefusedSessionsEndEvenWhenAFrontEndStopsReading) {
    backend_.AddRule(
        json{{"path", kRefresh}, {"body", json{{"code", "001"}, {"data", false}}.dump()}}.dump());
    Stream stuck, reading;
    auto stuckClient = registerSession(stuck, deviceJid("8613800000001", 3));
    auto readingClient = registerSession(reading, deviceJid("8613800000002", 4));
    stuck.fill();  // its front end reads nothing more
    std::vector<itypes::SSEMessage> got;
    std::thread reader([&] {
        // Stops once the queue is both closed and empty, so events queued just before the close
        // are still collected. The 100ms timeout lets the loop look at the closed state again when
        // nothing arrives.
        while (!reading.queue->Closed() || reading.queue->Size() > 0) {
            if (auto m = reading.queue->PopFor(100ms); m && m->MessageType != "pong")
                got.push_back(*m);
        }
    });

    auto started = std::chrono::steady_clock::now();
    corvane::CheckClientsOnce();
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              corvane::kCheckSendWait + corvane::kExitSendWait + corvane::kCloseHandoffWait + 5s);
    // The reader fills got without a lock, so it has to end before got is read.
    reader.join();

    EXPECT_TRUE(iglobal::AllClients.Snapshot().empty());
    EXPECT_EQ(stuckClient->logouts, 1);
    EXPECT_EQ(readingClient->logouts, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].MessageType, "multiLogin");
    EXPECT_EQ(got[0].Data, "8613800000002:4@s.whatsapp.net");
    EXPECT_EQ(got[1].MessageType, "allUnReadCount");
    EXPECT_TRUE(stuck.queue->Closed());
}

TEST_F(CheckTest, ABackendThatFailsOrAllowsEndsNothing) {
    backend_.AddRule(json{{"path", kRefresh}, {"status", 500}, {"count", 1}}.dump());
    Stream a, b, unpaired;
    auto first = registerSession(a, deviceJid("8613800000001", 3));
    auto second = registerSession(b, deviceJid("8613800000002", 4));
    iglobal::AllClients.Add(unpaired.session);  // no client yet: counted, not asked
    corvane::CheckClientsOnce();
    EXPECT_EQ(iglobal::AllClients.Snapshot().size(), 3u);
    EXPECT_EQ(first->logouts + second->logouts, 0);
    // Three sessions but two requests: the one without a client is skipped, and the 500 is not
    // retried.
    EXPECT_EQ(json::parse(backend_.Requests(kRefresh)).size(), 2u);
    for (auto* st : {&a, &b})
        st->session->Exit(false);
}

}  // namespace
