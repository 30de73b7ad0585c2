// Read marking against a scripted client and a real store: which read receipts go out, what the
// store marks when a sender fails, and when the chat's unread count is reset.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "isqlLite/storeFixture.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "iutils/raise.h"
#include "scripted.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using corvanetest::ScriptedClient;
using corvanetest::Stream;

namespace {

const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kFull = "8613800000000:3@s.whatsapp.net";
const std::string kOther = "8613800000099@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";
const std::string kElsewhere = "8613900000009@s.whatsapp.net";
const std::string kAnn = "8613900000001@s.whatsapp.net";
const std::string kBen = "8613900000002@s.whatsapp.net";
const std::string kCat = "8613900000003@s.whatsapp.net";

class MarkRead : public corvanetest::SessionTest<> {
  protected:
    void SetUp() override {
        SessionTest::SetUp();

        // The group: three senders' unread messages, one of them read already, the account's
        // own message and a notice of the store; the same IDs in another account's copy of the
        // group. Another chat keeps two unread messages, which the account's total still counts.
        chat(kGroup, kMe, 4);
        store({{"A0", kAnn, 4}, {"A1", kAnn, 3}, {"B1", kBen, 3}, {"A2", kAnn, 3}, {"C1", kCat, 3}},
              kGroup, kMe);
        store({{"O1", kMe, 3}}, kGroup, kMe, "Conversation", true);
        store({{"X1", kMe, 3}}, kGroup, kMe, "custom", true);
        chat(kGroup, kOther, 1);
        store({{"A1", kAnn, 3}}, kGroup, kOther);
        chat(kElsewhere, kMe, 2);
        store({{"E1", kElsewhere, 3}, {"E2", kElsewhere, 3}}, kElsewhere, kMe);
    }

    struct Line {
        std::string id, sender;
        int64_t status;
    };
    void chat(const std::string& chatJid, const std::string& myJid, uint32_t unread) {
        itypes::WhatsChat c;
        c.ChatJid = chatJid;
        c.MyJid = myJid;
        c.IsGroup = chatJid.ends_with("@g.us");
        c.UnreadCount = unread;
        isqlLite::SaveOrUpdateChat(c, false);
    }
    void store(const std::vector<Line>& lines, const std::string& chatJid, const std::string& myJid,
               const std::string& type = "Conversation", bool fromMe = false) {
        std::vector<itypes::WhatsMessage> records;
        for (const auto& l : lines) {
            itypes::WhatsMessage m;
            m.MsgId = l.id;
            m.ChatJid = chatJid;
            m.SenderJid = l.sender;
            m.MyJid = myJid;
            m.Msg = R"({"conversation":"hi"})";
            m.FromMe = fromMe;
            m.SendTime = itypes::DateTime::FromLocal(std::chrono::system_clock::from_time_t(
                1714557600 + static_cast<std::time_t>(++sent_)));
            m.MsgType = type;
            m.Status = l.status;
            records.push_back(m);
        }
        (void)isqlLite::SaveOrUpdateMessage(records);
    }

    // The statuses of the given messages of the account's group, in the given order, as "id=n".
    std::string statuses(const std::vector<std::string>& ids, const std::string& myJid = kMe) {
        std::string out;
        for (const auto& id : ids) {
            out += (out.empty() ? "" : " ") + id + "=" +
                   one("select status from whats_chat_message where msg_id=? and my_jid=?",
                       {id, myJid});
        }
        return out;
    }
    std::string unread(const std::string& chatJid = kGroup) {
        return one("select unread_count from whats_chat_list where chat_jid=? and my_jid=?",
                   {chatJid, kMe});
    }
    // (sender user, ids) of every read mark made, in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> marks() {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& call : client->markReads) {
            EXPECT_EQ(call.chat.String(), kGroup);
            out.emplace_back(call.sender.User, call.ids);
        }
        return out;
    }
    std::expected<void, std::string> markGroupRead() {
        return st.session->MarkAsRead({kFull, kGroup});
    }

    int sent_ = 0;
};

using Marks = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST_F(MarkRead, EachSenderGetsItsReceiptsThenTheChatIsRead) {
    const wa::UnixTime before = std::time(nullptr);
    ASSERT_TRUE(markGroupRead());

    // One mark per sender with that sender's unread IDs; the account's own message, the notice
    // and the message read before are none of them.
    EXPECT_EQ(marks(), (Marks{{"8613900000001", {"A1", "A2"}},
                              {"8613900000002", {"B1"}},
                              {"8613900000003", {"C1"}}}));
    for (const auto& call : client->markReads)
        EXPECT_GE(call.timestamp, before) << "read now";
    EXPECT_EQ(statuses({"A0", "A1", "A2", "B1", "C1", "O1", "X1"}),
              "A0=4 A1=4 A2=4 B1=4 C1=4 O1=3 X1=3");
    EXPECT_EQ(statuses({"A1"}, kOther), "A1=3") << "another account's copy stays unread";
    EXPECT_EQ(unread(), "0");
    EXPECT_EQ(unread(kElsewhere), "2");
    EXPECT_EQ(events(), (std::vector<std::string>{"allUnReadCount 2"}));

    // Nothing unread any more: no receipt, the count is set again and announced.
    client->markReads.clear();
    exec("update whats_chat_list set unread_count=5 where chat_jid=? and my_jid=?", {kGroup, kMe});
    ASSERT_TRUE(markGroupRead());
    EXPECT_TRUE(client->markReads.empty());
    EXPECT_EQ(unread(), "0");
    EXPECT_EQ(events(), (std::vector<std::string>{"allUnReadCount 2"}));
}

struct FailureCase {
    const char* what;
    int failures;  // of the second sender, before it would succeed
    bool succeeds;
    std::string statuses, unread;
    std::vector<std::string> events;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

class MarkReadFailure : public MarkRead, public testing::WithParamInterface<FailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    SecondSender, MarkReadFailure,
    testing::Values(
        // The first sender stays marked; the chat keeps its count and nothing is announced.
        FailureCase{"Fails", 10, false, "A1=4 A2=4 B1=3 C1=3", "4", {}},
        FailureCase{"SucceedsAtTheTenthAttempt",
                    9,
                    true,
                    "A1=4 A2=4 B1=4 C1=4",
                    "0",
                    {"allUnReadCount 2"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_P(MarkReadFailure, ASenderIsTriedTenTimesAndItsFailureEndsTheMarking) {
    const FailureCase& c = GetParam();
    auto& ben = client->markRead["8613900000002"];
    ben.answers.assign(c.failures, std::unexpected(std::string("boom")));
    if (c.succeeds)
        ben.answers.push_back({});

    auto done = markGroupRead();
    EXPECT_EQ(done.has_value(), c.succeeds);
    if (!done) {
        EXPECT_EQ(done.error(), "boom");
    }
    EXPECT_EQ(client->markRead["8613900000001"].asked.size(), 1u);
    EXPECT_EQ(ben.asked.size(), 10u);
    EXPECT_EQ(client->markRead["8613900000003"].asked.size(), c.succeeds ? 1u : 0u);
    EXPECT_EQ(statuses({"A1", "A2", "B1", "C1"}), c.statuses);
    EXPECT_EQ(unread(), c.unread);
    EXPECT_EQ(events(), c.events);
    const std::string line = "markRead失败boom，当前登录用户为" + kMe + ",会话账号为" + kGroup;
    EXPECT_EQ(logs("info", "markRead失败"), std::vector<std::string>(c.failures, line));
    EXPECT_EQ(logs("info", "标记whatsapp 消息已读失败"),
              c.succeeds ? std::vector<std::string>{}
                         : std::vector<std::string>{"标记whatsapp 消息已读失败boom"});
}

TEST_F(MarkRead, ASessionWithoutClientOrAStoredSenderThatIsNoJidFails) {
    st.session->WaClient.Set(nullptr);
    auto done = markGroupRead();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "whatsapp账号已经退出");
    EXPECT_EQ(logs("info", "markread"),
              std::vector<std::string>{"markread  时当前客户端账号" + kMe + " 已经退出了"});
    EXPECT_EQ(statuses({"A1", "B1", "C1"}), "A1=3 B1=3 C1=3");
    EXPECT_EQ(unread(), "4");
    EXPECT_TRUE(events().empty());

    // A sender the store holds in a form that is no JID fails the request itself.
    st.session->WaClient.Set(client);
    exec("update whats_chat_message set sender_jid='a.b.c@s.whatsapp.net' where msg_id='A1'");
    EXPECT_THROW((void)markGroupRead(), iutils::RaisedError);
    EXPECT_EQ(unread(), "4");
}

}  // namespace
