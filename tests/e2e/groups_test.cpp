// Read marking, the account check and groups end to end, as a front end sees them: each build of
// the service against the sandbox network, which plays the other members' phones and records the
// read receipts the service sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/eventually.h"
#include "support/json.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
using e2e::ExpectEvents;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

const std::string kPhone = "8613800000041";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kAnn = "8613900000042";
const std::string kBen = "8613900000043";
const std::string kCat = "8613900000044";

std::string jidOf(const std::string& phone) {
    return phone + "@s.whatsapp.net";
}

class Groups : public e2e::PairedAccount {
  protected:
    Groups() : PairedAccount({kPhone, "Alice"}, {{kAnn, "Ann"}, {kBen, "Ben"}, {kCat, "Cat"}}) {}

    // A group of creator with the members; its gid and invite link.
    json group(const std::string& creator, const std::string& subject,
               const std::vector<std::string>& members) {
        return control("groups",
                       {{"creator", creator}, {"subject", subject}, {"participants", members}});
    }
    // A text from a member into the group; its message ID. The service announces it.
    std::string say(const std::string& from, const std::string& gid) {
        const std::string id =
            control("messages",
                    {{"from", from}, {"to", gid}, {"group", gid}, {"text", "hello from " + from}})
                .value("id", "");
        ExpectEvents(*st_, {"chatIsReply", "message", "allUnReadCount"});
        return id;
    }
    support::Response api(const std::string& path, const json& body) {
        return support::Post(svc_->port(), path, body.dump());
    }
    std::string statuses(const std::vector<std::string>& ids) {
        std::string out;
        for (const auto& id : ids)
            out += sql("select status from whats_chat_message where msg_id='" + id + "'");
        return out;
    }
    // The read marks the network recorded: (sender, ids) in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> reads() {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& e :
             support::ParseJson(sandbox_.Request("GET", "/sandbox/log?kind=read").Body))
            out.emplace_back(e.value("sender", ""), e["ids"].get<std::vector<std::string>>());
        return out;
    }
    // The "custom" notices of the chat, oldest first.
    std::string notices(const std::string& gid) {
        return sql(
            "select json_extract(msg,'$.conversation') from whats_chat_message where chat_jid='" +
            gid + "' and msg_type='custom' order by send_time");
    }
};

KESTRUNE_BOTH_BUILDS(Groups);

using Reads = std::vector<std::pair<std::string, std::vector<std::string>>>;
const std::string kDone = R"({"code":"001","data":"","msg":"请求成功"})";

TEST_P(Groups, MarkingAGroupReadSendsEachSendersReceiptsAndStopsAtAFailingOne) {
    const std::string gid = group(kAnn, "Team", {kPhone, kBen, kCat})["gid"];
    expect("newGroup");
    const std::string a1 = say(kAnn, gid), b1 = say(kBen, gid), a2 = say(kAnn, gid),
                      c1 = say(kCat, gid);

    auto marked = api("/api/markRead", {{"jid", device_}, {"chatJid", gid}});
    EXPECT_EQ(marked.Status, 200);
    EXPECT_EQ(marked.Body, kDone);
    EXPECT_EQ(expect("allUnReadCount"), "0");
    EXPECT_EQ(reads(), (Reads{{jidOf(kAnn), {a1, a2}}, {jidOf(kBen), {b1}}, {jidOf(kCat), {c1}}}));
    EXPECT_EQ(statuses({a1, b1, a2, c1}), "4\n4\n4\n4\n");
    EXPECT_EQ(sql("select unread_count from whats_chat_list where chat_jid='" + gid + "'"), "0\n");

    // The network refuses every attempt for the second sender: the first stays marked, the
    // others and the chat's count stay as they were, and the request fails.
    const std::string a3 = say(kAnn, gid), b2 = say(kBen, gid), c2 = say(kCat, gid);
    control("faults", {{"op", "markRead"}, {"target", kBen}, {"count", 10}});
    auto failed = api("/api/markRead", {{"jid", device_}, {"chatJid", gid}});
    EXPECT_EQ(failed.Status, 500);
    EXPECT_EQ(failed.Body, "");
    EXPECT_EQ(reads().size(), 4u);
    EXPECT_EQ(reads().back(),
              (std::pair<std::string, std::vector<std::string>>{jidOf(kAnn), {a3}}));
    EXPECT_EQ(statuses({a3, b2, c2}), "4\n3\n3\n");
    EXPECT_EQ(sql("select unread_count from whats_chat_list where chat_jid='" + gid + "'"), "3\n");
    EXPECT_EQ(logged("markRead失败").size(), 10u);

    // The faults are used up: the next try marks the rest.
    EXPECT_EQ(api("/api/markRead", {{"jid", device_}, {"chatJid", gid}}).Body, kDone);
    EXPECT_EQ(expect("allUnReadCount"), "0");
    EXPECT_EQ(statuses({a3, b2, c2}), "4\n4\n4\n");

    // Without a live session there is nothing to mark with.
    EXPECT_EQ(api("/api/markRead", {{"jid", kPhone + ":99@s.whatsapp.net"}, {"chatJid", gid}}).Body,
              R"({"code":"002","data":null,"msg":"请求失败，没有登录whatsapp账号"})");
}

TEST_P(Groups, TheAccountCheckKnowsAccountsAndNotOtherNumbers) {
    struct Case {
        std::string phone;
        json data;
    };
    const std::vector<Case> cases = {
        {"+" + kAnn, {{"exists", true}, {"jid", jidOf(kAnn)}, {"phone", "+" + kAnn}}},
        {"+8613700000049", {{"exists", false}, {"jid", ""}, {"phone", "+8613700000049"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        auto r = api("/api/isOpenWhatsApp", {{"Jid", device_}, {"Phone", c.phone}});
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, json({{"code", "001"}, {"data", c.data}, {"msg", "请求成功"}}).dump());
    }
    // Thirty refusals in a row: the check failed.
    control("faults", {{"op", "isOnWhatsApp"}, {"target", kAnn}, {"count", 30}});
    EXPECT_EQ(api("/api/isOpenWhatsApp", {{"Jid", device_}, {"Phone", kAnn}}).Body,
              R"({"code":"002","data":null,"msg":"验证失败"})");
    EXPECT_EQ(logged("校验whatsapp账号失败").size(), 30u);
    EXPECT_EQ(api("/api/isOpenWhatsApp", {{"Jid", "nobody"}, {"Phone", kAnn}}).Body,
              R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})");
}

TEST_P(Groups, JoiningByLinkAnswersTheGroupAndAnInvalidLinkAnswersFalse) {
    auto bad =
        api("/api/joinGroup", {{"Jid", device_}, {"Link", "https://chat.whatsapp.com/nope"}});
    EXPECT_EQ(bad.Status, 200);
    EXPECT_EQ(bad.Body, R"({"code":"001","data":{"gid":null,"isSuccess":false},"msg":"请求成功"})");
    EXPECT_EQ(logged("加入群组失败").size(), 5u);

    // A good link: the answer names the group, and the joined-group event brings its chat, in
    // which the group's creator added the account.
    control("contacts", {{"account", kPhone}, {"jid", kAnn}, {"fullName", "Ann Lee"}});
    const json made = group(kAnn, "Book club", {});
    auto good = api("/api/joinGroup", {{"Jid", device_}, {"Link", made["inviteLink"]}});
    EXPECT_EQ(support::ParseJson(good.Body),
              json::parse(R"({"code":"001","data":{"gid":")" + made["gid"].get<std::string>() +
                          R"(","isSuccess":true},"msg":"请求成功"})"));
    auto chat = support::ParseJson(expect("newGroup"));
    EXPECT_EQ(chat["chatJid"], made["gid"]);
    EXPECT_EQ(notices(made["gid"]), "Ann Lee 创建了 \"Book club\" 群组\nAnn Lee 添加了您 \n");
    auto joins = support::ParseJson(sandbox_.Request("GET", "/sandbox/log?kind=join").Body);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["gid"], made["gid"]);
}

TEST_P(Groups, GroupInformationHasTheMembersOfTheBuildsGeneration) {
    const std::string gid = group(kAnn, "Team", {kPhone, kBen})["gid"];
    expect("newGroup");
    control("groups/admins", {{"gid", gid}, {"promote", {kBen}}});
    control("groups/subject", {{"gid", gid}, {"subject", "Team <2>"}, {"by", kBen}});

    auto r = api("/api/groupInfo", {{"Jid", device_}, {"Gid", gid}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    auto reply = ordered_json::parse(r.Body);
    EXPECT_EQ(reply["code"], "001");
    const ordered_json& info = reply["data"];
    std::vector<std::string> members;
    for (const auto& [key, value] : info.items())
        members.push_back(key);
    std::vector<std::string> expected = {"JID",       "OwnerJID",   "Name",
                                         "NameSetAt", "NameSetBy",  "Topic",
                                         "TopicID",   "TopicSetAt", "TopicSetBy"};
    const std::vector<std::string> later = {"TopicDeleted"};
    const std::vector<std::string> rest1 = {"IsLocked", "IsAnnounce", "AnnounceVersionID",
                                            "IsEphemeral", "DisappearingTimer"};
    const std::vector<std::string> community = {"IsIncognito", "IsParent",
                                                "DefaultMembershipApprovalMode", "LinkedParentJID",
                                                "IsDefaultSubGroup"};
    const std::vector<std::string> rest2 = {"GroupCreated", "ParticipantVersionID", "Participants",
                                            "MemberAddMode"};
    if (current())
        expected.insert(expected.end(), later.begin(), later.end());
    expected.insert(expected.end(), rest1.begin(), rest1.end());
    if (current())
        expected.insert(expected.end(), community.begin(), community.end());
    expected.insert(expected.end(), rest2.begin(), rest2.end());
    EXPECT_EQ(members, expected);

    EXPECT_EQ(info["JID"], gid);
    EXPECT_EQ(info["OwnerJID"], jidOf(kAnn));
    EXPECT_EQ(info["Name"], "Team <2>");
    EXPECT_EQ(info["NameSetBy"], jidOf(kBen));
    EXPECT_TRUE(info["NameSetAt"].get<std::string>().ends_with("+08:00")) << info["NameSetAt"];
    EXPECT_EQ(info["TopicSetAt"], "0001-01-01T00:00:00Z");
    EXPECT_NE(r.Body.find("Team \\u003c2\\u003e"), std::string::npos) << r.Body;
    const ordered_json ben =
        current() ? ordered_json{{"JID", jidOf(kBen)},    {"LID", ""},         {"IsAdmin", true},
                                 {"IsSuperAdmin", false}, {"DisplayName", ""}, {"Error", 0},
                                 {"AddRequest", nullptr}}
                  : ordered_json{{"JID", jidOf(kBen)}, {"IsAdmin", true}, {"IsSuperAdmin", false}};
    ASSERT_EQ(info["Participants"].size(), 3u) << info.dump();
    EXPECT_EQ(info["Participants"][2].dump(), ben.dump());
    EXPECT_EQ(info["Participants"][0]["IsSuperAdmin"], true);

    // A group the network does not know: five attempts, then the request fails.
    auto unknown = api("/api/groupInfo", {{"Jid", device_}, {"Gid", "120363999999999999@g.us"}});
    EXPECT_EQ(unknown.Status, 500);
    EXPECT_EQ(unknown.Body, "");
    EXPECT_EQ(logged("获取群组信息失败").size(), 6u);
}

TEST_P(Groups, JoinedGroupsGetTheirChatWithNoticesAndAreAnnounced) {
    // Created on the account's phone: one notice.
    const std::string own = group(kPhone, "Family", {kAnn})["gid"];
    auto chat = support::ParseJson(expect("newGroup"));
    EXPECT_EQ(chat["chatJid"], own);
    EXPECT_EQ(chat["isOwn"], true);
    EXPECT_EQ(chat["name"], "Family");
    EXPECT_EQ(chat["lastMessage"]["msg"], R"({"conversation":"您创建了 \"Family\" 群组"})");
    EXPECT_EQ(notices(own), "您创建了 \"Family\" 群组\n");

    // Added by someone neither the profiles nor the address book know: named by the JID.
    const std::string added = group(kCat, "Chess", {kPhone})["gid"];
    chat = support::ParseJson(expect("newGroup"));
    EXPECT_EQ(chat["chatJid"], added);
    EXPECT_EQ(chat["isOwn"], false);
    EXPECT_EQ(notices(added),
              jidOf(kCat) + " 创建了 \"Chess\" 群组\n" + jidOf(kCat) + " 添加了您 \n");
    // The chat's last time is that of the second notice; neither notice is unread.
    EXPECT_EQ(sql("select count(*) from whats_chat_list l join whats_chat_message m on "
                  "m.chat_jid=l.chat_jid and m.send_time=l.last_send_time where l.chat_jid='" +
                  added + "' and m.msg like '%添加了您%'"),
              "1\n");
    EXPECT_EQ(sql("select sum(unread_count) from whats_chat_list"), "0\n");

    // A rename is no news to the front end: the next event is that of the next message.
    control("groups/subject", {{"gid", added}, {"subject", "Chess club"}});
    say(kCat, added);
    EXPECT_EQ(reads().size(), 0u) << "no notice is ever marked read at the network";
}

}  // namespace
