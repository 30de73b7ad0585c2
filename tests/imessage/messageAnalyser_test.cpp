// Message analysis and media download against a scripted client and a real store in a home of its
// own.
#include "imessage/messageAnalyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imessage/downloadConsumer.h"
#include "isqlLite/storeFixture.h"
#include "isqlLite/whatsMessage.h"
#include "isqlLite/whatsProfile.h"
#include "support/scriptedClient.h"
#include "wa/messageJson.h"
#include "wa/messageKinds.h"
#include "wa/store.h"

namespace {

using json = nlohmann::ordered_json;

const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kBob = "8613900000002@s.whatsapp.net";
const std::string kCarol = "8613900000003@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";

wa::JID jidOf(const std::string& text, uint16_t device = 0) {
    auto jid = wa::ParseJID(text);
    EXPECT_TRUE(jid) << text;
    jid->Device = device;
    return *jid;
}

waproto::Message messageOf(const json& form) {
    waproto::Message m;
    auto read = wa::MessageFromJson(form, m);
    EXPECT_TRUE(read) << form.dump() << ": " << read.error();
    return m;
}

class Analysis : public storetest::StoreTest {
  protected:
    static wa::events::Message event(const json& form, const std::string& id = "M1",
                                     const std::string& chat = kBob,
                                     const std::string& sender = kBob, bool fromMe = false) {
        wa::events::Message e;
        e.Info.Chat = jidOf(chat);
        e.Info.Sender = jidOf(sender, 5);
        e.Info.IsFromMe = fromMe;
        e.Info.ID = id;
        e.Info.Timestamp = 1714557600;  // 2024-05-01 18:00:00 in Shanghai
        e.Message = std::make_shared<waproto::Message>(messageOf(form));
        return e;
    }

    std::filesystem::path mediaFile(const std::string& chat, const std::string& name) const {
        return home_ / "brevant/resources/message" / chat / kMe / name;
    }

    // A client of the account kMe whose media server hands out `media` and counts the fetches.
    Analysis() {
        client.jid = jidOf(kMe, 2);
        client.contacts = std::make_shared<support::ScriptedContacts>();
        client.media = "media bytes";
    }
    support::ScriptedClient client;
};

const json kImage = {
    {"imageMessage", {{"caption", "a<b"}, {"mediaKey", "AAEC"}, {"directPath", "/media/x.enc"}}}};

// The kind is the first present member in the schema's order, with every later member present
// as well (the schema's order itself is checked with the client library's tests).
TEST(MessageKinds, TheFirstPresentMemberInDeclarationOrderNamesTheKind) {
    const auto& d = *waproto::Message::descriptor();
    ASSERT_EQ(static_cast<size_t>(d.field_count()), kinds::MessageKinds.size());
    for (int i = 0; i < d.field_count(); ++i) {
        waproto::Message withLater;
        for (int k = i; k < d.field_count(); ++k)
            kinds::SetPresent(withLater, *d.field(k));
        EXPECT_EQ(imessage::AnalysisMessageType(withLater), kinds::MessageKinds[i]);
    }
    EXPECT_EQ(imessage::AnalysisMessageType(waproto::Message{}), "");
}

TEST(MessageKinds, ContentIsTheMessageJsonInTheServicesForm) {
    auto m = messageOf({{"imageMessage",
                         {{"URL", "https://m/x?a=1&b=2"},
                          {"caption", "a<b>"},
                          {"fileLength", 4294967296},
                          {"mediaKey", "AAEC"}}},
                        {"messageContextInfo", json::object()}});
    EXPECT_EQ(imessage::AnalysisMessageType(m), "ImageMessage");
    const auto text = imessage::AnalysisMessageContent(m);
    EXPECT_NE(text.find("\"URL\":\"https://m/x?a=1\\u0026b=2\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"caption\":\"a\\u003cb\\u003e\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"fileLength\":4294967296"), std::string::npos) << text;
    EXPECT_NE(text.find("\"mediaKey\":\"AAEC\""), std::string::npos) << text;
    EXPECT_LT(text.find("imageMessage"), text.find("messageContextInfo")) << text;
}

TEST_F(Analysis, ALiveTextBecomesOneDeliveredRecordOfTheShortJids) {
    auto records =
        imessage::AnalysisNewMessage(event({{"conversation", "hi"}}, "M1", kGroup, kCarol), client);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.MsgId, "M1");
    EXPECT_EQ(r.ChatJid, kGroup);
    EXPECT_EQ(r.SenderJid, kCarol) << "the sender's device number is dropped";
    EXPECT_EQ(r.MyJid, kMe);
    EXPECT_EQ(r.MsgType, "Conversation");
    EXPECT_EQ(r.Msg, "{\"conversation\":\"hi\"}");
    EXPECT_EQ(r.Status, 3);
    EXPECT_FALSE(r.FromMe);
    ASSERT_TRUE(r.SendTime);
    EXPECT_EQ(r.SendTime->String(), "2024-05-01T18:00:00+08:00");
    EXPECT_EQ(r.FileUrl, "");
    EXPECT_EQ(client.downloads, 0);
}

TEST_F(Analysis, SkippedKindsGiveNothingAndFetchNothing) {
    for (const json& form :
         {json{{"protocolMessage", {{"type", 0}}}},
          json{{"senderKeyDistributionMessage", json::object()}},
          json{{"fastRatchetKeySenderKeyDistributionMessage", json::object()}}}) {
        EXPECT_TRUE(imessage::AnalysisNewMessage(event(form), client).empty()) << form.dump();
    }
    EXPECT_EQ(client.downloads, 0);
}

TEST_F(Analysis, MediaFilesAreNamedByTheMessageAndKind) {
    struct Case {
        json form;
        std::string file;  // empty: no file
    };
    const std::vector<Case> cases = {
        {kImage, "X.jpg"},
        {{{"videoMessage", {{"mediaKey", "AAEC"}}}}, "X.mp4"},
        {{{"audioMessage", {{"mediaKey", "AAEC"}}}}, "X.ogg"},
        {{{"documentMessage", {{"fileName", "report.final.pdf"}}}}, "X.pdf"},
        {{{"documentMessage", {{"fileName", "README"}}}}, "X.README"},
        {{{"documentMessage", {{"fileName", "a?b/c.tar.gz?x=1"}}}}, "X.gz"},
        {{{"documentMessage", {{"title", "no name"}}}}, "X.bin"},
        {{{"stickerMessage", {{"mediaKey", "AAEC"}}}}, ""},
    };
    for (const auto& c : cases) {
        const std::string chat = "c" + std::to_string(&c - cases.data()) + "@s.whatsapp.net";
        auto records = imessage::AnalysisNewMessage(event(c.form, "X", chat, chat), client);
        ASSERT_EQ(records.size(), 1u);
        if (c.file.empty()) {
            EXPECT_EQ(records[0].FileUrl, "") << c.form.dump();
            continue;
        }
        EXPECT_EQ(records[0].FileUrl, mediaFile(chat, c.file).string()) << c.form.dump();
        std::ifstream in(mediaFile(chat, c.file));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "media bytes");
    }
    EXPECT_EQ(client.downloads, static_cast<int>(cases.size()) - 1) << "a sticker is not fetched";
}

TEST_F(Analysis, AStoredPathOrAFileOnDiskIsUsedWithoutDownloading) {
    auto first = imessage::AnalysisNewMessage(event(kImage, "X"), client);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(client.downloads, 1);
    // The file is on disk but the store does not know it yet: the file is taken as it is.
    client.media = "other bytes";
    auto again = imessage::AnalysisNewMessage(event(kImage, "X"), client);
    EXPECT_EQ(again[0].FileUrl, first[0].FileUrl);
    EXPECT_EQ(client.downloads, 1);
    // Stored with a path elsewhere: the stored path wins, whatever is on disk.
    auto stored = first[0];
    stored.FileUrl = "/elsewhere/X.jpg";
    isqlLite::SaveOrUpdateMessage({stored});
    std::filesystem::remove(mediaFile(kBob, "X.jpg"));
    EXPECT_EQ(imessage::AnalysisNewMessage(event(kImage, "X"), client)[0].FileUrl,
              "/elsewhere/X.jpg");
    EXPECT_EQ(client.downloads, 1);
}

TEST_F(Analysis, AFailedDownloadKeepsTheMessageWithoutAFileAndIsLogged) {
    client.media.reset();
    auto records = imessage::AnalysisNewMessage(event(kImage, "X"), client);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].FileUrl, "");
    EXPECT_FALSE(std::filesystem::exists(mediaFile(kBob, "X.jpg")));
    EXPECT_EQ(logs("info", "下载文件失败"),
              std::vector<std::string>{"下载文件失败media server answered 404"});
}

TEST_F(Analysis, NamesThatWouldLeaveTheirFolderAreRefused) {
    struct Case {
        std::string id, chatUser, chatServer;
    };
    const std::vector<Case> cases = {
        {"../../../escaped", "8613900000002", "s.whatsapp.net"},
        {"a/b", "8613900000002", "s.whatsapp.net"},
        {"X", "8613900000002", "s.whatsapp.net/../../escaped"},
        {"X", "a\\b", "s.whatsapp.net"},
    };
    for (const auto& c : cases) {
        wa::events::Message e = event(kImage, c.id);
        e.Info.Chat = wa::JID{c.chatUser, 0, 0, 0, c.chatServer};
        auto records = imessage::AnalysisNewMessage(e, client);
        ASSERT_EQ(records.size(), 1u) << c.id << " " << c.chatServer;
        EXPECT_EQ(records[0].FileUrl, "") << c.id << " " << c.chatServer;
    }
    EXPECT_EQ(client.downloads, 0);
    EXPECT_EQ(logs("info", "拒绝不安全的文件路径").size(), cases.size());
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home_))
        files.push_back(f.path().filename().string());
    EXPECT_EQ(std::count(files.begin(), files.end(), "escaped.jpg"), 0);
}

// ---- history ----------------------------------------------------------------------------------

class History : public Analysis {
  protected:
    // One history message in the history schema's JSON form.
    void add(json info) { items_.push_back({{"message", std::move(info)}}); }
    static json key(const std::string& chat, const std::string& id, bool fromMe) {
        return {{"remoteJid", chat}, {"fromMe", fromMe}, {"id", id}};
    }
    void analyse() {
        waproto::Conversation conversation;
        auto read = wa::MessageFromJson(json{{"id", "c"}, {"messages", items_}}, conversation);
        ASSERT_TRUE(read) << read.error();
        imessage::AnalysisAndSaveHisMessage(conversation.messages(), kMe, client, {});
    }
    // "msg_id|sender_jid|msg_type|status|send_time|msg" of every stored message, by id.
    std::vector<std::string> rows() {
        return column(
            "select msg_id||'|'||sender_jid||'|'||msg_type||'|'||status||'|'||send_time||'|'||msg "
            "from whats_chat_message order by id");
    }

    json items_ = json::array();
};

TEST_F(History, SendersStatusesAndTimesOfMessagesWithContent) {
    add({{"key", key(kBob, "H1", false)},
         {"message", {{"conversation", "from bob"}}},
         {"messageTimestamp", 1714557600}});
    add({{"key", key(kBob, "H2", true)},
         {"message", {{"conversation", "mine"}}},
         {"messageTimestamp", 1714557601},
         {"status", 4}});
    add({{"key", key(kGroup, "H3", false)},
         {"participant", kCarol},
         {"message", {{"extendedTextMessage", {{"text", "in group"}}}}},
         {"messageTimestamp", 1714557602}});
    add({{"key", key(kGroup, "H4", false)},
         {"message", {{"protocolMessage", {{"type", 0}}}}},
         {"messageTimestamp", 1714557603}});
    analyse();
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "H1|" + kBob + "|Conversation|3|2024-05-01 18:00:00+08:00|" +
                              "{\"conversation\":\"from bob\"}",
                          "H2|" + kMe + "|Conversation|4|2024-05-01 18:00:01+08:00|" +
                              "{\"conversation\":\"mine\"}",
                          "H3|" + kCarol + "|ExtendedTextMessage|3|2024-05-01 18:00:02+08:00|" +
                              "{\"extendedTextMessage\":{\"text\":\"in group\"}}",
                      }));
}

// The phone names a group member's message's sender in the message's key; some history messages
// carry it beside the key too. Either way the history copy of a message stored live is the same
// record: its status is updated and the backend is not told a second time.
TEST_F(History, AGroupMembersMessageHasTheSenderItsLiveCopyHad) {
    struct Case {
        const char* what;
        std::optional<std::string> beside;  // the participant beside the key
        std::string inKey;                  // the key's participant
    };
    const Case cases[] = {
        {"in the key only", std::nullopt, kCarol},
        {"empty beside the key", "", kCarol},
        {"beside the key", kCarol, ""},
        {"beside the key and in it", kCarol, kCarol},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "G" + std::to_string(++n);
        isqlLite::SaveOrUpdateMessage(imessage::AnalysisNewMessage(
            event({{"conversation", "hi"}}, id, kGroup, kCarol), client));
        json k = key(kGroup, id, false);
        if (!c.inKey.empty())
            k["participant"] = c.inKey;
        json info = {{"key", k},
                     {"message", {{"conversation", "hi"}}},
                     {"messageTimestamp", 1714557600},
                     {"status", 4}};
        if (c.beside)
            info["participant"] = *c.beside;
        add(info);
    }
    // A group the account created, as the phone lists it: the creator in the key.
    json created = key(kGroup, "C1", false);
    created["participant"] = kMe;
    add({{"key", created},
         {"messageTimestamp", 1714557600},
         {"messageStubType", 20},
         {"messageStubParameters", {"Team"}}});
    analyse();
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "G1|" + kCarol + "|Conversation|4|2024-05-01 18:00:00+08:00|" +
                              "{\"conversation\":\"hi\"}",
                          "G2|" + kCarol + "|Conversation|4|2024-05-01 18:00:00+08:00|" +
                              "{\"conversation\":\"hi\"}",
                          "G3|" + kCarol + "|Conversation|4|2024-05-01 18:00:00+08:00|" +
                              "{\"conversation\":\"hi\"}",
                          "G4|" + kCarol + "|Conversation|4|2024-05-01 18:00:00+08:00|" +
                              "{\"conversation\":\"hi\"}",
                          "C1|" + kMe + "|GROUP_CREATE|4|2024-05-01 18:00:00+08:00|" +
                              "您 创建了 \"Team\" 群组",
                      }))
        << "one record a message";
    EXPECT_EQ(one("select count(*) from whats_task_quene where task_type='newMessage'"), "4")
        << "one backend task a message";
}

TEST_F(History, GroupNoticesNameTheirMembers) {
    isqlLite::UpsertWhatsProfile("Carol Profile", "", "", kCarol, kMe);
    client.contacts->book[kBob] = wa::ContactInfo{true, "Bob", "Bob Full", "", ""};
    const std::string dave = "8613900000004@s.whatsapp.net";
    auto stub = [&](const std::string& id, const char* participant, int type,
                    const std::string& parameter) {
        json info = {{"key", key(kGroup, id, false)},
                     {"messageTimestamp", 1714557600},
                     {"messageStubType", type},
                     {"messageStubParameters", {parameter}}};
        if (participant)
            info["participant"] = participant;
        add(info);
    };
    stub("G1", kMe.c_str(), 20, "Team");
    stub("G2", nullptr, 20, "Team");
    stub("G3", kCarol.c_str(), 20, "Team");
    stub("G4", dave.c_str(), 20, "Team");
    stub("A1", kBob.c_str(), 27, kMe);
    stub("A2", kBob.c_str(), 27, dave);
    stub("S1", kBob.c_str(), 21, "new subject");
    analyse();
    EXPECT_EQ(
        rows(),
        (std::vector<std::string>{
            "G1|" + kMe + "|GROUP_CREATE|4|2024-05-01 18:00:00+08:00|您 创建了 \"Team\" 群组",
            "G2|" + kGroup +
                "|GROUP_CREATE|4|2024-05-01 18:00:00+08:00|群组创建人 创建了 \"Team\" 群组",
            "G3|" + kCarol +
                "|GROUP_CREATE|4|2024-05-01 18:00:00+08:00|Carol Profile 创建了 \"Team\" 群组",
            "G4|" + dave + "|GROUP_CREATE|4|2024-05-01 18:00:00+08:00|" + dave +
                " 创建了 \"Team\" 群组",
            "A1|" + kBob + "|GROUP_PARTICIPANT_ADD|4|2024-05-01 18:00:01+08:00|Bob Full 添加了您",
        }));
    // The notices stay local: none went to the sync queue.
    EXPECT_EQ(one("select count(*) from whats_task_quene where task_type='newMessage'"), "0");
}

TEST_F(History, AFailedLookupOnlyChangesTheName) {
    client.contacts->answer = std::unexpected(std::string("the address book is locked"));
    add({{"key", key(kGroup, "G1", false)},
         {"participant", kBob},
         {"messageTimestamp", 1714557600},
         {"messageStubType", 20},
         {"messageStubParameters", {"Team"}}});
    analyse();
    EXPECT_EQ(one("select msg from whats_chat_message"), kBob + " 创建了 \"Team\" 群组");
    EXPECT_EQ(logs("info", "获取联系人失败"),
              std::vector<std::string>{"获取联系人失败the address book is locked"});
}

TEST_F(History, AFailureEndsTheConversationButKeepsWhatCameBeforeAndRemovesTheAccountsNotices) {
    itypes::WhatsMessage notice;
    notice.MsgId = "N1";
    notice.ChatJid = kGroup;
    notice.SenderJid = kMe;
    notice.MyJid = kMe;
    notice.MsgType = "custom";
    auto othersNotice = notice;
    othersNotice.MsgId = "N2";
    othersNotice.MyJid = "8613800000099@s.whatsapp.net";
    isqlLite::SaveOrUpdateMessage({notice, othersNotice});
    for (int i = 1; i <= 5; ++i) {
        json info = {{"key", key(kBob, "H" + std::to_string(i), false)},
                     {"message", {{"conversation", "m" + std::to_string(i)}}},
                     {"messageTimestamp", 1714557600 + i}};
        if (i == 3)
            info.erase("messageTimestamp");
        add(info);
    }
    analyse();
    EXPECT_EQ(column("select msg_id from whats_chat_message order by id"),
              (std::vector<std::string>{"N2", "H1", "H2"}))
        << "the notices of the account being synced go, another account's stay";
    EXPECT_EQ(logs("info", "解析历史消息异常"),
              std::vector<std::string>{"解析历史消息异常the history message H3 has no timestamp"});
}

TEST_F(History, AParticipantThatIsNoJidEndsTheConversation) {
    add({{"key", key(kGroup, "G1", false)},
         {"participant", "a.b.c@s.whatsapp.net"},
         {"messageTimestamp", 1714557600},
         {"messageStubType", 20},
         {"messageStubParameters", {"Team"}}});
    add({{"key", key(kBob, "H2", false)},
         {"message", {{"conversation", "after"}}},
         {"messageTimestamp", 1714557601}});
    analyse();
    EXPECT_EQ(one("select count(*) from whats_chat_message"), "0");
    EXPECT_EQ(logs("info", "解析历史消息异常").size(), 1u);
}

}  // namespace
