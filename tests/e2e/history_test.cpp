// History sync end to end, for both builds: the network sends a new device's bootstrap as the
// phone would, held back until the test releases it, and the service builds its chat list, its
// messages and the contacts' push names from it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/json.h"

using namespace std::chrono_literals;
using e2e::EventStream;
using e2e::ExpectEvents;
using e2e::NextEvent;
using e2e::SandboxProcess;
using e2e::Service;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000021";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000022";
const std::string kBobJid = kBob + "@s.whatsapp.net";
const std::string kCarol = "8613900000023";
const std::string kCarolJid = kCarol + "@s.whatsapp.net";
const std::string kDave = "8613900000024";
const std::string kDaveJid = kDave + "@s.whatsapp.net";
// 2024-05-01 18:00:00 in Shanghai.
constexpr int64_t kAt = 1714557600;

class History : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        post("/sandbox/accounts", {{"phone", kPhone}, {"pushName", "Alice"}});
        svc_ = std::make_unique<Service>(Service::Options{
            .env = {"KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl()}, .program = GetParam()});
        st_ = std::make_unique<EventStream>(svc_->port());
    }

    bool current() const { return GetParam() == e2e::CurrentProgram(); }

    json post(const std::string& path, const json& body) {
        auto r = sandbox_.Request("POST", path, body.dump());
        EXPECT_EQ(r.Status, 200) << path << " " << r.Body;
        return support::ParseJson(r.Body);
    }
    std::string text(const std::string& from, const std::string& to, const std::string& words,
                     int64_t at) {
        return post("/sandbox/messages",
                    {{"from", from}, {"to", to}, {"text", words}, {"timestamp", at}})
            .value("id", "");
    }
    // Pairs with the bootstrap held back.
    void pairHeld() {
        device_ = e2e::PairDeviceHeld(sandbox_, *st_, kPhone, "Alice");
        ASSERT_FALSE(device_.empty());
    }
    // Releases the bootstrap; each batch ends with "allUnReadCount", whose numbers are returned.
    std::vector<std::string> release() {
        const int batches = e2e::ReleaseBootstrap(sandbox_, device_);
        std::vector<std::string> counts;
        for (int i = 0; i < batches; ++i) {
            auto ev = NextEvent(*st_);
            EXPECT_TRUE(ev && ev->name == "allUnReadCount") << st_->RawBody();
            counts.push_back(ev ? ev->data : "");
        }
        return counts;
    }
    // A history batch as given, to the device.
    void history(int type, const json& conversations, const json& pushnames = json::array()) {
        post("/sandbox/history", {{"device", device_},
                                  {"syncType", type},
                                  {"conversations", conversations},
                                  {"pushnames", pushnames}});
    }
    std::string sql(const std::string& command) {
        return e2e::SqliteShell(svc_->home() + "/brevant/whatsAppV4.db", command);
    }
    // The account's chats as "jid|is_del" lines, in JID order.
    std::string chats() {
        return sql("select chat_jid, is_del from whats_chat_list where my_jid='" + kCid +
                   "' order by chat_jid");
    }

    SandboxProcess sandbox_;
    std::unique_ptr<Service> svc_;
    std::unique_ptr<EventStream> st_;
    std::string device_;
};

INSTANTIATE_TEST_SUITE_P(Builds, History,
                         testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()),
                         [](const auto& info) { return info.index == 0 ? "Current" : "Legacy"; });

// The phone's chats: Bob's two unread messages (his name from the address book), a group the
// account is in with one unread message and one it left, and push names in their own batch.
TEST_P(History, TheBootstrapBuildsTheChatListAsThePhoneHasIt) {
    post("/sandbox/contacts",
         {{"account", kPhone}, {"jid", kBob}, {"fullName", "Bob Full"}, {"pushName", "Bobby"}});
    text(kBob, kPhone, "first", kAt - 60);
    const std::string latest = text(kBob, kPhone, "second", kAt);
    const std::string team =
        post("/sandbox/groups",
             {{"creator", kCarol}, {"subject", "Team"}, {"participants", {kPhone}}})
            .value("gid", "");
    post("/sandbox/messages", {{"from", kCarol},
                               {"to", kPhone},
                               {"group", team},
                               {"text", "to the team"},
                               {"timestamp", kAt - 100}});
    const std::string old =
        post("/sandbox/groups",
             {{"creator", kCarol}, {"subject", "Old"}, {"participants", {kPhone}}})
            .value("gid", "");
    post("/sandbox/messages", {{"from", kPhone},
                               {"to", kCarol},
                               {"group", old},
                               {"text", "the account's last word there"},
                               {"timestamp", kAt - 200}});
    post("/sandbox/groups/participants", {{"gid", old}, {"remove", {kPhone}}});

    pairHeld();
    EXPECT_EQ(release(), (std::vector<std::string>{"3", "3"})) << "history, then push names";

    auto chat = [&](const std::string& jid) {
        return sql(
            "select c.unread_count, c.last_send_time, c.is_group, c.is_leave, c.read_only, "
            "c.is_del, p.name, p.push_name from whats_chat_list c left join whats_profile p "
            "on p.jid=c.chat_jid and p.my_jid=c.my_jid where c.chat_jid='" +
            jid + "' and c.my_jid='" + kCid + "'");
    };
    EXPECT_EQ(chat(kBobJid), "2|2024-05-01 18:00:00+08:00|0|0|0|0|Bob Full|Bobby\n");
    EXPECT_EQ(chat(team), "1|2024-05-01 17:58:20+08:00|1|0|0|0|Team|\n");
    EXPECT_EQ(chat(old), "0|2024-05-01 17:56:40+08:00|1|1|1|0|Old|\n");
    // Only the current build analyses the bootstrap's messages.
    EXPECT_EQ(sql("select count(*) from whats_chat_message where msg_id='" + latest + "'"),
              current() ? "1\n" : "0\n");
}

// A message for a new chat between pairing and the first batch: the current build keeps its
// chat, the earlier one has no list of such chats and marks it deleted.
TEST_P(History, AChatThatArrivesBeforeTheFirstBatchSurvivesItInTheCurrentBuild) {
    text(kBob, kPhone, "in the history", kAt - 60);
    pairHeld();
    text(kDave, kPhone, "between", kAt);
    ExpectEvents(*st_, {"newChat", "allUnReadCount"});
    release();
    EXPECT_EQ(chats(), kBobJid + "|0\n" + kDaveJid + (current() ? "|0\n" : "|1\n"));
}

// The same with the bootstrap in one batch a chat: the chat of the wait is kept by every batch,
// not by the first alone.
TEST_P(History, AChatThatArrivesBeforeTheFirstBatchSurvivesEveryBatchInTheCurrentBuild) {
    post("/sandbox/bootstrap", {{"account", kPhone}, {"chatsPerBatch", 1}});
    text(kBob, kPhone, "in the history", kAt - 60);
    text(kCarol, kPhone, "in the history too", kAt - 30);
    pairHeld();
    text(kDave, kPhone, "between", kAt);
    ExpectEvents(*st_, {"newChat", "allUnReadCount"});
    EXPECT_EQ(release().size(), 2u) << "one chat a batch";
    EXPECT_EQ(chats(),
              kBobJid + "|0\n" + kCarolJid + "|0\n" + kDaveJid + (current() ? "|0\n" : "|1\n"));
}

// A group member's message is stored with the member as its sender, from the bootstrap (which only
// the current build analyses) and from a recent batch, where the phone names the member in the
// message's key; a message that came live and again in a recent batch is one record with one
// backend task.
TEST_P(History, AGroupMembersHistoryMessageIsStoredOnceWithItsSender) {
    const std::string team =
        post("/sandbox/groups",
             {{"creator", kCarol}, {"subject", "Team"}, {"participants", {kPhone, kDave}}})
            .value("gid", "");
    const std::string early = post("/sandbox/messages", {{"from", kDave},
                                                         {"to", team},
                                                         {"group", team},
                                                         {"text", "before the pairing"},
                                                         {"timestamp", kAt - 60}})
                                  .value("id", "");
    pairHeld();
    release();
    EXPECT_EQ(sql("select sender_jid from whats_chat_message where msg_id='" + early + "'"),
              current() ? kDaveJid + "\n" : "");

    const std::string live =
        post(
            "/sandbox/messages",
            {{"from", kCarol}, {"to", team}, {"group", team}, {"text", "live"}, {"timestamp", kAt}})
            .value("id", "");
    EXPECT_EQ(e2e::NextMessage(*st_).value("senderJid", ""), kCarolJid);
    // The phone's recent batch: the group's messages, the latest first.
    post("/sandbox/history", {{"device", device_}, {"syncType", 3}, {"known", true}});
    ExpectEvents(*st_, {"chatList", "allUnReadCount"});
    EXPECT_EQ(sql("select msg_id||'|'||sender_jid from whats_chat_message where chat_jid='" + team +
                  "' order by id"),
              (current() ? early + "|" + kDaveJid + "\n" + live + "|" + kCarolJid + "\n"
                         : live + "|" + kCarolJid + "\n" + early + "|" + kDaveJid + "\n"));
    EXPECT_EQ(sql("select json_extract(task_code,'$.msgId') from whats_task_quene where "
                  "task_type='newMessage' order by task_id"),
              current() ? early + "\n" + live + "\n" : live + "\n" + early + "\n")
        << "one backend task a message";
}

// A bootstrap in several batches marks nothing of an earlier batch deleted; an empty bootstrap
// later marks what no bootstrap named.
TEST_P(History, SeveralBootstrapBatchesKeepEachOthersChats) {
    post("/sandbox/bootstrap", {{"account", kPhone}, {"chatsPerBatch", 1}});
    text(kBob, kPhone, "b", kAt - 2);
    text(kCarol, kPhone, "c", kAt - 1);
    text(kDave, kPhone, "d", kAt);
    pairHeld();
    EXPECT_EQ(release().size(), 3u);
    EXPECT_EQ(chats(), kBobJid + "|0\n" + kCarolJid + "|0\n" + kDaveJid + "|0\n");

    // A chat no bootstrap named goes with the next one.
    const std::string stranger = "8613900000029";
    text(stranger, kPhone, "s", kAt + 1);
    ExpectEvents(*st_, {"newChat", "allUnReadCount"});
    history(0, json::array());
    ExpectEvents(*st_, {"allUnReadCount"});
    EXPECT_EQ(
        sql("select is_del from whats_chat_list where chat_jid='" + stranger + "@s.whatsapp.net'"),
        "1\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_list where is_del=0"), "3\n");
}

// A conversation whose ID the client cannot read still names its chat, for its own batch and the
// later ones.
TEST_P(History, AChatWhoseIdDoesNotParseIsKeptByEveryLaterBatch) {
    pairHeld();
    release();
    const std::string odd = "a.b.c@s.whatsapp.net";
    sql("insert into whats_chat_list(chat_jid,my_jid,is_del,unread_count,is_group) values('" + odd +
        "','" + kCid + "',0,0,0)");
    history(0, json::array({{{"id", odd}}}));
    ExpectEvents(*st_, {"allUnReadCount"});
    history(0, json::array());
    ExpectEvents(*st_, {"allUnReadCount"});
    EXPECT_EQ(chats(), odd + "|0\n");
}

// Recent messages are stored, the chat list is sent again; a failing message ends its
// conversation but keeps what came before it; the account's own notices go, another's stay.
TEST_P(History, ARecentBatchStoresMessagesUpToAFailingOne) {
    pairHeld();
    release();
    sql("insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg_type,status) values"
        "('N1','g@g.us','" +
        kCid + "','" + kCid +
        "','custom',3),"
        "('N2','g@g.us','x','8613800000099@s.whatsapp.net','custom',3)");
    json messages = json::array();
    for (int i = 1; i <= 5; ++i) {
        json info = {
            {"key", {{"remoteJid", kBobJid}, {"fromMe", false}, {"id", "H" + std::to_string(i)}}},
            {"message", {{"conversation", "m" + std::to_string(i)}}}};
        if (i != 3)
            info["messageTimestamp"] = kAt - 10 * i;
        messages.push_back({{"message", info}});
    }
    history(3, json::array({{{"id", kBobJid}, {"messages", messages}}}));
    ExpectEvents(*st_, {"chatList", "allUnReadCount"});
    EXPECT_EQ(sql("select msg_id from whats_chat_message order by id"), "N2\nH1\nH2\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_list where chat_jid='" + kBobJid + "'"), "0\n")
        << "recent messages make no chat";
}

// A bootstrap conversation whose third message cannot be read: the chat and the two messages
// before it are stored (the earlier build stores the chats only), the rest of that conversation
// is not analysed, and the conversations after it are stored whole; the batch ends as usual.
TEST_P(History, ABootstrapConversationKeepsWhatCameBeforeAFailingMessage) {
    pairHeld();
    release();
    const auto conversation = [](const std::string& jid, const std::string& prefix, int failing) {
        json messages = json::array();
        for (int i = 1; i <= 5; ++i) {
            json info = {
                {"key",
                 {{"remoteJid", jid}, {"fromMe", false}, {"id", prefix + std::to_string(i)}}},
                {"message", {{"conversation", "m" + std::to_string(i)}}}};
            if (i != failing)
                info["messageTimestamp"] = kAt - 10 * i;
            messages.push_back({{"message", info}});
        }
        return json{{"id", jid}, {"conversationTimestamp", kAt}, {"messages", messages}};
    };
    history(0, json::array({conversation(kBobJid, "B", 3), conversation(kCarolJid, "C", 0)}));
    auto ev = NextEvent(*st_);
    ASSERT_TRUE(ev && ev->name == "allUnReadCount") << st_->RawBody();
    EXPECT_EQ(chats(), kBobJid + "|0\n" + kCarolJid + "|0\n");
    EXPECT_EQ(sql("select msg_id from whats_chat_message order by msg_id"),
              current() ? "B1\nB2\nC1\nC2\nC3\nC4\nC5\n" : "");
    // What is stored is on its way to the backend.
    EXPECT_EQ(sql("select count(*) from whats_task_quene where task_type='newMessage'"),
              current() ? "7\n" : "0\n");
}

// A push name batch: entries without a push name are passed over.
TEST_P(History, PushNamesWithoutANameArePassedOver) {
    pairHeld();
    release();
    history(4, json::array(),
            json::array({{{"id", kBobJid}, {"pushname", "Bobby"}}, {{"id", kCarolJid}}}));
    ExpectEvents(*st_, {"allUnReadCount"});
    EXPECT_EQ(sql("select jid, push_name from whats_profile order by jid"), kBobJid + "|Bobby\n");
}

// A history batch whose messages share one second: the front end pages through them in pages of
// exactly Num by naming the last message it holds.
TEST_P(History, PagesThroughOneSecondAreExact) {
    pairHeld();
    release();
    // 120 messages in second kAt and one in the next.
    constexpr int kCrowd = 120;
    json messages = json::array();
    for (int i = 0; i <= kCrowd; ++i) {
        messages.push_back(
            {{"message",
              {{"key",
                {{"remoteJid", kBobJid}, {"fromMe", false}, {"id", "C" + std::to_string(i)}}},
               {"message", {{"conversation", "crowd " + std::to_string(i)}}},
               {"messageTimestamp", i == kCrowd ? kAt + 1 : kAt}}}});
    }
    history(3, json::array({{{"id", kBobJid}, {"messages", messages}}}));
    ExpectEvents(*st_, {"chatList", "allUnReadCount"});
    EXPECT_EQ(sql("select count(*) from whats_chat_message where chat_jid='" + kBobJid + "'"),
              std::to_string(kCrowd + 1) + "\n");

    // The newest message alone is the first page; the crowded second follows in pages of 50.
    const json query = {{"Jid", kCid}, {"ChatJid", kBobJid}, {"Num", 1}};
    const auto pageOf = [&](json body) {
        auto r = support::Post(svc_->port(), "/api/chatMessages", body.dump());
        EXPECT_EQ(r.Status, 200) << r.Body;
        return support::ParseJson(r.Body)["data"];
    };
    json page = pageOf(query);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["msgId"], "C" + std::to_string(kCrowd));
    std::vector<std::string> seen;
    std::vector<std::size_t> sizes;
    while (!page.empty() && sizes.size() < 10) {
        json after = query;
        after["Num"] = 50;
        after["LastTime"] = page.back()["sendTime"];
        after["LastId"] = page.back()["id"];
        page = pageOf(after);
        sizes.push_back(page.size());
        for (const auto& m : page)
            seen.push_back(m["msgId"]);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t{kCrowd});
    // Without LastId the page takes its whole last second, as it always did.
    EXPECT_EQ(pageOf({{"Jid", kCid}, {"ChatJid", kBobJid}, {"Num", 2}}).size(),
              std::size_t{kCrowd + 1});
}

}  // namespace
