// The account check, joining and reading groups against a scripted client: attempts and their
// log lines, the results the front end gets, the group record's JSON; and the chat a joined group
// gets, with its notices, in a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "isqlLite/storeFixture.h"
#include "isqlLite/whatsProfile.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "scripted.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using corvanetest::ScriptedClient;
using corvanetest::ScriptedContacts;
using corvanetest::Stream;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

namespace ev = wa::events;

// Checks the requests a session makes for the front end (looking up a number, joining a group,
// reading a group) and the handling of a joined-group event, all against a scripted client. Each
// request is given queued answers or failures, and the tests then compare the number of attempts,
// the log lines and the JSON of the result. The group record's JSON is checked on its own, without
// a session. The last part runs the event through the session's handler once per kind of creator
// and reads the resulting chat and notices back from the store.
const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";
const std::string kAnn = "8613900000001@s.whatsapp.net";

// Dereferences the parse result unchecked, so it is meant for texts known to be valid JIDs.
wa::JID jidOf(const std::string& text) {
    return *wa::ParseJID(text);
}

// Adds nothing to the template base; it gives the suite its name and JoinedGroup a plain class to
// derive from.
class SessionRequests : public corvanetest::SessionTest<> {
  protected:
};

// ---- the account check ----

TEST_F(SessionRequests, TheAccountCheckAnswersFromTheFirstEntryOrAsUnknown) {
    struct Case {
        const char* what;
        std::vector<wa::IsOnWhatsAppResponse> entries;
        json result;
    };
    const wa::JID ann = jidOf(kAnn);
    const std::vector<Case> cases = {
        {"a number on WhatsApp",
         {{"+8613900000001", ann, true},
          {"+8613900000002", jidOf("8613900000002@s.whatsapp.net"), true}},
         {{"exists", true}, {"jid", kAnn}, {"phone", "+8613900000001"}}},
        {"a number WhatsApp knows as not on it",
         {{"+8613900000001", wa::JID{}, false}},
         {{"exists", false}, {"jid", ""}, {"phone", "+8613900000001"}}},
        {"no entry", {}, {{"exists", false}, {"jid", ""}, {"phone", "8613900000001"}}},
    };
    for (const auto& c : cases) {
        client->isOnWhatsApp.answers = {c.entries};
        // The case without entries asks without the plus sign and expects the phone back in that
        // form: with nothing returned by WhatsApp, the result repeats the number as it was asked.
        auto checked =
            st.session->CheckIsWhatsAccount(c.entries.empty() ? "8613900000001" : "+8613900000001");
        ASSERT_TRUE(checked) << c.what;
        // Members in ascending order, as a map gives them.
        EXPECT_EQ(iutils::ToJson(*checked), c.result.dump()) << c.what;
    }
    for (const auto& asked : client->isOnWhatsApp.asked)
        EXPECT_EQ(asked.size(), 1u) << "one number a query";
}

TEST_F(SessionRequests, TheAccountCheckTriesThirtyTimesWithALogLineForEachFailure) {
    const std::string line = "校验whatsapp账号失败boom,要校验的电话为+8613900000001";
    // 29 failures and then a success use up exactly the thirty attempts. The success is an empty
    // list, which shows that an answer without entries is accepted and not tried again.
    client->isOnWhatsApp.failThen(29, "boom", std::vector<wa::IsOnWhatsAppResponse>{});
    ASSERT_TRUE(st.session->CheckIsWhatsAccount("+8613900000001"));
    EXPECT_EQ(client->isOnWhatsApp.asked.size(), 30u);
    EXPECT_EQ(logs("info", "校验whatsapp账号失败"), std::vector<std::string>(29, line));

    // One scripted failure serves all thirty attempts, so the call gives up and returns the last
    // error to the caller.
    client->isOnWhatsApp.answers = {std::unexpected(std::string("boom"))};
    client->isOnWhatsApp.asked.clear();
    auto failed = st.session->CheckIsWhatsAccount("+8613900000001");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "boom");
    EXPECT_EQ(client->isOnWhatsApp.asked.size(), 30u);
    // The log is not cleared between the two calls: 29 failures from the first and 30 from the
    // second.
    EXPECT_EQ(logs("info", "校验whatsapp账号失败").size(), 29u + 30u);
}

// A request that failed while the client had no connection is tried again once the client is
// back: the check, the join and the group information alike, each failure logged as any other.
TEST_F(SessionRequests, AnAttemptWithoutAConnectionWaitsForItBeforeTheNext) {
    const std::string gone = "websocket not connected";
    wa::GroupInfo team;
    team.Jid = jidOf(kGroup);
    client->isOnWhatsApp.failThen(1, gone, std::vector<wa::IsOnWhatsAppResponse>{});
    client->joinGroup.failThen(1, gone, jidOf(kGroup));
    client->groupInfo.failThen(1, gone, team);
    client->requestTimeout = 20s;
    struct Case {
        const char* what;
        std::function<bool()> request;
        std::function<std::size_t()> asked;
        std::string failure;  // the log line of the failed attempt
    };
    const Case cases[] = {
        {"check", [&] { return st.session->CheckIsWhatsAccount("8613900000001").has_value(); },
         [&] { return client->isOnWhatsApp.asked.size(); },
         "校验whatsapp账号失败" + gone + ",要校验的电话为8613900000001"},
        {"join",
         [&] { return st.session->JoinGroup("https://chat.whatsapp.com/x")["isSuccess"] == true; },
         [&] { return client->joinGroup.asked.size(); },
         "加入群组失败" + gone + ",群组链接为https://chat.whatsapp.com/x"},
        {"group information", [&] { return st.session->GetGroupInfoByGid(kGroup).has_value(); },
         [&] { return client->groupInfo.asked.size(); },
         "获取群组信息失败" + gone + ",群组账号为为" + kGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->connected = false;
        client->waits.clear();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.request());
        EXPECT_EQ(c.asked(), 2u);
        // One wait, within the client's request time-out from the start of the attempts.
        ASSERT_EQ(client->waits.size(), 1u);
        EXPECT_GE(client->waits[0], began + 20s);
        EXPECT_LE(client->waits[0], std::chrono::steady_clock::now() + 20s);
        EXPECT_EQ(logs("info", c.failure), std::vector<std::string>{c.failure});
    }
}

// A connection that does not come back costs one request time-out in all: the attempts after it
// fail at once, every one of them counted and logged.
TEST_F(SessionRequests, TheWaitsOfOneRequestEndTogether) {
    client->reconnects = false;
    client->connected = false;
    client->requestTimeout = 200ms;
    client->isOnWhatsApp.answers = {std::unexpected(std::string("websocket not connected"))};
    auto failed = st.session->CheckIsWhatsAccount("8613900000001");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "websocket not connected");
    EXPECT_EQ(client->isOnWhatsApp.asked.size(), 30u);
    EXPECT_EQ(logs("info", "校验whatsapp账号失败").size(), 30u);
    // None after the last attempt, and all with the same end.
    ASSERT_EQ(client->waits.size(), 29u);
    EXPECT_EQ(std::count(client->waits.begin(), client->waits.end(), client->waits[0]), 29);

    // A client that is connected never waits, whatever its requests answer.
    client->connected = true;
    client->waits.clear();
    client->isOnWhatsApp.asked.clear();
    EXPECT_FALSE(st.session->CheckIsWhatsAccount("8613900000001"));
    EXPECT_EQ(client->isOnWhatsApp.asked.size(), 30u);
    EXPECT_TRUE(client->waits.empty());
}

// Without a client none of the requests asks anything: the check and the join fail the request,
// the group information answers an error.
TEST_F(SessionRequests, ASessionWithoutClientFailsAtOnce) {
    st.session->WaClient.Set(nullptr);
    EXPECT_THROW((void)st.session->CheckIsWhatsAccount("8613900000001"), iutils::RaisedError);
    EXPECT_THROW((void)st.session->JoinGroup("https://chat.whatsapp.com/abc"), iutils::RaisedError);
    auto info = st.session->GetGroupInfoByGid(kGroup);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "获取群组信息 时当前客户端账号 已经退出了");
    EXPECT_EQ(logs("info", "加入群组 时"),
              std::vector<std::string>{"加入群组 时当前客户端账号 已经退出了"});
    EXPECT_EQ(logs("info", "获取群组信息 时"),
              std::vector<std::string>{"获取群组信息 时当前客户端账号 已经退出了"});
}

// ---- joining and reading groups ----

TEST_F(SessionRequests, AJoinAnswersTheGroupOrFalseAfterFiveAttempts) {
    const std::string link = "https://chat.whatsapp.com/AbCdEf";
    // Four failures leave the fifth and last attempt to succeed.
    client->joinGroup.failThen(4, "not yet", jidOf(kGroup));
    EXPECT_EQ(iutils::ToJson(st.session->JoinGroup(link)),
              R"({"gid":")" + kGroup + R"(","isSuccess":true})");
    EXPECT_EQ(client->joinGroup.asked, std::vector<std::string>(5, link)) << "the link unchanged";

    client->joinGroup.answers = {std::unexpected(std::string("invalid invite link"))};
    client->joinGroup.asked.clear();
    // Running out of attempts is an ordinary result with a null gid, not an exception as it is
    // without a client.
    EXPECT_EQ(iutils::ToJson(st.session->JoinGroup(link)), R"({"gid":null,"isSuccess":false})");
    EXPECT_EQ(client->joinGroup.asked.size(), 5u);
    // The filter includes the start of the error text, which leaves out the four "not yet" lines
    // of the successful join above.
    EXPECT_EQ(logs("info", "加入群组失败invalid"),
              std::vector<std::string>(5, "加入群组失败invalid invite link,群组链接为" + link));
    EXPECT_TRUE(events().empty()) << "the chat comes with the joined-group event";
}

TEST_F(SessionRequests, GroupInformationIsTriedFiveTimesAndTheLastFailureLoggedOnceMore) {
    wa::GroupInfo team;
    team.Jid = jidOf(kGroup);
    team.Name = "Team";
    client->groupInfo.failThen(2, "busy", team);
    auto info = st.session->GetGroupInfoByGid(kGroup);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Name, "Team");
    // Two failures and one success make three requests: the attempts stop at the first answer.
    EXPECT_EQ(client->groupInfo.asked, std::vector<wa::JID>(3, jidOf(kGroup)));

    client->groupInfo.answers = {std::unexpected(std::string("group not found"))};
    client->groupInfo.asked.clear();
    auto failed = st.session->GetGroupInfoByGid(kGroup);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "group not found");
    EXPECT_EQ(client->groupInfo.asked.size(), 5u);
    // Each of the five attempts logs one line, and giving up logs a sixth with slightly different
    // wording. The doubled character in the first text is part of the expected line. The "busy"
    // lines from above do not match the filter.
    std::vector<std::string> lines(5, "获取群组信息失败group not found,群组账号为为" + kGroup);
    lines.push_back("获取群组信息失败group not found,群组gid为" + kGroup);
    EXPECT_EQ(logs("info", "获取群组信息失败group"), lines);

    // A text that is no JID asks nothing.
    client->groupInfo.asked.clear();
    EXPECT_THROW((void)st.session->GetGroupInfoByGid("a.b.c@g.us"), iutils::RaisedError);
    EXPECT_TRUE(client->groupInfo.asked.empty());
}

TEST(GroupInfoJson, MembersComeInTheRecordsOrderWithTextsForJidsAndTimes) {
    wa::GroupInfo g;
    g.Jid = jidOf(kGroup);
    g.OwnerJid = jidOf(kAnn);
    g.Name = "Team <1>";
    // Unix seconds: 1714557600 is 10:00 UTC on 1 May 2024, written below as 18:00 with the offset
    // +08:00. A time left unset, such as TopicSetAt, comes out as year 1 in UTC.
    g.NameSetAt = 1714557600;
    g.NameSetBy = jidOf(kAnn);
    g.IsAnnounce = true;
    g.DisappearingTimer = 86400;
    g.IsJoinApprovalRequired = true;  // a member the front end does not read
    g.GroupCreated = 1714557000;
    g.ParticipantVersionID = "2";
    g.MemberAddMode = "admin_add";
    wa::GroupParticipant ann;
    ann.Jid = jidOf(kAnn);
    ann.IsAdmin = ann.IsSuperAdmin = true;
    wa::GroupParticipant me;
    me.Jid = jidOf(kMe);
    me.Lid = jidOf("12345@lid");
    me.DisplayName = "Me";
    me.Error = 403;
    // The other participant has no request, so the expected JSON shows both forms: null for ann
    // and an object with code and expiry here.
    me.AddRequest = wa::GroupParticipantAddRequest{"CODE", 1714560000};
    g.Participants = {ann, me};

    // Parsed as ordered_json because the plain json type sorts its members by name, which would
    // lose the order this test is about.
    const ordered_json expected = ordered_json::parse(R"({
        "JID": "120363000000000001@g.us", "OwnerJID": "8613900000001@s.whatsapp.net",
        "Name": "Team <1>", "NameSetAt": "2024-05-01T18:00:00+08:00",
        "NameSetBy": "8613900000001@s.whatsapp.net",
        "Topic": "", "TopicID": "", "TopicSetAt": "0001-01-01T00:00:00Z", "TopicSetBy": "",
        "TopicDeleted": false, "IsLocked": false, "IsAnnounce": true, "AnnounceVersionID": "",
        "IsEphemeral": false, "DisappearingTimer": 86400, "IsIncognito": false, "IsParent": false,
        "DefaultMembershipApprovalMode": "", "LinkedParentJID": "", "IsDefaultSubGroup": false,
        "GroupCreated": "2024-05-01T17:50:00+08:00", "ParticipantVersionID": "2",
        "Participants": [
            {"JID": "8613900000001@s.whatsapp.net", "LID": "", "IsAdmin": true,
             "IsSuperAdmin": true, "DisplayName": "", "Error": 0, "AddRequest": null},
            {"JID": "8613800000000@s.whatsapp.net", "LID": "12345@lid", "IsAdmin": false,
             "IsSuperAdmin": false, "DisplayName": "Me", "Error": 403,
             "AddRequest": {"Code": "CODE", "Expiration": "2024-05-01T18:40:00+08:00"}}],
        "MemberAddMode": "admin_add"})");
    // Compared as text, so that the order of the members counts.
    EXPECT_EQ(corvane::GroupInfoJson(g).dump(), expected.dump());
}

// ---- the joined group ----

struct JoinedCase {
    const char* what;
    std::string owner;                                    // the creator's JID
    // Without a value no profile is stored at all, while an empty text stores a profile with no
    // name. The empty one must not end up as the name in a notice.
    std::optional<std::string> profileName;               // its stored profile's name, if any
    std::expected<wa::ContactInfo, std::string> contact;  // the address book's answer
    std::vector<std::string> lines;                       // the notices, oldest first
    std::string log;                                      // a line the handling writes, if any
};

// Makes GoogleTest print the case's name in messages; for a struct it cannot print it would fall
// back to dumping the bytes.
void PrintTo(const JoinedCase& c, std::ostream* os) {
    *os << c.what;
}

class JoinedGroup : public SessionRequests, public testing::WithParamInterface<JoinedCase> {};

const wa::ContactInfo kUnknown{};
// The two names differ so that the notices show which one is used: "Ann Lee" is expected, not
// "Ann".
const wa::ContactInfo kKnownAnn{true, "Ann", "Ann Lee", "", ""};

// The cases go down the order in which a creator's name is chosen: the stored profile's name, then
// the address book's, then the bare JID, which also serves when the address book fails. A group
// the account created gets one notice, a group of someone else gets two. The space at the end of
// the second notice belongs to the text.
INSTANTIATE_TEST_SUITE_P(
    Creators, JoinedGroup,
    testing::Values(
        JoinedCase{
            "CreatedByTheAccount", kMe, std::nullopt, kUnknown, {R"(您创建了 "Team" 群组)"}, ""},
        JoinedCase{"AddedByAContactWithAProfileName",
                   kAnn,
                   "Annie",
                   kKnownAnn,
                   {R"(Annie 创建了 "Team" 群组)", "Annie 添加了您 "},
                   ""},
        JoinedCase{"AddedByAContactOfTheAddressBook",
                   kAnn,
                   "",
                   kKnownAnn,
                   {R"(Ann Lee 创建了 "Team" 群组)", "Ann Lee 添加了您 "},
                   ""},
        JoinedCase{"AddedBySomeoneUnknown",
                   kAnn,
                   std::nullopt,
                   kUnknown,
                   {R"(8613900000001@s.whatsapp.net 创建了 "Team" 群组)",
                    "8613900000001@s.whatsapp.net 添加了您 "},
                   ""},
        JoinedCase{"AddedWhenTheAddressBookFails",
                   kAnn,
                   std::nullopt,
                   std::unexpected(std::string("locked")),
                   {R"(8613900000001@s.whatsapp.net 创建了 "Team" 群组)",
                    "8613900000001@s.whatsapp.net 添加了您 "},
                   "获取联系人失败locked"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_P(JoinedGroup, TheGroupsChatGetsItsNoticesAndIsAnnounced) {
    const JoinedCase& c = GetParam();
    // The profile has to be in the store before the event is handled, since the notices are worded
    // at that moment.
    if (c.profileName)
        isqlLite::UpsertWhatsProfile(*c.profileName, "push", "", c.owner, kMe);
    client->contacts = std::make_shared<ScriptedContacts>();
    client->contacts->answer = c.contact;
    ev::JoinedGroup joined;
    joined.Reason = "invite";
    joined.Info.Jid = jidOf(kGroup);
    joined.Info.OwnerJid = jidOf(c.owner);
    joined.Info.Name = "Team";
    joined.Info.IsAnnounce = true;
    st.session->createEventHandler(client)(joined);

    // Sorting by send_time gives a fixed order because the two notices have different times; with
    // equal times the comparison with c.lines could fail at random.
    EXPECT_EQ(column("select json_extract(msg,'$.conversation') from whats_chat_message "
                     "where chat_jid=? and my_jid=? order by send_time",
                     {kGroup, kMe}),
              c.lines);
    // Notices of the store: the account's own, read, never sent nor queued for the backend.
    EXPECT_EQ(column("select distinct msg_type||'|'||from_me||'|'||sender_jid||'|'||status "
                     "from whats_chat_message"),
              std::vector<std::string>{"custom|1|" + kMe + "|4"});
    EXPECT_EQ(one("select count(*) from whats_task_quene where task_type='newMessage'"), "0");
    // The four columns are joined into one text: "1110" for a group of the account's own, "1010"
    // for another's. The last digit is the unread count, which the notices leave at 0.
    EXPECT_EQ(one("select is_group||is_own||is_announce||unread_count from whats_chat_list "
                  "where chat_jid=? and my_jid=?",
                  {kGroup, kMe}),
              std::string("1") + (c.owner == kMe ? "1" : "0") + "10");
    // The chat's last time is the last notice's, a whole second after the first notice.
    EXPECT_EQ(one("select count(*) from whats_chat_list l join whats_chat_message m "
                  "on m.chat_jid=l.chat_jid and m.send_time=l.last_send_time"),
              "1");

    auto out = events();
    ASSERT_EQ(out.size(), 1u) << testing::PrintToString(out);
    ASSERT_TRUE(out[0].starts_with("newGroup "));
    // "newGroup " is nine characters long with its space, so the JSON starts at index 9.
    auto chat = json::parse(out[0].substr(9));
    EXPECT_EQ(chat["chatJid"], kGroup);
    EXPECT_EQ(chat["isGroup"], true);
    EXPECT_EQ(chat["name"], "Team");
    EXPECT_EQ(chat["lastMessage"]["msgType"], "custom");
    // The message is itself JSON stored as text inside the chat's JSON, so it is compared with a
    // dumped string and not with an object. It is the newest notice, the last of c.lines.
    EXPECT_EQ(chat["lastMessage"]["msg"], json({{"conversation", c.lines.back()}}).dump());
    if (!c.log.empty()) {
        auto all = logs();
        EXPECT_NE(std::find(all.begin(), all.end(), c.log), all.end()) << c.log;
    }
}

}  // namespace
