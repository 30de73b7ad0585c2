// Sending messages end to end, as a front end does it: POST /api/send to each build of the
// service, and what the sandbox network saw arrive (the message, its media as uploaded), what the
// service stored and what its event stream told.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/files.h"
#include "support/http.h"
#include "support/json.h"
#include "support/logReader.h"
#include "wa/mediaCrypto.h"

using namespace std::chrono_literals;
using e2e::NextEvent;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPhone = "8613800000041";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000042";
const std::string kBobJid = kBob + "@s.whatsapp.net";

// Bytes that are not text, so that a file that was read or decrypted wrongly shows.
std::string bytesOf(const std::string& name, std::size_t size) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; out.size() < size; ++i)
        out += static_cast<char>((name[i % name.size()] + i * 7) & 0xff);
    return out;
}

struct Kind {
    int type;
    std::string member;  // of the message
    wa::MediaKind media;
};
const Kind kDocument{2, "documentMessage", wa::MediaKind::Document};
const Kind kImage{3, "imageMessage", wa::MediaKind::Image};
const Kind kVideo{4, "videoMessage", wa::MediaKind::Video};

class Sending : public e2e::PairedAccount {
  protected:
    Sending() : PairedAccount({kPhone, "Alice"}) {}

    support::Response post(const json& body) {
        return support::Request(svc_->port(), "POST", "/api/send", body.dump(), {}, 60s);
    }
    // Sends through the service; the ID it answered, empty when it did not answer "001".
    std::string send(int type, const std::string& text, const std::string& fileUrl = "",
                     const std::string& to = kBobJid) {
        auto r = post({{"Jid", device_},
                       {"To_jid", to},
                       {"Type", type},
                       {"Text", text},
                       {"File_url", fileUrl}});
        auto answer = support::ParseJson(r.Body);
        EXPECT_EQ(r.Status, 200) << r.Body << support::CurrentLogText(svc_->home());
        if (r.Status != 200 || answer.value("code", "") != "001")
            return "";
        EXPECT_EQ(answer["msg"], "请求成功");
        return answer["data"].get<std::string>();
    }
    // The message the network recorded under the ID; null when it has none.
    json sentMessage(const std::string& id) {
        auto r = sandbox_.Request("GET", "/sandbox/log?kind=message&device=" + device_);
        EXPECT_EQ(r.Status, 200) << r.Body;
        for (const auto& entry : support::ParseJson(r.Body)) {
            if (entry.value("id", "") == id) {
                EXPECT_EQ(entry["to"], kBobJid);
                return entry["message"];
            }
        }
        return nullptr;
    }
    int sentCount() {
        return static_cast<int>(
            support::ParseJson(
                sandbox_.Request("GET", "/sandbox/log?kind=message&device=" + device_).Body)
                .size());
    }
    // The content of a media member as the recipient gets it: fetched from its URL, checked and
    // decrypted with its key.
    static std::string opened(const json& media, wa::MediaKind kind) {
        auto file = support::RequestUrl("GET", media.value("URL", ""));
        EXPECT_EQ(file.Status, 200) << media.dump();
        auto key = base::Base64Decode(media.value("mediaKey", ""));
        auto enc = base::Base64Decode(media.value("fileEncSHA256", ""));
        auto sha = base::Base64Decode(media.value("fileSHA256", ""));
        if (!key || !enc || !sha || enc->empty() || sha->empty())
            return "<no keys>";
        auto content = wa::DecryptMedia(file.Body, *key, kind, *enc, *sha);
        return content ? *content : "<" + content.error() + ">";
    }
    // The message object of the next "newChat" or "slfSendMessage".
    json announced() {
        auto ev = NextEvent(*st_, 15s);
        if (!ev)
            return nullptr;
        if (ev->name == "newChat")
            return support::ParseJson(ev->data)["lastMessage"];
        EXPECT_EQ(ev->name, "slfSendMessage");
        return support::ParseJson(ev->data);
    }
    std::string file(const std::string& relative, const std::string& bytes) {
        const fs::path path = files_.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    fs::path chatFolder() const {
        return fs::path(svc_->home()) / "brevant/resources/message" / kBobJid / kCid;
    }
    // A file the sandbox serves over HTTP (as a profile picture of a JID nobody writes to).
    std::string served(const std::string& jid, const std::string& bytes) {
        auto r =
            sandbox_.Request("POST", "/sandbox/pictures",
                             json{{"jid", jid}, {"jpegBase64", base::Base64Encode(bytes)}}.dump());
        EXPECT_EQ(r.Status, 200) << r.Body;
        // The answer names the host as the request did, without the port.
        const std::string url = support::ParseJson(r.Body).value("url", "");
        const auto path = url.find("/pictures/");
        if (path == std::string::npos)
            return "";
        return "http://127.0.0.1:" + std::to_string(sandbox_.Port()) + url.substr(path);
    }
    // The stored JSON of a message member uses the schema's names of the build.
    std::string urlName() const { return current() ? "URL" : "url"; }
    std::string shaName() const { return current() ? "fileSHA256" : "fileSha256"; }

    support::TempDir files_{"send-files"};
};

KESTRUNE_BOTH_BUILDS(Sending);

TEST_P(Sending, EachKindFromALocalPathArrivesAsSent) {
    struct Case {
        Kind kind;
        std::string path, text;
        std::string title, extension;  // title: documents only
    };
    const std::vector<Case> cases = {
        // No extension, and one whose only dot is in a folder name: the copy is the ID alone.
        {kDocument, "report", "not a caption", "report", ""},
        {kImage, "pics.v2/photo", "", "", ""},
        {kVideo, "clip.mp4", "look <here>", "", ".mp4"},
    };
    const std::string words = send(1, "hello <Bob>");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(sentMessage(words), json({{"conversation", "hello <Bob>"}}));
    EXPECT_EQ(announced()["msgId"], words);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.member);
        const std::string bytes = bytesOf(c.kind.member, 300 * 1024 + 5);
        const std::string id = send(c.kind.type, c.text, file(c.path, bytes));
        ASSERT_FALSE(id.empty());

        // What the contact's phone gets: the member with its fields, and a file that opens.
        const json message = sentMessage(id);
        ASSERT_TRUE(message.contains(c.kind.member)) << message.dump();
        const json& media = message[c.kind.member];
        EXPECT_EQ(opened(media, c.kind.media), bytes);
        EXPECT_EQ(media["fileLength"], bytes.size());
        if (c.kind.type == kDocument.type) {
            EXPECT_EQ(media["title"], c.title);
            EXPECT_EQ(media["fileName"], c.title);
            EXPECT_FALSE(media.contains("caption"));
            EXPECT_FALSE(media.contains("mimetype"));
        } else {
            EXPECT_EQ(media["caption"], c.text);
            EXPECT_EQ(media["mimetype"], c.kind.type == kImage.type ? "image/jpeg" : "video/mp4");
        }

        // What the service keeps: its copy of the file and the message as it went out, in the
        // build's own member names.
        const fs::path copy = chatFolder() / (id + c.extension);
        EXPECT_EQ(support::ReadFile(copy), bytes);
        const json shown = announced();
        EXPECT_EQ(shown["msgId"], id);
        EXPECT_EQ(shown["fileUrl"], copy.string());
        EXPECT_EQ(shown["status"], 2);
        EXPECT_EQ(shown["fromMe"], true);
        const json stored = support::ParseJson(shown.value("msg", ""))[c.kind.member];
        EXPECT_EQ(stored[urlName()], media["URL"]) << stored.dump();
        EXPECT_EQ(stored[shaName()], media["fileSHA256"]) << stored.dump();
    }
    EXPECT_EQ(
        sql("select count(*) from whats_chat_message where from_me=1 and my_jid='" + kCid + "'"),
        "4\n");
}

TEST_P(Sending, AUrlIsFetchedOnceAndSentAgainFromTheCache) {
    struct Case {
        Kind kind;
        std::string picturesOf, query;
    };
    const std::vector<Case> cases = {
        {kImage, "8613700000001", ""},
        {kVideo, "8613700000002", ""},
        {kDocument, "8613700000003", "?v=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.member);
        const std::string bytes = bytesOf(c.picturesOf, 200 * 1024);
        const std::string url = served(c.picturesOf, bytes) + c.query;
        const std::string first = send(c.kind.type, "from afar", url);
        ASSERT_FALSE(first.empty());
        const json firstShown = announced();

        // From now on the server fails: the second send can only come from the cache.
        auto broken = sandbox_.Request("POST", "/sandbox/pictures",
                                       json{{"jid", c.picturesOf}, {"failStatus", 500}}.dump());
        ASSERT_EQ(broken.Status, 200) << broken.Body;
        const std::string second = send(c.kind.type, "again", url);
        ASSERT_FALSE(second.empty());
        const json secondShown = announced();

        for (const auto& id : {first, second}) {
            const json message = sentMessage(id);
            ASSERT_TRUE(message.contains(c.kind.member)) << message.dump();
            EXPECT_EQ(opened(message[c.kind.member], c.kind.media), bytes);
        }
        // Both keep the cached file, named without the query; a document keeps the query.
        const std::string cached = firstShown.value("fileUrl", "");
        EXPECT_EQ(secondShown["fileUrl"], cached);
        EXPECT_TRUE(cached.starts_with(svc_->home() + "/brevant/resources/send/")) << cached;
        EXPECT_EQ(fs::path(cached).filename(), fs::path(url.substr(0, url.find('?'))).filename());
        EXPECT_EQ(support::ReadFile(cached), bytes);
        if (c.kind.type == kDocument.type) {
            EXPECT_EQ(sentMessage(second)["documentMessage"]["title"],
                      fs::path(url).filename().string());
        }
        EXPECT_EQ(sql("select original_url from whats_chat_message where msg_id='" + second + "'"),
                  url + "\n");
    }
    EXPECT_EQ(logged("要下载的图片地址为:").size(), cases.size());
}

TEST_P(Sending, WhatCannotBeSentSendsNothingAndFailsTheRequest) {
    const std::string gone = served("8613700000009", "x");
    ASSERT_EQ(sandbox_
                  .Request("POST", "/sandbox/pictures",
                           json{{"jid", "8613700000009"}, {"failStatus", 404}}.dump())
                  .Status,
              200);
    // An uppercase scheme is no URL but a local path, which names nothing.
    std::string upper = gone;
    upper.replace(0, 4, "HTTP");
    struct Case {
        int type;
        std::string fileUrl, logged;
    };
    const std::vector<Case> cases = {
        {kImage.type, upper, "发送消息报错了stat " + upper + ": no such file or directory"},
        {kImage.type, gone, "发送消息报错了the file \"" + gone + "\" could not be fetched"},
        {kVideo.type, files_.str(), "发送消息报错了read " + files_.str() + ": is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileUrl);
        auto r = post(
            {{"Jid", device_}, {"To_jid", kBobJid}, {"Type", c.type}, {"File_url", c.fileUrl}});
        EXPECT_EQ(r.Status, 500);
        EXPECT_EQ(r.Body, "");
        EXPECT_FALSE(logged(c.logged).empty()) << support::CurrentLogText(svc_->home());
    }
    EXPECT_EQ(sentCount(), 0);
    EXPECT_EQ(sql("select count(*) from whats_chat_list"), "0\n");
    EXPECT_EQ(logged("发送消息成功了").size(), 0u);
    e2e::ExpectQuiet(*st_, 500ms);
}

TEST_P(Sending, EveryAttemptFailingStoresNothingAndTheNextSendGoesThrough) {
    auto fault = sandbox_.Request("POST", "/sandbox/faults",
                                  json{{"device", device_}, {"op", "send"}, {"count", 20}}.dump());
    ASSERT_EQ(fault.Status, 200) << fault.Body;
    auto r = post({{"Jid", device_}, {"To_jid", kBobJid}, {"Type", 1}, {"Text", "lost"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(logged("发送whatsapp消息失败").size(), 21u);
    EXPECT_EQ(logged("开始调用wa客户端发送消息").size(), 20u);
    EXPECT_EQ(logged("发送消息报错了").size(), 1u);
    EXPECT_EQ(sentCount(), 0);
    EXPECT_EQ(sql("select count(*) from whats_chat_message"), "0\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_list"), "0\n");
    e2e::ExpectQuiet(*st_, 500ms);

    // The twenty attempts used the twenty faults up: the next send goes through at once.
    const std::string id = send(1, "found");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(sentMessage(id), json({{"conversation", "found"}}));
    EXPECT_EQ(logged("开始调用wa客户端发送消息").size(), 21u);
    EXPECT_EQ(logged("发送消息成功了").size(), 1u);
}

TEST_P(Sending, ATypeThatNamesNoKindIsAMalformedBodyAndSendsNothing) {
    const std::string path = file("photo.jpg", "jpeg");
    const json types[] = {9, 0, -1, nullptr};
    for (const json& type : types) {
        SCOPED_TRACE(type.dump());
        auto r = post({{"Jid", device_},
                       {"To_jid", kBobJid},
                       {"Type", type},
                       {"Text", "x"},
                       {"File_url", path}});
        EXPECT_EQ(r.Status, 400);
        EXPECT_EQ(r.Body, "");
    }
    auto r = post({{"Jid", device_}, {"To_jid", kBobJid}, {"Text", "no Type at all"}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(logged("发送wa消息失败,field Type: expected a message kind from 1 to 4").size(), 5u);
    EXPECT_EQ(logged("开始调用wa客户端发送消息").size(), 0u);
    EXPECT_EQ(sentCount(), 0);
    EXPECT_FALSE(fs::exists(fs::path(svc_->home()) / "brevant/resources/message"));
    EXPECT_EQ(sql("select count(*) from whats_chat_list"), "0\n");
    e2e::ExpectQuiet(*st_, 300ms);
}

// Right after a dropped connection the client takes a second or more to connect again. A send
// and a number check made meanwhile fail their first attempt at once, wait for the connection
// and then go through.
TEST_P(Sending, ASendAndANumberCheckDuringAReconnectionAnswerOnceTheClientIsBack) {
    control("events", {{"device", device_}, {"kind", "disconnect"}});
    // The client knows of the loss: the next request fails without a connection.
    expect("disConnect");
    std::string id;
    std::thread sender([&] { id = send(1, "while away"); });
    auto check = support::Request(svc_->port(), "POST", "/api/isOpenWhatsApp",
                                  json{{"Jid", device_}, {"Phone", kBob}}.dump(), {}, 60s);
    sender.join();
    EXPECT_EQ(check.Status, 200);
    EXPECT_EQ(support::ParseJson(check.Body).value("code", ""), "001") << check.Body;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(sentMessage(id), json({{"conversation", "while away"}}));
    // One failed attempt each, logged as any other; the second went out.
    EXPECT_EQ(logged("发送whatsapp消息失败").size(), 1u);
    EXPECT_EQ(logged("开始调用wa客户端发送消息").size(), 2u);
    EXPECT_EQ(logged("校验whatsapp账号失败").size(), 1u);
    EXPECT_EQ(sql("select count(*) from whats_chat_message where msg_id='" + id + "'"), "1\n");
}

// The copy of a local file belongs to its message: a send that fails leaves none behind.
TEST_P(Sending, AFailedSendLeavesNoCopyOfItsFile) {
    const std::string bytes = bytesOf("report", 4096);
    const std::string path = file("report.pdf", bytes);
    struct Case {
        std::string op;
        int count;
    };
    const Case cases[] = {{"upload", 1}, {"send", 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        control("faults", {{"device", device_}, {"op", c.op}, {"count", c.count}});
        auto r = post({{"Jid", device_}, {"To_jid", kBobJid}, {"Type", 2}, {"File_url", path}});
        EXPECT_EQ(r.Status, 500);
        EXPECT_TRUE(fs::is_empty(chatFolder()));
    }
    EXPECT_EQ(sentCount(), 0);
    EXPECT_EQ(support::ReadFile(path), bytes) << "the file itself stays";

    // A send that goes through keeps its copy, and it alone is there.
    const std::string id = send(2, "", path);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(support::ReadFile(chatFolder() / (id + ".pdf")), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(chatFolder()), fs::directory_iterator()), 1);
}

TEST_P(Sending, AChatDeletedOnThePhoneIsRevivedByASend) {
    const std::string first = send(1, "one");
    auto chat = support::ParseJson(expect("newChat"));
    EXPECT_EQ(chat["lastMessage"]["msgId"], first);
    EXPECT_EQ(chat["unReadCount"], 0);
    const std::string second = send(1, "two");
    EXPECT_EQ(support::ParseJson(expect("slfSendMessage"))["msgId"], second);

    auto del = sandbox_.Request(
        "POST", "/sandbox/events",
        json{{"device", device_}, {"kind", "deleteChat"}, {"chat", kBobJid}}.dump());
    ASSERT_EQ(del.Status, 200) << del.Body;
    expect("deleteChat");
    EXPECT_EQ(sql("select is_del from whats_chat_list"), "1\n");

    const std::string third = send(1, "three");
    auto revived = support::ParseJson(expect("newChat"));
    EXPECT_EQ(revived["isDel"], false) << revived.dump();
    EXPECT_EQ(revived["lastMessage"]["msgId"], third);
    EXPECT_EQ(sql("select is_del||'|'||count(*) from whats_chat_list"), "0|1\n");
}

TEST_P(Sending, TheEndpointBindsAnyCaseAndAnswersWithoutASession) {
    // Member names in lower case bind as the field names do.
    auto r = post({{"jid", device_}, {"to_jid", kBobJid}, {"type", 1}, {"text", "lower"}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    const std::string id = support::ParseJson(r.Body).value("data", "");
    EXPECT_EQ(sentMessage(id), json({{"conversation", "lower"}}));

    // An account without a live session.
    const std::string stranger = "8613700000077:2@s.whatsapp.net";
    r = post({{"Jid", stranger}, {"To_jid", kBobJid}, {"Type", 1}, {"Text", "x"}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(
        support::ParseJson(r.Body),
        json({{"code", "002"}, {"data", nullptr}, {"msg", "请求失败，没有登录whatsapp账号"}}));
    EXPECT_EQ(logged("发送消息时没有找到wa账号，当前使用的账号为" + stranger).size(), 1u);

    // A body that does not bind: logged after the request's arrival, answered 400.
    r = support::Request(svc_->port(), "POST", "/api/send", R"({"Type":"one"})");
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "");
    const auto all = logged("");
    std::vector<std::size_t> arrivals, bindFailures;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "接收到发送消息请求")
            arrivals.push_back(i);
        if (all[i].starts_with("发送wa消息失败,"))
            bindFailures.push_back(i);
    }
    ASSERT_EQ(arrivals.size(), 3u);
    ASSERT_EQ(bindFailures.size(), 1u);
    EXPECT_LT(arrivals.back(), bindFailures.front());
    EXPECT_EQ(sentCount(), 1);
}

}  // namespace
