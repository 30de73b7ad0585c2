// The network as a phone that sends media, and as a slow or failing picture server: what a test
// sends through the control API reaches a paired client as the phone would send it, and the
// client opens it; a picture answers late or with an error page, as set.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/base64.h"
#include "support/files.h"
#include "support/http.h"
#include "wa/messageJson.h"
#include "wa/networkHarness.h"
#include "wa/schema.h"
#include "wa/send.h"

namespace watest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPhone = "8613800000001";
constexpr const char* kContact = "8613900000002";

// Bytes of every value, zeros too, as media are.
std::string binary(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + i * 7);
    return out;
}

// With a state folder, so that the media files are where a test can count them.
class SandboxMediaTest : public NetworkTest {
  protected:
    sandbox::NetworkOptions NetOptions() override {
        auto o = NetworkTest::NetOptions();
        o.StateDir = (dir_ / "state").string();
        fs::create_directories(o.StateDir);
        return o;
    }

    fs::path MediaFolder() { return dir_ / "state" / "media"; }

    std::size_t MediaFiles() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(MediaFolder(), ec))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    HttpReply SendMedia(const std::string& from, const json& media) {
        const char* to = from == kPhone ? kContact : kPhone;
        return Control("messages", {{"from", from}, {"to", to}, {"media", media}});
    }
};

TEST_F(SandboxMediaTest, EachKindOfMediaReachesTheClientAsThePhoneSendsItAndOpens) {
    struct Case {
        const char* kind;
        json given;  // members of "media" besides kind and dataBase64
        const char* from;
        const char* member;
        // members of the message's media member besides those every kind has
        std::vector<std::pair<std::string, std::string>> expected;
        const char* kept;  // the media store's folder of the file
    };
    const Case cases[] = {
        // The thumbnail's bytes go as given, JPEG or not.
        {"image",
         {{"caption", "a photo"}, {"jpegThumbnailBase64", "/9j/4AAQ"}},
         kContact,
         "imageMessage",
         {{"mimetype", "image/jpeg"}, {"caption", "a photo"}, {"jpegThumbnail", "/9j/4AAQ"}},
         "image"},
        {"video",
         {{"caption", "a clip"}, {"mimetype", "video/quicktime"}},
         kContact,
         "videoMessage",
         {{"mimetype", "video/quicktime"}, {"caption", "a clip"}},
         "video"},
        {"audio",
         json::object(),
         kContact,
         "audioMessage",
         {{"mimetype", "audio/ogg; codecs=opus"}},
         "audio"},
        {"document",
         {{"fileName", "report.pdf"},
          {"caption", "the report"},
          {"jpegThumbnailBase64", "PHN2Zz4="}},
         kContact,
         "documentMessage",
         {{"mimetype", "application/pdf"},
          {"caption", "the report"},
          {"fileName", "report.pdf"},
          {"title", "report.pdf"},
          {"jpegThumbnail", "PHN2Zz4="}},
         "document"},
        // From the account's own phone: its device gets the from-me copy.
        {"sticker",
         json::object(),
         kPhone,
         "stickerMessage",
         {{"mimetype", "image/webp"}},
         "image"},
    };
    Recorder rec;
    auto client = Pair(kPhone, rec);
    char seed = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string content = binary(3000 + seed, seed);
        ++seed;
        json media = c.given;
        media["kind"] = c.kind;
        media["dataBase64"] = base::Base64Encode(content);
        auto sent = SendMedia(c.from, media);
        ASSERT_EQ(sent.status, 200) << sent.body.dump();
        const std::string direct = sent.body.value("directPath", "");
        EXPECT_TRUE(direct.starts_with("/media/" + std::string(c.kept) + "/")) << direct;
        EXPECT_EQ(sent.body.value("url", ""), Base() + direct);
        EXPECT_TRUE(fs::exists(dir_ / "state" / direct.substr(1)))
            << "kept in the state folder's media folder";

        auto m = rec.Next<wa::events::Message>();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Info.ID, sent.body["id"].get<std::string>());
        EXPECT_EQ(m->Info.IsFromMe, std::string(c.from) == kPhone);
        const auto form = wa::MessageToJson(*m->Message);
        ASSERT_EQ(form.size(), 1u) << form.dump();
        ASSERT_TRUE(form.contains(c.member)) << form.dump();
        const auto& got = form[c.member];
        std::set<std::string> members = {"URL",      "fileSHA256",    "fileLength",
                                         "mediaKey", "fileEncSHA256", "directPath"};
        for (const auto& [key, value] : c.expected) {
            members.insert(key);
            EXPECT_EQ(got.value(key, ""), value) << key;
        }
        std::set<std::string> present;
        for (const auto& [key, value] : got.items())
            present.insert(key);
        EXPECT_EQ(present, members) << got.dump();
        EXPECT_EQ(got.value("URL", ""), sent.body["url"].get<std::string>());
        EXPECT_EQ(got.value("directPath", ""), direct);
        EXPECT_EQ(got.value("fileLength", 0u), content.size());
        for (const char* hash : {"fileSHA256", "fileEncSHA256", "mediaKey"})
            EXPECT_EQ(base::Base64Decode(got.value(hash, "")).value_or("").size(), 32u) << hash;

        auto opened = wa::DownloadAny(*client, *m->Message);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, content);
    }
}

// The largest file an upload may be is the largest a message may carry; the client opens it.
TEST_F(SandboxMediaTest, MediaUpToTheUploadLimitGoThroughAndLargerAreRefusedWith413) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    // AES-CBC pads to whole blocks of 16 and the MAC adds 10: 64 MiB - 6 bytes in the file.
    const std::size_t largest = (64u << 20) - 17;
    struct Case {
        std::size_t size;
        int status;
    };
    for (const Case c : {Case{largest, 200}, Case{largest + 1, 413}}) {
        SCOPED_TRACE(c.size);
        const std::string content = binary(c.size, 'z');
        // Written out rather than dumped, which would copy and scan 85 MiB once more.
        const std::string body = std::string(R"({"from":")") + kContact + R"(","to":")" + kPhone +
                                 R"(","media":{"kind":"video","dataBase64":")" +
                                 base::Base64Encode(content) + R"("}})";
        // The answer ends the wait; the limit only bounds a hang. Under the thread checker the
        // network's reading of 85 MiB of JSON and Base64 alone takes about a minute.
        auto sent = support::Request(net_->Port(), "POST", "/sandbox/messages", body, {}, 300s);
        ASSERT_EQ(sent.Status, c.status) << sent.Body.substr(0, 200);
        if (c.status != 200) {
            EXPECT_TRUE(json::parse(sent.Body).contains("error"));
            continue;
        }
        auto m = rec.Next<wa::events::Message>(30s);
        ASSERT_TRUE(m);
        auto opened = wa::DownloadAny(*client, *m->Message);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(*opened == content);
    }
}

TEST_F(SandboxMediaTest, ACallThatCannotBeSentAsSaidIsRefusedAndKeepsNoFile) {
    const std::string data = base::Base64Encode("some bytes");
    const json image = {{"kind", "image"}, {"dataBase64", data}};
    Control("accounts", {{"phone", kPhone}});
    Control("pictures", {{"jid", kContact}, {"jpegBase64", data}});
    struct Case {
        const char* what;
        const char* route;
        json body;
        int status;
        const char* names;  // a word of the error
    };
    const Case cases[] = {
        {"media with a text",
         "messages",
         {{"from", kContact}, {"to", kPhone}, {"text", "hi"}, {"media", image}},
         400,
         "text"},
        {"media with a message",
         "messages",
         {{"from", kContact},
          {"to", kPhone},
          {"message", {{"conversation", "hi"}}},
          {"media", image}},
         400,
         "message"},
        {"an unknown kind",
         "messages",
         {{"from", kContact}, {"to", kPhone}, {"media", {{"kind", "gif"}, {"dataBase64", data}}}},
         400,
         "gif"},
        {"bad base64",
         "messages",
         {{"from", kContact}, {"to", kPhone}, {"media", {{"kind", "image"}, {"dataBase64", "**"}}}},
         400,
         "base64"},
        {"a caption on audio",
         "messages",
         {{"from", kContact},
          {"to", kPhone},
          {"media", {{"kind", "audio"}, {"dataBase64", data}, {"caption", "hi"}}}},
         400,
         "caption"},
        {"a thumbnail on a sticker",
         "messages",
         {{"from", kContact},
          {"to", kPhone},
          {"media", {{"kind", "sticker"}, {"dataBase64", data}, {"jpegThumbnailBase64", data}}}},
         400,
         "jpegThumbnailBase64"},
        {"a thumbnail in bad base64",
         "messages",
         {{"from", kContact},
          {"to", kPhone},
          {"media", {{"kind", "image"}, {"dataBase64", data}, {"jpegThumbnailBase64", "<svg>"}}}},
         400,
         "jpegThumbnailBase64"},
        {"media between two who are no accounts, refused after the file was kept",
         "messages",
         {{"from", "8613700000003"}, {"to", "8613700000004"}, {"media", image}},
         404,
         "account"},
        {"a status that is no failure",
         "pictures",
         {{"jid", kContact}, {"failStatus", 200}},
         400,
         "failStatus"},
        {"a negative delay", "pictures", {{"jid", kContact}, {"delayMs", -1}}, 400, "delayMs"},
        {"settings for a JID without a picture",
         "pictures",
         {{"jid", kPhone}, {"delayMs", 1000}},
         404,
         "picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Control(c.route, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.value("error", "").find(c.names), std::string::npos) << r.body.dump();
    }
    EXPECT_EQ(MediaFiles(), 0u);
}

// The picture server may be slow: its answer waits, but nothing else of the network does.
TEST_F(SandboxMediaTest, ADelayedPictureAnswersAfterOtherRequestsWereServed) {
    const std::string jpeg = "\xff\xd8\xff\xe0 slow";
    auto set =
        Control("pictures",
                {{"jid", kContact}, {"jpegBase64", base::Base64Encode(jpeg)}, {"delayMs", 2000}});
    ASSERT_EQ(set.status, 200) << set.body.dump();
    const std::string path = set.body["url"].get<std::string>().substr(Base().size());
    support::Connection slow(net_->Port());
    slow.Send(support::RequestText("GET", path));

    // A control call waits for the network's I/O thread; a picture without delay for the server.
    EXPECT_EQ(Control("accounts", {{"phone", "8613700000003"}}).status, 200);
    auto fast = Control("pictures", {{"jid", kPhone}, {"jpegBase64", base::Base64Encode("fast")}});
    EXPECT_EQ(Http("GET", fast.body["url"]).status, 200);
    EXPECT_FALSE(slow.ReadMore(10ms)) << "the delayed picture answered before the others";

    auto late = slow.ReadResponse(10s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->Status, 200);
    EXPECT_EQ(late->Body, jpeg);

    // No delay given again: none any more.
    ASSERT_EQ(Control("pictures", {{"jid", kContact}, {"delayMs", 0}}).status, 200);
    support::Connection again(net_->Port());
    again.Send(support::RequestText("GET", path));
    EXPECT_EQ(Control("accounts", {{"phone", "8613700000004"}}).status, 200);
    auto prompt = again.ReadResponse(10s);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->Body, jpeg);
}

// A picture server that fails answers its status with a page; a client that keeps the body keeps
// the page. The picture information stays as it was.
TEST_F(SandboxMediaTest, AFailingPictureAnswersItsStatusWithAnErrorPage) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const std::string jpeg = "\xff\xd8\xff\xe0 broken";
    auto set = Control("pictures", {{"jid", kContact}, {"jpegBase64", base::Base64Encode(jpeg)}});
    ASSERT_EQ(set.status, 200);
    const std::string url = set.body["url"];
    auto failing = Control("pictures", {{"jid", kContact}, {"failStatus", 503}});
    ASSERT_EQ(failing.status, 200) << failing.body.dump();
    EXPECT_EQ(failing.body["url"], url) << "the same picture, only failing";

    auto info =
        client->GetProfilePictureInfo(*wa::ParseJID(std::string(kContact) + "@s.whatsapp.net"), {});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->URL, url);
    auto page = support::RequestUrl("GET", url);
    EXPECT_EQ(page.Status, 503);
    EXPECT_TRUE(page.Header("Content-Type").value_or("").starts_with("text/html"));
    EXPECT_EQ(page.Body, "<html><body>error</body></html>");

    ASSERT_EQ(Control("pictures", {{"jid", kContact}, {"failStatus", 0}}).status, 200);
    auto picture = support::RequestUrl("GET", url);
    EXPECT_EQ(picture.Status, 200);
    EXPECT_EQ(picture.Body, jpeg);
}

// A held answer has an end: the network stopping ends it at once, however long its delay.
TEST_F(SandboxMediaTest, AHeldPictureEndsWhenTheNetworkStops) {
    auto set = Control(
        "pictures",
        {{"jid", kContact}, {"jpegBase64", base::Base64Encode("x")}, {"delayMs", 86400000}});
    ASSERT_EQ(set.status, 200);
    support::Connection held(net_->Port());
    held.Send(
        support::RequestText("GET", set.body["url"].get<std::string>().substr(Base().size())));
    EXPECT_EQ(Control("accounts", {{"phone", "8613700000003"}}).status, 200);
    net_->Net().Stop();
    // 503 from the hold; 404 in the rare case that the GET came in only after the stop, which
    // forgets the pictures.
    auto answer = held.ReadResponse(5s);
    ASSERT_TRUE(answer) << "still held after the network stopped";
    EXPECT_NE(answer->Status, 200);
}

}  // namespace
}  // namespace watest
