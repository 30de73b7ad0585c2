// Groups and the account check: the three requests of the local API that ask the network about
// groups and numbers (on request threads), the group record the front end reads, and the chat a
// joined group gets (on the client's event thread).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "corvane/attempts.h"
#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "isqlLite/whatsProfile.h"
#include "itypes/dateTime.h"
#include "itypes/whatsChat.h"
#include "iutils/chatData.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"

namespace corvane {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// These texts tell the caller that the client is gone. The account check and the join raise
// theirs, while the group query returns its text as an ordinary error.
inline constexpr const char* kCheckGone = "whatsapp账号已经退出!";
inline constexpr const char* kJoinGone = "加入群组 时当前客户端账号 已经退出了";
inline constexpr const char* kGroupInfoGone = "获取群组信息 时当前客户端账号 已经退出了";

// ---- the group record ----

std::string jidText(const wa::JID& jid) {
    // An empty JID is written as an empty string without relying on what String() makes of it.
    return jid.IsEmpty() ? std::string() : jid.String();
}

#ifndef WA_LEGACY
// No request becomes a JSON null, so the key stays in the record. A request becomes an object with
// the two keys Code and Expiration.
ordered_json addRequestJson(const std::optional<wa::GroupParticipantAddRequest>& request) {
    if (!request)
        return nullptr;
    return {{"Code", request->Code}, {"Expiration", wa::FormatTime(request->Expiration)}};
}
#endif

// One member of a record: its name and how it is read.
template <class Record>
struct Member {
    const char* name;
    // A plain function pointer, so the lambdas in the tables must not capture anything; whatever a
    // member needs has to come from the record itself.
    ordered_json (*value)(const Record&);
};

// The earlier generation's records lack the community and incognito members and most of a
// participant's.
const Member<wa::GroupParticipant> kParticipantMembers[] = {
    {"JID", [](const wa::GroupParticipant& p) -> ordered_json { return jidText(p.Jid); }},
#ifndef WA_LEGACY
    {"LID", [](const wa::GroupParticipant& p) -> ordered_json { return jidText(p.Lid); }},
#endif
    {"IsAdmin", [](const wa::GroupParticipant& p) -> ordered_json { return p.IsAdmin; }},
    {"IsSuperAdmin", [](const wa::GroupParticipant& p) -> ordered_json { return p.IsSuperAdmin; }},
#ifndef WA_LEGACY
    {"DisplayName", [](const wa::GroupParticipant& p) -> ordered_json { return p.DisplayName; }},
    {"Error", [](const wa::GroupParticipant& p) -> ordered_json { return p.Error; }},
    {"AddRequest",
     [](const wa::GroupParticipant& p) -> ordered_json { return addRequestJson(p.AddRequest); }},
#endif
};

// N is deduced from the table, so a new row needs no count changed elsewhere. ordered_json keeps
// insertion order, which makes the order of the rows the order of the keys in the output.
template <class Record, std::size_t N>
ordered_json membersJson(const Record& record, const Member<Record> (&members)[N]) {
    ordered_json out = ordered_json::object();
    for (const auto& m : members)
        out[m.name] = m.value(record);
    return out;
}

ordered_json participantsJson(const wa::GroupInfo& g) {
    // Starting from an explicit array makes a group without participants come out as [] and not as
    // null.
    ordered_json list = ordered_json::array();
    for (const auto& p : g.Participants)
        list.push_back(membersJson(p, kParticipantMembers));
    return list;
}

using G = wa::GroupInfo;
// Each row is one key of the group record, and the Participants row nests the participant table
// through participantsJson. Under WA_LEGACY the guarded keys are absent altogether, not null, so a
// reader of the record must cope with both shapes.
const Member<G> kGroupMembers[] = {
    {"JID", [](const G& g) -> ordered_json { return jidText(g.Jid); }},
    {"OwnerJID", [](const G& g) -> ordered_json { return jidText(g.OwnerJid); }},
    {"Name", [](const G& g) -> ordered_json { return g.Name; }},
    {"NameSetAt", [](const G& g) -> ordered_json { return wa::FormatTime(g.NameSetAt); }},
    {"NameSetBy", [](const G& g) -> ordered_json { return jidText(g.NameSetBy); }},
    {"Topic", [](const G& g) -> ordered_json { return g.Topic; }},
    {"TopicID", [](const G& g) -> ordered_json { return g.TopicID; }},
    {"TopicSetAt", [](const G& g) -> ordered_json { return wa::FormatTime(g.TopicSetAt); }},
    {"TopicSetBy", [](const G& g) -> ordered_json { return jidText(g.TopicSetBy); }},
#ifndef WA_LEGACY
    {"TopicDeleted", [](const G& g) -> ordered_json { return g.TopicDeleted; }},
#endif
    {"IsLocked", [](const G& g) -> ordered_json { return g.IsLocked; }},
    {"IsAnnounce", [](const G& g) -> ordered_json { return g.IsAnnounce; }},
    {"AnnounceVersionID", [](const G& g) -> ordered_json { return g.AnnounceVersionID; }},
    {"IsEphemeral", [](const G& g) -> ordered_json { return g.IsEphemeral; }},
    {"DisappearingTimer", [](const G& g) -> ordered_json { return g.DisappearingTimer; }},
#ifndef WA_LEGACY
    {"IsIncognito", [](const G& g) -> ordered_json { return g.IsIncognito; }},
    {"IsParent", [](const G& g) -> ordered_json { return g.IsParent; }},
    {"DefaultMembershipApprovalMode",
     [](const G& g) -> ordered_json { return g.DefaultMembershipApprovalMode; }},
    {"LinkedParentJID", [](const G& g) -> ordered_json { return jidText(g.LinkedParentJid); }},
    {"IsDefaultSubGroup", [](const G& g) -> ordered_json { return g.IsDefaultSubGroup; }},
#endif
    {"GroupCreated", [](const G& g) -> ordered_json { return wa::FormatTime(g.GroupCreated); }},
    {"ParticipantVersionID", [](const G& g) -> ordered_json { return g.ParticipantVersionID; }},
    {"Participants", [](const G& g) -> ordered_json { return participantsJson(g); }},
    {"MemberAddMode", [](const G& g) -> ordered_json { return g.MemberAddMode; }},
};

// ---- the joined group's chat ----

// A notice of the local store only: never sent, never queued for the backend.
itypes::WhatsMessage customLine(wa::Client& client, const std::string& groupJid,
                                const std::string& myJid, const itypes::DateTime& at,
                                const std::string& text) {
    itypes::WhatsMessage line;
    // Each notice gets an ID of its own, so the two lines of one group remain separate messages.
    line.MsgId = client.GenerateMessageID();
    line.ChatJid = groupJid;
    // The notice is filed as the account's own message, whoever created the group; the creator is
    // named only in the text.
    line.SenderJid = myJid;
    line.MyJid = myJid;
    // Going through the JSON writer escapes the quotes that the caller puts around the group name.
    // A text of "X" in quotes is stored as {"conversation":"\"X\""}.
    line.Msg = iutils::ToJson(std::map<std::string, std::string>{{"conversation", text}});
    line.FromMe = true;
    line.SendTime = at;
    line.MsgType = "custom";
    line.Status = 4;
    return line;
}

// The name the creator goes by: its stored profile's name, else the address book's full name,
// else its JID.
std::string groupOwnerName(wa::Client& client, const wa::JID& owner, const std::string& myJid) {
    const std::string ownJid = iutils::FormatJidStr(owner);
    // The profile is looked up by the creator's JID together with the account's. A failed query, a
    // missing profile, a missing name and an empty name all fall through to the address book.
    if (auto profile = isqlLite::QueryByJid(ownJid, myJid); profile && *profile) {
        auto name = (*profile)->find("name");
        if (name != (*profile)->end() && !name->second.empty())
            return name->second;
    }
    if (auto fullName = iutils::ContactFullName(client, owner); fullName && !fullName->empty())
        return *fullName;
    // The JID is the last resort, so the notice has a name for the creator even when nothing is
    // known about it.
    return ownJid;
}

}  // namespace

ordered_json GroupInfoJson(const wa::GroupInfo& info) {
    return membersJson(info, kGroupMembers);
}

// There are three ways out: a missing client raises, a request that failed returns its error text,
// and an answer gives JSON. A number the network does not know is an answer with exists false, not
// an error.
std::expected<json, std::string> Corvane::CheckIsWhatsAccount(const std::string& phone) {
    // The pause between attempts is zero here, while the two group requests below use
    // kGroupRetryPause.
    auto answer = TryWithClient(
        WaClient, kAccountCheckAttempts, std::chrono::milliseconds(0),
        [&](wa::Client& client) { return client.IsOnWhatsApp({phone}); },
        [&](const std::string& error) {
            ilog::Log("校验whatsapp账号失败%s,要校验的电话为%s", error, phone);
        });
    // This has to come before the general error case, which would otherwise return the missing
    // client as an ordinary failure.
    if (!answer && answer.error().NoClient)
        iutils::Raise(kCheckGone);
    if (!answer)
        return std::unexpected(answer.error().Error);
    // front() below needs at least one entry, so an empty answer is reported here as a number
    // without an account, under the phone as it was asked.
    if (answer->empty())
        return json{{"phone", phone}, {"jid", ""}, {"exists", false}};
    // One number was asked, so the first entry is its answer. The phone returned is the network's
    // Query text, which need not be spelled like the argument.
    const wa::IsOnWhatsAppResponse& first = answer->front();
    return json{{"phone", first.Query}, {"jid", first.Jid.String()}, {"exists", first.IsIn}};
}

// A join that fails is still a normal result, with a null gid and isSuccess false, and the reason
// goes only to the log. Only a missing client is raised.
json Corvane::JoinGroup(const std::string& link) {
    auto joined = TryWithClient(
        WaClient, kGroupAttempts, kGroupRetryPause,
        [&](wa::Client& client) { return client.JoinGroupWithLink(link); },
        [&](const std::string& error) { ilog::Log("加入群组失败%s,群组链接为%s", error, link); });
    if (!joined && joined.error().NoClient) {
        ilog::Log(kJoinGone);
        iutils::Raise(kJoinGone);
    }
    if (!joined)
        return json{{"gid", nullptr}, {"isSuccess", false}};
    return json{{"gid", joined->String()}, {"isSuccess", true}};
}

std::expected<wa::GroupInfo, std::string> Corvane::GetGroupInfoByGid(const std::string& gid) {
    // Parsed once, before any attempt. ParseJidFromStr can raise, so a malformed gid leaves this
    // method as an exception and not through the returned error.
    const wa::JID group = iutils::ParseJidFromStr(gid);
    auto info = TryWithClient(
        WaClient, kGroupAttempts, kGroupRetryPause,
        [&](wa::Client& client) { return client.GetGroupInfo(group); },
        [&](const std::string& error) {
            ilog::Log("获取群组信息失败%s,群组账号为为%s", error, gid);
        });
    // Unlike the other two requests, a missing client is returned here and not raised, so a caller
    // sees it as one more error text.
    if (!info && info.error().NoClient) {
        ilog::Log(kGroupInfoGone);
        return std::unexpected(std::string(kGroupInfoGone));
    }
    if (!info) {
        ilog::Log("获取群组信息失败%s,群组gid为%s", info.error().Error, gid);
        return std::unexpected(info.error().Error);
    }
    return *info;
}

// The steps depend on their order: the chat is saved first, then its notices, and only then is the
// chat read back with its last message for the front end.
void Corvane::handleJoinedGroup(wa::Client& client, const wa::events::JoinedGroup& joined) {
    // The second line must sort after the first however fast this runs: its time is the next
    // whole second.
    const auto firstReading = std::chrono::system_clock::now();
    // If both clock readings fall at 10:00:05.7, the first line has 10:00:05.7 and this time is
    // 10:00:06. The two stay in order even if the fractions are dropped, as 05 and 06.
    const itypes::DateTime convationTime = itypes::DateTime::FromLocal(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
        std::chrono::seconds(1));
    const wa::GroupInfo& group = joined.Info;
    const std::string myJid = iutils::FormatCjid(&client);
    const std::string ownJid = iutils::FormatJidStr(group.OwnerJid);
    const std::string groupJid = iutils::FormatJidStr(group.Jid);

    itypes::WhatsChat chat;
    chat.ChatJid = groupJid;
    chat.IsGroup = true;
    // This equals the time of the last notice written below, in both the one-line and the two-line
    // case, so the chat and its last message agree.
    chat.LastSendTime = convationTime;
    // Both sides are formatted JIDs; comparing the raw OwnerJid with myJid would not be the same
    // test.
    chat.IsOwn = ownJid == myJid;
    chat.MyJid = myJid;
    chat.Name = group.Name;
    chat.IsAnnounce = group.IsAnnounce;
    chat.HeadUrl = iutils::DownLoadHeadImg(client, group.Jid, Proxy);
    isqlLite::SaveOrUpdateChat(chat, true);
    // This goes by ShouldSyncNoTime, which handleConnectSuccess sets from the backend's answer;
    // the history batches go by ShouldSyncServer instead.
    if (ShouldSyncNoTime)
        isqlLite::CheckReplayAndServer(groupJid, myJid);

    const std::string quoted = "\"" + group.Name + "\"";
    std::vector<itypes::WhatsMessage> lines;
    // A group the account created gets a single line at the later time. Otherwise there are two:
    // who created the group, at the first reading, and who added the account, at the later time.
    if (chat.IsOwn) {
        lines.push_back(
            customLine(client, groupJid, myJid, convationTime, "您创建了 " + quoted + " 群组"));
    } else {
        // The name is resolved once and used in both lines, so they name the same person alike.
        const std::string ownerName = groupOwnerName(client, group.OwnerJid, myJid);
        lines.push_back(customLine(client, groupJid, myJid,
                                   itypes::DateTime::FromLocal(firstReading),
                                   ownerName + " 创建了 " + quoted + " 群组"));
        lines.push_back(
            customLine(client, groupJid, myJid, convationTime, ownerName + " 添加了您 "));
    }
    (void)isqlLite::SaveOrUpdateMessage(lines);

    // The front end gets the stored chat, not the local one, so it sees what the store holds. If
    // the chat cannot be read back, no message is sent.
    if (auto stored = isqlLite::QueryOneChatWithLastMessage(groupJid, myJid, true))
        MessageSender->SendNewGroupMessage(iutils::ToJson(*stored));
}

}  // namespace corvane
