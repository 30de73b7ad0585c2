// The session's event handler against a scripted client and a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "isqlLite/storeFixture.h"
#include "iutils/metrics.h"
#include "scripted.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using corvanetest::ScriptedClient;
using corvanetest::Stream;

namespace {

namespace ev = wa::events;

// Passes single WhatsApp events to the handler a session creates for its client, then checks what
// came of them: messages in the stream's queue, log lines and rows in a real store. The fixture
// gives the session a scripted client with device 3 and calls the handler on the test's own
// thread, with no keep-alive running. It does not register the session, so tests about duplicate
// logins add sessions to the global list themselves and TearDown empties it.
const std::string kCid = "8613800000000@s.whatsapp.net";
// The same account with its device number. Which form is used depends on the event: disConnect and
// loginOut carry kCid, while pairSuccess and multiLogin carry this one.
const std::string kFull = "8613800000000:3@s.whatsapp.net";

class EventHandlerTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        client->jid = deviceJid("8613800000000", 3);
        st.session->WaClient.Set(client);
        handler = st.session->createEventHandler(client);
    }
    void TearDown() override {
        for (const auto& s : iglobal::AllClients.Snapshot())
            iglobal::AllClients.Remove(s.get());
        StoreTest::TearDown();
    }

    // The events the handler has sent so far, without pongs.
    std::vector<itypes::SSEMessage> sent() {
        // Draining consumes the queue, so a second call returns just what was sent since the
        // first. That lets a test check one event after another on the same stream.
        std::vector<itypes::SSEMessage> out;
        for (auto& m : st.drain(50ms)) {
            if (m.MessageType != "pong")
                out.push_back(m);
        }
        return out;
    }
    bool logged(const std::string& message) {
        // Compares whole lines, so an expected text must match the logged message from start to
        // end.
        auto all = logs();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    Stream st;
    // Declared after st, so it is destroyed before the session that created it.
    wa::EventHandler handler;
};

TEST_F(EventHandlerTest, EveryEventIsLoggedAndJournalledThenDispatched) {
    ev::TemporaryBan ban{101, 3600};
    struct Case {
        wa::Event event;
        std::vector<std::pair<std::string, std::string>> sent;
        std::string log;  // a line the handling writes, besides the type line
    };
    const std::vector<Case> cases = {
        {ev::Disconnected{}, {{"disConnect", kCid}}, "监听到Disconnect事件"},
        {ev::LoggedOut{}, {{"loginOut", kCid}}, "监听到loginout事件"},
        {ban, {{"tempBan", ban.String()}}, "账号临时被禁用了" + ban.String()},
        {ev::StreamError{"503"}, {}, "接收到whatsapp发来得StreamError事件,503"},
        {ev::PairSuccess{deviceJid("8613800000000", 3), "", ""}, {{"pairSuccess", kFull}}, ""},
        {ev::PairError{"bad"}, {{"pairSuccess", ""}}, ""},
        {ev::AppStateSyncComplete{}, {}, "接收到了AppStateSyncComplete事件"},
        {ev::AppState{}, {}, "接收到了AppState事件"},
        {ev::Contact{}, {}, "接收到了联系人列表事件"},
        {ev::Mute{}, {}, "接收到了Mute事件"},
        {ev::PushNameSetting{}, {}, "接收到PushName事件"},
        {ev::ClientOutdated{}, {}, "监听到clientOutDate事件"},
        {ev::OfflineSyncCompleted{}, {}, ""},
        {ev::Receipt{}, {}, ""},
    };
    auto& metrics = iutils::ServiceMetrics();
    for (const auto& c : cases) {
        const std::string name = wa::TypeName(c.event);
        const uint64_t handledBefore = metrics.EventsHandled(c.event.index());
        handler(c.event);
        EXPECT_EQ(metrics.EventsHandled(c.event.index()), handledBefore + 1) << name;
        auto out = sent();
        ASSERT_EQ(out.size(), c.sent.size()) << name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].MessageType, c.sent[i].first) << name;
            EXPECT_EQ(out[i].Data, c.sent[i].second) << name;
        }
        EXPECT_TRUE(logged("监听到的事件类型为:" + name)) << name;
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << name << ": " << c.log;
        }
        EXPECT_EQ(
            one("select count(*) from whats_receive_event where name=? and my_jid=?", {name, kCid}),
            "1")
            << name;
    }
}

// The counters of handled events are a table by the alternative's index: its names must be the
// kinds' own.
template <std::size_t... I>
std::vector<std::string> kindNames(std::index_sequence<I...>) {
    return {wa::TypeName(wa::Event(std::in_place_index<I>))...};
}

TEST(EventKinds, TheCountersTableNamesEveryKindInItsPlace) {
    const auto names = kindNames(std::make_index_sequence<std::variant_size_v<wa::Event>>());
    ASSERT_EQ(names.size(), iutils::kEventKinds.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(iutils::kEventKinds[i], names[i]) << i;
}

TEST_F(EventHandlerTest, DeletedChatIsMarkedAndReported) {
    const std::string chat = "8613900000001@s.whatsapp.net";
    exec("insert into whats_chat_list(chat_jid,my_jid,is_del,unread_count) values(?,?,0,0)",
         {chat, kCid});
    // The JID has a non-zero number among its fields, yet the row is found and the event is
    // written with the plain user@server text. The row is keyed by the account without device,
    // while the event's myJid includes the device.
    handler(ev::DeleteChat{wa::JID{"8613900000001", 0, 2, 0, "s.whatsapp.net"}, 0});
    EXPECT_EQ(one("select is_del from whats_chat_list where chat_jid=?", {chat}), "1");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].MessageType, "deleteChat");
    EXPECT_EQ(out[0].Data, R"({"chatJid":")" + chat + R"(","myJid":")" + kFull + R"("})");
}

TEST_F(EventHandlerTest, GroupLeaveOnlyCountsWhenTheAccountLeft) {
    const std::string group = "120363000000000001@g.us";
    const wa::JID groupJid{"120363000000000001", 0, 0, 0, "g.us"};
    exec("insert into whats_chat_list(chat_jid,my_jid,is_leave,is_del) values(?,?,0,0)",
         {group, kCid});

    // A group change without a Leave list, here a new name, must neither send an event nor touch
    // the chat.
    ev::GroupInfo renamed;
    renamed.Jid = groupJid;
    renamed.Name = "new name";
    handler(renamed);
    ev::GroupInfo othersLeft;
    othersLeft.Jid = groupJid;
    othersLeft.Leave = {deviceJid("8613900000001", 0)};
    handler(othersLeft);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(one("select is_leave from whats_chat_list where chat_jid=?", {group}), "0");

    ev::GroupInfo weLeft;
    weLeft.Jid = groupJid;
    // The account comes last and without a device number, while the session's own JID has device
    // 3. The handler must therefore look through the whole list and compare the account, not the
    // full device JID.
    weLeft.Leave = {deviceJid("8613900000001", 0), deviceJid("8613900000002", 0),
                    deviceJid("8613800000000", 0)};
    handler(weLeft);
    EXPECT_EQ(one("select is_leave from whats_chat_list where chat_jid=?", {group}), "1");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].MessageType, "leaveGroup");
    EXPECT_EQ(out[0].Data, R"({"chatJid":")" + group + R"("})");
}

TEST_F(EventHandlerTest, PushNameUpdatesTheProfile) {
    const std::string contact = "8613900000001@s.whatsapp.net";
    exec("insert into whats_profile(jid,my_jid,push_name) values(?,?,'old')", {contact, kCid});
    // The name comes from device 4 of the contact, but the profile is stored under the JID without
    // a device, so the device has to be dropped before the update.
    handler(ev::PushName{deviceJid("8613900000001", 4), "old", "new"});
    EXPECT_EQ(one("select push_name from whats_profile where jid=?", {contact}), "new");
    EXPECT_TRUE(sent().empty());
}

TEST_F(EventHandlerTest, FirstLoginSendsTheLoginEventsAndRecordsTheLogin) {
    // The login log is empty at this point, which is what makes isFirstLogin "1"; the flag is sent
    // as text, not as a boolean.
    handler(ev::Connected{});
    EXPECT_EQ(client->presences, 1);
    auto out = sent();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].MessageType, "loginSuccess");
    EXPECT_EQ(out[0].Data, R"({"businessName":"","cid":")" + kCid +
                               R"(","isFirstLogin":"1","jid":")" + kFull + R"(","pushName":""})");
    EXPECT_EQ(out[1].MessageType, "chatList");
    EXPECT_EQ(out[1].Data, R"({"noReplayList":[],"replayList":[]})");
    EXPECT_EQ(out[2].MessageType, "allUnReadCount");
    EXPECT_EQ(one("select count(*) from whats_login_log where my_jid=?", {kCid}), "1");
    // No backend is configured: the login goes on, both flags as they were.
    EXPECT_TRUE(st.session->ShouldSyncServer);
    EXPECT_TRUE(st.session->ShouldSyncNoTime);
    EXPECT_FALSE(st.session->IsMultiLogin);
    EXPECT_TRUE(logged("服务器端返回的是否同步消息为<nil>"));
}

TEST_F(EventHandlerTest, ALoginWithinFifteenDaysOfThePreviousTurnsTheHistoryCheckOff) {
    struct Case {
        int64_t secondsAgo;
        bool shouldSyncServer;
    };
    // Fifteen days are 15 * 86400 = 1296000 seconds. 1295990 stays ten seconds below the limit, so
    // a slow run does not push it over; at 1296000 the limit is already reached and the check
    // stays on.
    for (const Case c : {Case{14 * 86400, false}, Case{1295990, false}, Case{1296000, true},
                         Case{20 * 86400, true}}) {
        // A connection records a login of its own, which would otherwise count as the previous
        // login in the next round.
        exec("delete from whats_login_log");
        // The log keeps the local wall-clock time, as the store writes it.
        exec(
            "insert into whats_login_log(my_jid,last_login_time) values(?,datetime('now',"
            "'localtime',?))",
            {kCid, "-" + std::to_string(c.secondsAgo) + " seconds"});
        // Set again for each round, since a recent login switches it off and nothing here shows a
        // later one switching it back on.
        st.session->ShouldSyncServer = true;
        handler(ev::Connected{});
        auto out = sent();
        ASSERT_FALSE(out.empty());
        EXPECT_NE(out[0].Data.find(R"("isFirstLogin":"0")"), std::string::npos) << out[0].Data;
        EXPECT_EQ(st.session->ShouldSyncServer, c.shouldSyncServer) << c.secondsAgo;
    }
}

TEST_F(EventHandlerTest, ASecondDeviceOfALoggedInAccountLogsOutInstead) {
    Stream other;
    auto first = std::make_shared<ScriptedClient>();
    // Same number as the fixture's client but device 2 instead of 3: the same account on another
    // device, which is what counts as a duplicate.
    first->jid = deviceJid("8613800000000", 2);
    other.session->WaClient.Set(first);
    iglobal::AllClients.Add(other.session);
    iglobal::AllClients.Add(st.session);
    EXPECT_TRUE(corvane::HasLogin(*client->jid));
    EXPECT_FALSE(corvane::HasLogin(deviceJid("8613800000009", 3)));

    st.session->CloseChannel.Set(nullptr);  // no keep-alive runs in this test
    handler(ev::Connected{});
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].MessageType, "multiLogin");
    EXPECT_EQ(out[0].Data, kFull);
    EXPECT_EQ(out[1].MessageType, "allUnReadCount");
    EXPECT_TRUE(st.session->IsMultiLogin);
    EXPECT_EQ(client->logouts, 1);
    EXPECT_FALSE(iglobal::AllClients.Contains(st.session.get()));
    EXPECT_TRUE(iglobal::AllClients.Contains(other.session.get())) << "the first is untouched";
    EXPECT_EQ(first->logouts + first->disconnects, 0);
    EXPECT_EQ(one("select count(*) from whats_login_log"), "0") << "no login was recorded";
}

TEST_F(EventHandlerTest, TheSameDeviceIsNotItsOwnDuplicate) {
    // The list now holds device 3 of the account and the question is about device 3 as well.
    // Without leaving out the device itself, a registered session would log itself out on
    // connecting.
    iglobal::AllClients.Add(st.session);
    EXPECT_FALSE(corvane::HasLogin(*client->jid));
}

}  // namespace
