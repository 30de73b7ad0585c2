// Incoming messages, media and receipts end to end, as a front end sees them: each build of the
// service against the sandbox network, which plays the contacts' phones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/json.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
using e2e::ExpectEvents;
using e2e::NextEvent;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000011";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000012";
const std::string kBobJid = kBob + "@s.whatsapp.net";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Messages : public e2e::PairedAccount {
  protected:
    Messages() : PairedAccount({kPhone, "Alice"}) {}

    // Sends a message through the network; the answer's message ID.
    std::string send(const json& body) { return control("messages", body).value("id", ""); }
    std::string text(const std::string& from, const std::string& to, const std::string& words) {
        return send({{"from", from}, {"to", to}, {"text", words}});
    }
    void receipt(const std::string& from, const std::string& chat, std::vector<std::string> ids,
                 const std::string& type) {
        control("receipts",
                {{"from", from}, {"to", kPhone}, {"chat", chat}, {"ids", ids}, {"type", type}});
    }
    std::filesystem::path resources() const {
        return std::filesystem::path(svc_->home()) / "brevant/resources";
    }
};

KESTRUNE_BOTH_BUILDS(Messages);

TEST_P(Messages, ChatsAreCreatedCountedAndAnnounced) {
    // A chat never seen before: created with one unread message and announced with it.
    const std::string first = text(kBob, kPhone, "one <1>");
    auto chat = support::ParseJson(expect("newChat"));
    EXPECT_EQ(chat["chatJid"], kBobJid);
    EXPECT_EQ(chat["unReadCount"], 1);
    EXPECT_EQ(chat["lastMessage"]["msgId"], first);
    EXPECT_EQ(chat["lastMessage"]["msg"], "{\"conversation\":\"one \\u003c1\\u003e\"}");
    EXPECT_EQ(expect("allUnReadCount"), "1");

    // A known chat: counted, and the message itself is announced.
    const std::string second = text(kBob, kPhone, "two");
    EXPECT_EQ(expect("chatIsReply"), json({{"chatJid", kBobJid}, {"jid", kCid}}).dump());
    EXPECT_EQ(support::ParseJson(expect("message"))["msgId"], second);
    EXPECT_EQ(expect("allUnReadCount"), "2");

    // The account's own phone writes to Bob: stored as from-me, not unread, no reply notice.
    const std::string mine = text(kPhone, kBob, "mine");
    auto own = support::ParseJson(expect("message"));
    EXPECT_EQ(own["msgId"], mine);
    EXPECT_EQ(own["fromMe"], true);
    EXPECT_EQ(own["senderJid"], kCid);
    EXPECT_EQ(expect("allUnReadCount"), "2");

    // A protocol message (a revocation) changes nothing and sends nothing: the next events are
    // those of the text after it.
    send({{"from", kBob}, {"to", kPhone}, {"message", {{"protocolMessage", {{"type", 0}}}}}});
    text(kBob, kPhone, "three");
    expect("chatIsReply");
    expect("message");
    EXPECT_EQ(expect("allUnReadCount"), "3");

    // Deleted on the phone: the next message is stored and counted, and the chat is announced
    // again with its deleted mark.
    control("events", {{"device", device_}, {"kind", "deleteChat"}, {"chat", kBobJid}});
    expect("deleteChat");
    text(kBob, kPhone, "four");
    auto revived = support::ParseJson(expect("newChat"));
    EXPECT_EQ(revived["isDel"], true) << revived.dump();
    EXPECT_EQ(revived["unReadCount"], 4);
    // A deleted chat's messages are not in the account's total.
    EXPECT_EQ(expect("allUnReadCount"), "0");

    EXPECT_EQ(sql("select unread_count||'|'||is_del from whats_chat_list"), "4|1\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_message where my_jid='" + kCid + "'"), "5\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_message where msg_type='ProtocolMessage'"),
              "0\n");
}

TEST_P(Messages, MediaOfEachKindIsKeptUnderTheChatsFolder) {
    struct Case {
        std::string kind, fileName, file;  // file: the name it is kept under, empty for none
    };
    const std::vector<Case> cases = {
        {"image", "", ".jpg"}, {"video", "", ".mp4"},
        {"audio", "", ".ogg"}, {"document", "report.final.pdf", ".pdf"},
        {"sticker", "", ""},
    };
    const auto folder = resources() / "message" / kBobJid / kCid;
    for (const auto& c : cases) {
        const std::string bytes = "the " + c.kind + " bytes \x01\x02";
        json media = {{"kind", c.kind}, {"dataBase64", base::Base64Encode(bytes)}};
        if (!c.fileName.empty())
            media["fileName"] = c.fileName;
        const std::string id = send({{"from", kBob}, {"to", kPhone}, {"media", media}});
        const bool firstOfChat = &c == cases.data();
        if (!firstOfChat)
            expect("chatIsReply");
        auto announced = support::ParseJson(expect(firstOfChat ? "newChat" : "message"));
        auto message = firstOfChat ? announced["lastMessage"] : announced;
        EXPECT_EQ(message["msgId"], id);
        const std::string path = message.value("fileUrl", "");
        if (c.file.empty()) {
            EXPECT_EQ(path, "") << c.kind;
            EXPECT_FALSE(std::filesystem::exists(folder / id)) << c.kind;
        } else {
            EXPECT_EQ(path, (folder / (id + c.file)).string()) << c.kind;
            EXPECT_EQ(readFile(folder / (id + c.file)), bytes) << c.kind;
        }
        while (auto ev = NextEvent(*st_, 2s)) {
            if (ev->name == "allUnReadCount")
                break;
        }
    }
}

TEST_P(Messages, ReceiptsMoveStatusesForwardOnly) {
    const std::string m1 = text(kBob, kPhone, "one");
    ExpectEvents(*st_, {"newChat", "allUnReadCount"});
    const std::string m2 = text(kBob, kPhone, "two");
    ExpectEvents(*st_, {"chatIsReply", "message", "allUnReadCount"});
    const auto statusOf = [&](const std::string& id) {
        return sql("select status from whats_chat_message where msg_id='" + id + "'");
    };

    // Read on the account's phone: status 4, and the front end hears of the chat's count and the
    // total that the reading lowered.
    receipt(kPhone, kBobJid, {m1}, "read-self");
    EXPECT_EQ(support::ParseJson(expect("messageStatus")),
              json::parse(R"([{"chatJid":")" + kBobJid + R"(","msgId":")" + m1 + R"(","myJid":")" +
                          kCid + R"(","status":4}])"));
    EXPECT_EQ(expect("chatUnReadCount"), json({{"chatJid", kBobJid}, {"unReadCount", 1}}).dump());
    EXPECT_EQ(expect("allUnReadCount"), "1");
    EXPECT_EQ(statusOf(m1), "4\n");

    // Types outside the mapping and receipts without IDs do nothing at all: the next event is
    // that of the read receipt after them.
    receipt(kPhone, kBobJid, {m2}, "played-self");
    receipt(kBob, kBobJid, {}, "read");
    receipt(kBob, kBobJid, {m1, m2}, "read");
    auto statuses = support::ParseJson(expect("messageStatus"));
    ASSERT_EQ(statuses.size(), 2u) << statuses.dump();
    EXPECT_EQ(statuses[1]["status"], 4);
    EXPECT_EQ(expect("chatUnReadCount"), json({{"chatJid", kBobJid}, {"unReadCount", 0}}).dump());

    // A late delivery receipt moves nothing back; played moves on.
    receipt(kBob, kBobJid, {m1}, "");
    EXPECT_EQ(support::ParseJson(expect("messageStatus"))[0]["status"], 4);
    receipt(kBob, kBobJid, {m2}, "played");
    EXPECT_EQ(support::ParseJson(expect("messageStatus"))[0]["status"], 5);
    expect("chatUnReadCount");
    EXPECT_EQ(statusOf(m1) + statusOf(m2), "4\n5\n");
    // Logged: every receipt with a known type or without IDs (five of the six).
    EXPECT_TRUE(
        support::Eventually([&] { return logged("接收到了消息接收事件").size() == 5; }, 5s));
}

TEST_P(Messages, NewChatsBringTheirPictureWithinTenSeconds) {
    struct Case {
        std::string phone;
        json picture;  // extra members of the picture
        bool kept;
    };
    const std::vector<Case> cases = {
        {"8613900000021", json::object(), true},
        {"8613900000022", {{"failStatus", 500}}, false},
        {"8613900000023", {{"delayMs", 12000}}, false},
    };
    for (const auto& c : cases) {
        json body = {{"jid", c.phone}, {"jpegBase64", base::Base64Encode("jpeg of " + c.phone)}};
        body.update(c.picture);
        const std::string url = control("pictures", body).value("url", "");
        text(c.phone, kPhone, "hello");
        auto chat = support::ParseJson(expect("newChat", 20s));
        const std::string head =
            chat["headUrl"].is_string() ? chat["headUrl"].get<std::string>() : "";
        const auto file = resources() / "headerImg" / (c.phone + "@s.whatsapp.net") /
                          std::filesystem::path(url).filename();
        if (c.kept) {
            EXPECT_EQ(head, file.string()) << support::CurrentLogText(svc_->home());
            EXPECT_EQ(readFile(file), "jpeg of " + c.phone);
        } else {
            EXPECT_EQ(head, "") << c.phone;
            EXPECT_FALSE(std::filesystem::exists(file)) << c.phone;
            const std::string name = "/pictures/" + file.filename().string();
            EXPECT_TRUE(support::Eventually(
                [&] {
                    for (const auto& m : logged("下载图片失败http"))
                        if (m.ends_with(name))
                            return true;
                    return false;
                },
                5s))
                << c.phone;
        }
        expect("allUnReadCount");
    }
}

// Messages that the store passes over (one without any member; on the earlier build one of a kind
// of the later schema) count as unread when they first come, and not when the network delivers
// the same message again.
TEST_P(Messages, MessagesTheStoreSkipsCountOnceHoweverOftenTheyCome) {
    const auto total = [&] {
        while (auto ev = NextEvent(*st_)) {
            if (ev->name == "allUnReadCount")
                return ev->data;
        }
        return std::string("none");
    };
    const json none = {
        {"from", kBob}, {"to", kPhone}, {"id", "3AEMPTY01"}, {"message", json::object()}};
    const json later = {{"from", kBob},
                        {"to", kPhone},
                        {"id", "3ALATER01"},
                        {"message", {{"pollResultSnapshotMessage", json::object()}}}};
    send(none);
    EXPECT_EQ(total(), "1");
    send(none);
    EXPECT_EQ(total(), "1");
    send(later);
    EXPECT_EQ(total(), "2");
    send(later);
    send(none);
    EXPECT_EQ(total(), "2");
    EXPECT_EQ(total(), "2");
    EXPECT_EQ(sql("select unread_count from whats_chat_list where chat_jid='" + kBobJid + "'"),
              "2\n");
    EXPECT_EQ(sql("select group_concat(msg_type) from whats_chat_message"),
              current() ? "PollResultSnapshotMessage\n" : "\n");
}

TEST_P(Messages, KindsOfTheLaterSchemaAreUnknownToTheEarlierBuild) {
    const std::string id = send({{"from", kBob},
                                 {"to", kPhone},
                                 {"message", {{"pollResultSnapshotMessage", json::object()}}}});
    auto chat = support::ParseJson(expect("newChat"));
    if (current()) {
        EXPECT_EQ(chat["lastMessage"]["msgType"], "PollResultSnapshotMessage");
    } else {
        // The earlier build sees no member it knows: a message without a kind is not stored.
        EXPECT_TRUE(chat["lastMessage"].is_null()) << chat.dump();
        EXPECT_EQ(sql("select count(*) from whats_chat_message"), "0\n");
    }
}

}  // namespace
