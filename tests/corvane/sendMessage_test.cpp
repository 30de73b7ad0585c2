// Sending messages from a session, against a scripted client that records what it is asked to
// upload and send, a real store in a temporary home and, for remote files, a real local file
// server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "corvane/corvane.h"
#include "corvane/sendMessage.h"
#include "iglobal/allClients.h"
#include "isqlLite/storeFixture.h"
#include "itypes/params.h"
#include "iutils/fileUtils.h"
#include "iutils/httpFixtures.h"
#include "iutils/raise.h"
#include "scripted.h"
#include "wa/messageJson.h"
#include "wa/schema.h"

using namespace std::chrono_literals;
using corvanetest::deviceJid;
using corvanetest::Stream;
using json = nlohmann::json;
using testing::Contains;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// The fixture logs in as device 3 of this account. Chats, senders and folder names are expected
// under the form without the device, while send() passes the form with it.
const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kDevice = "8613800000000:3@s.whatsapp.net";
const std::string kBob = "8613900000002@s.whatsapp.net";
constexpr wa::UnixTime kServerTime = 1714557600;  // 2024-05-01 18:00:00 in Shanghai

// A client that uploads and sends into lists; the next failSends sends fail.
class SendingClient : public corvanetest::ScriptedClient {
  public:
    // An upload or send is entered before its outcome is decided, so failed attempts count here
    // too.
    std::vector<std::string> calls;  // "id", "upload", "send", in order
    // Filled only by uploads that succeed: a failUpload call returns before it gets here.
    std::vector<std::pair<std::string, wa::MediaType>> uploads;
    std::vector<std::pair<std::string, json>> sent;  // target and message, of every attempt
    // Counted down by each failing send, so a test has to set it again for each case.
    int failSends = 0;
    bool failUpload = false;
    std::string answeredId;  // the ID the network's answer carries; empty: the request's
    int ids = 0;

    // The counter is never reset within a test, so the first ID is "3EB01", the second "3EB02".
    // Tests that name an ID literally rely on this.
    std::string GenerateMessageID() override {
        calls.push_back("id");
        return "3EB0" + std::to_string(++ids);
    }
    // Apart from the length, the answer is fixed. uploadFields() repeats the same values, so the
    // two must be changed together.
    std::expected<wa::UploadResponse, std::string> Upload(std::string_view content,
                                                          wa::MediaType kind) override {
        calls.push_back("upload");
        if (failUpload)
            return std::unexpected(std::string("injected upload failure"));
        uploads.emplace_back(std::string(content), kind);
        return wa::UploadResponse{"https://mmg.example/m/1",
                                  "/v/t62/m1",
                                  "media-key",
                                  "enc-sha",
                                  "plain-sha",
                                  content.size()};
    }
    std::expected<wa::SendResponse, std::string> SendMessageBytes(const wa::JID& to, std::string id,
                                                                  std::string bytes) override {
        calls.push_back("send");
        waproto::Message message;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(message.ParseFromString(bytes));
        // Recorded before the failure check below, so sent.size() is the number of attempts.
        // Dumping and parsing again yields a plain json value, which compares with the expected
        // one whatever the order of the keys.
        sent.emplace_back(to.String(), json::parse(wa::MessageToJson(message).dump()));
        if (failSends > 0) {
            --failSends;
            return std::unexpected(std::string("injected send failure"));
        }
        // Unless a test sets answeredId, the ID is echoed. Then the ID returned to the caller and
        // the one the message was sent with are the same, and tests can look up the stored row by
        // it.
        return wa::SendResponse{kServerTime, answeredId.empty() ? id : answeredId};
    }
};

class Sending : public corvanetest::SessionTest<SendingClient> {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Source files are kept outside brevant/resources, so the checks that no copy or folder
        // was made there are not disturbed by them.
        files_ = home_ / "files";
        fs::create_directories(files_);
    }

    // Goes through the session as a real request would, always from kDevice. The result is the
    // message ID the network answered, or the error text.
    std::expected<std::string, std::string> send(int64_t type, const std::string& text = "",
                                                 const std::string& fileUrl = "",
                                                 const std::string& to = kBob) {
        return st.session->SendWhatsMessage(
            itypes::SendMessageParam{kDevice, to, type, text, fileUrl});
    }
    // Missing parent folders are created, so relative may contain some. The stream is a temporary,
    // closed at the end of its statement, so the bytes are on disk before the path is returned.
    std::string file(const std::string& relative, const std::string& bytes) {
        const fs::path path = files_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // The other party's folder comes first and the account's own lies within it. A copy in it is
    // named by message ID and extension.
    fs::path chatFolder() const { return home_ / "brevant/resources/message" / kBob / kMe; }

    // Keeps the part before the first space of each "name data" event. Like events(), it takes the
    // events off the queue, so a second call sees only what came later.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.substr(0, e.find(' ')));
        return out;
    }
    // The column is pasted into the statement, as a bound value could not name one. This also lets
    // callers pass an expression such as "from_me||status" to compare several columns at once.
    std::string messageColumn(const std::string& column, const std::string& id) {
        return one("select " + column + " from whats_chat_message where msg_id=?", {id});
    }
    std::string chatColumn(const std::string& column) {
        return one("select " + column + " from whats_chat_list where chat_jid=? and my_jid=?",
                   {kBob, kMe});
    }

    fs::path files_;
};

// The upload fields as the message carries them (bytes in Base64).
json uploadFields() {
    return {{"URL", "https://mmg.example/m/1"},
            {"fileSHA256", base::Base64Encode("plain-sha")},
            {"fileEncSHA256", base::Base64Encode("enc-sha")},
            {"mediaKey", base::Base64Encode("media-key")},
            {"directPath", "/v/t62/m1"}};
}

TEST_F(Sending, TheTypeDecidesTheMessageAndWhatIsStored) {
    // The two control bytes at the end would show up a path that treats the content as text, as
    // both the upload and the copy are compared in full.
    const std::string bytes = "file bytes \x01\x02";
    const std::string path = file("report.final.pdf", bytes);
    // Joins the fixed upload fields, the real length and what is particular to the kind. The whole
    // message is compared later, so a field too many fails as well as one missing.
    auto media = [&](const json& extra) {
        json m = uploadFields();
        m["fileLength"] = bytes.size();
        m.update(extra);
        return m;
    };
    struct Case {
        int64_t type;
        std::string text, fileUrl;
        json message;  // what the client is asked to send
        std::string msgType;
        std::optional<wa::MediaType> upload;
        std::string copy;  // the copy's extension; none: no copy
    };
    // Every media case sends the same .pdf file. The image is still expected as image/jpeg and the
    // video as video/mp4, which shows that the MIME type follows the requested type and not the
    // extension, while the copy keeps the extension.
    const std::vector<Case> cases = {
        {itypes::WA_TXT_MESSAGE, "hi", "", {{"conversation", "hi"}}, "Conversation", {}, ""},
        {itypes::WA_TXT_MESSAGE, "", "", {{"conversation", ""}}, "Conversation", {}, ""},
        // A document has its name, no caption and no MIME type.
        {itypes::WA_DOCUMENT_MESSAGE,
         "not used",
         path,
         {{"documentMessage",
           media({{"title", "report.final.pdf"}, {"fileName", "report.final.pdf"}})}},
         "DocumentMessage",
         wa::MediaType::Document,
         ".pdf"},
        // An image carries its caption also when empty.
        {itypes::WA_IMAGE_MESSAGE,
         "",
         path,
         {{"imageMessage", media({{"mimetype", "image/jpeg"}, {"caption", ""}})}},
         "ImageMessage",
         wa::MediaType::Image,
         ".pdf"},
        {itypes::WA_VIDEO_MESSAGE,
         "look",
         path,
         {{"videoMessage", media({{"mimetype", "video/mp4"}, {"caption", "look"}})}},
         "VideoMessage",
         wa::MediaType::Video,
         ".pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msgType + " " + c.text);
        // One client serves all cases, so its lists are emptied for the size checks below to count
        // this case alone.
        client->uploads.clear();
        client->sent.clear();
        auto id = send(c.type, c.text, c.fileUrl);
        ASSERT_TRUE(id) << id.error();
        ASSERT_EQ(client->sent.size(), 1u);
        EXPECT_EQ(client->sent[0].first, kBob);
        EXPECT_EQ(client->sent[0].second, c.message) << client->sent[0].second.dump();

        // Stored as the account's own message, sent, with the message as it went out.
        EXPECT_EQ(json::parse(messageColumn("msg", *id)), c.message);
        EXPECT_EQ(messageColumn("msg_type", *id), c.msgType);
        // The columns are joined in the order they are named: from_me is 1, status is 2, then the
        // sender and the owner, both this account, and last the chat.
        EXPECT_EQ(messageColumn("from_me||status||sender_jid||my_jid||chat_jid", *id),
                  "12" + kMe + kMe + kBob);
        // The time is the one in the network's answer, not the local clock: kServerTime 1714557600
        // is 10:00 UTC, stored as 18:00 with its +08:00 offset.
        EXPECT_EQ(messageColumn("send_time", *id), "2024-05-01 18:00:00+08:00");
        EXPECT_EQ(messageColumn("original_url", *id), c.fileUrl);
        // For the third case, the document, the ID is "3EB03" and the copy thus "3EB03.pdf". Text
        // has no copy and expects an empty column.
        const std::string copy = c.copy.empty() ? "" : (chatFolder() / (*id + c.copy)).string();
        EXPECT_EQ(messageColumn("file_url", *id), copy);

        if (c.upload) {
            ASSERT_EQ(client->uploads.size(), 1u);
            EXPECT_EQ(client->uploads[0].first, bytes);
            EXPECT_EQ(client->uploads[0].second, *c.upload);
            EXPECT_EQ(support::ReadFile(copy), bytes);
        } else {
            EXPECT_TRUE(client->uploads.empty());
        }
        // The events are not checked here; reading them keeps them from piling up on the queue
        // over the cases.
        events();
    }
    EXPECT_EQ(chatColumn("last_send_time"), "2024-05-01 18:00:00+08:00");
}

// The endpoint refuses such a body already; the send itself sends no message without content.
TEST_F(Sending, ATypeOfNoKindIsRefusedAndTouchesNoFile) {
    const std::string path = file("photo.jpg", "jpeg");
    for (int64_t type : {7, 0, -1}) {
        auto id = send(type, "text", path);
        ASSERT_FALSE(id) << type;
        EXPECT_EQ(id.error(), "no kind of message has the Type " + std::to_string(type));
    }
    EXPECT_TRUE(client->sent.empty());
    EXPECT_TRUE(client->uploads.empty());
    EXPECT_FALSE(fs::exists(home_ / "brevant/resources/message"));
    EXPECT_EQ(one("select count(*) from whats_chat_list"), "0");
    EXPECT_TRUE(events().empty());
}

TEST_F(Sending, TheIdComesFirstAndNamesTheCopy) {
    // Makes the answered ID differ from the generated one, so that the checks below can tell which
    // of the two is used where.
    client->answeredId = "SERVER-ID";
    const std::string path = file("a.b/report", "words");
    auto id = send(itypes::WA_DOCUMENT_MESSAGE, "", path);
    ASSERT_TRUE(id) << id.error();
    // The ID has to exist before the file is handled, because the local copy is named after it.
    EXPECT_EQ(client->calls, (std::vector<std::string>{"id", "upload", "send"}));
    // The answer's ID is returned; the message is kept under the ID it was sent with.
    EXPECT_EQ(*id, "SERVER-ID");
    EXPECT_EQ(one("select msg_id from whats_chat_message"), "3EB01");
    EXPECT_THAT(logs(), Contains("要发送的消息id为3EB01,返回的消息id为SERVER-ID"));
    // No extension (the only dot is in a folder): the copy is the ID alone.
    EXPECT_EQ(support::ReadFile(chatFolder() / "3EB01"), "words");
    EXPECT_EQ(client->sent[0].second["documentMessage"]["title"], "report");
}

TEST_F(Sending, LocalPathsAreTakenApart) {
    struct Case {
        std::string path, type, name;
        bool remote;
    };
    // The extension starts at the last dot after the last slash and includes the dot, so
    // "archive.tar.gz" gives ".gz". Remote means a lowercase "http:" or "https:" at the start:
    // "httpx:" and "HTTP:" do not count, while "http:pic.jpg" does even without slashes.
    const Case cases[] = {
        {"/tmp/report", "", "report", false},
        {"/tmp/a.b/file", "", "file", false},
        {"/tmp/archive.tar.gz", ".gz", "archive.tar.gz", false},
        {"notes.txt", ".txt", "notes.txt", false},
        {"/tmp/trailing.", ".", "trailing.", false},
        {"HTTP://host/pic.jpg", ".jpg", "pic.jpg", false},
        {"Https://host/pic.jpg", ".jpg", "pic.jpg", false},
        {"ftp://host/pic.jpg", ".jpg", "pic.jpg", false},
        {"httpx://host/pic.jpg", ".jpg", "pic.jpg", false},
        {"http://host/pic.jpg", ".jpg", "pic.jpg", true},
        {"https://host/pic.jpg", ".jpg", "pic.jpg", true},
        {"http:pic.jpg", ".jpg", "http:pic.jpg", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane::ParseFileType(c.path), c.type) << c.path;
        EXPECT_EQ(corvane::ParseFileName(c.path), c.name) << c.path;
        EXPECT_EQ(corvane::IsRemoteFile(c.path), c.remote) << c.path;
    }
}

TEST_F(Sending, AttemptsEndAtTwentyAndEachFailureIsLogged) {
    struct Case {
        int failures;
        bool sends;
    };
    // The two sides of the limit: after 19 failures the twentieth attempt still goes out, after 20
    // there is none left.
    const Case cases[] = {{0, true}, {19, true}, {20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        client->sent.clear();
        client->failSends = c.failures;
        // The log grows over all cases, so each case compares the count before and after its send.
        const auto failedBefore = logs("info", "发送whatsapp消息失败").size();
        const auto storedBefore = one("select count(*) from whats_chat_message");
        auto id = send(itypes::WA_TXT_MESSAGE, "try " + std::to_string(c.failures));
        EXPECT_EQ(id.has_value(), c.sends);
        // One attempt more than the failures, but at most 20: 0 failures give 1 attempt, 19 give
        // 20, and 20 also give 20.
        EXPECT_EQ(client->sent.size(), static_cast<std::size_t>(std::min(c.failures + 1, 20)));
        // Each failed attempt is logged, and a send that gives up logs its last error once more.
        const auto failed = logs("info", "发送whatsapp消息失败");
        // When the send gives up, 20 attempts are logged and then the final error, which makes 21.
        EXPECT_EQ(failed.size() - failedBefore,
                  static_cast<std::size_t>(c.sends ? c.failures : 21));
        if (c.sends) {
            // The first case creates the chat and announces it; the case with 19 failures finds it
            // there, so only its message is announced. Failed attempts add no event of their own.
            EXPECT_EQ(names(),
                      (std::vector<std::string>{c.failures == 0 ? "newChat" : "slfSendMessage"}));
            continue;
        }
        EXPECT_EQ(id.error(), "injected send failure");
        // The closing entry joins the error to its prefix without a separator and ends with the
        // whole request as JSON, so the lost message can be found in the log.
        EXPECT_EQ(failed.back(),
                  "发送whatsapp消息失败injected send failure，消息的内容为{\"Jid\":\"" + kDevice +
                      "\",\"To_jid\":\"" + kBob +
                      "\",\"Type\":1,\"Text\":\"try 20\",\"File_url\":\"\"}");
        // A send that gave up leaves no trace in the store and tells the stream nothing.
        EXPECT_EQ(one("select count(*) from whats_chat_message"), storedBefore);
        EXPECT_TRUE(events().empty());
    }
    // The attempts of the three cases added up, 41 in all: the entry is written for each attempt,
    // not for each request.
    EXPECT_EQ(logs("info", "开始调用wa客户端发送消息").size(), 1u + 20u + 20u);
    EXPECT_THAT(logs(), Contains("当前WA账号是否登录true"));
}

// An attempt that failed while the client had lost its connection is tried again once the client
// is back, instead of spending the attempts at once.
TEST_F(Sending, AnAttemptWithoutAConnectionWaitsForItBeforeTheNext) {
    client->connected = false;
    client->failSends = 1;
    client->requestTimeout = 20s;
    auto id = send(itypes::WA_TXT_MESSAGE, "after the drop");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(client->sent.size(), 2u);
    EXPECT_EQ(client->waits.size(), 1u);
    EXPECT_EQ(logs("info", "发送whatsapp消息失败").size(), 1u);
    EXPECT_EQ(logs("info", "开始调用wa客户端发送消息").size(), 2u);
    EXPECT_EQ(names(), std::vector<std::string>{"newChat"});
}

// The copy of a local file belongs to its message: a send that fails after the copy was made
// removes it, one that is stored keeps it.
TEST_F(Sending, AFailedSendRemovesItsCopyOfTheFile) {
    const std::string path = file("clip.mp4", "video");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"the upload fails", [&] { client->failUpload = true; }, "injected upload failure"},
        {"every attempt fails", [&] { client->failSends = corvane::kSendAttempts; },
         "injected send failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto id = send(itypes::WA_VIDEO_MESSAGE, "", path);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), c.error);
        EXPECT_TRUE(fs::is_empty(chatFolder()));
        client->failUpload = false;
    }
    EXPECT_EQ(support::ReadFile(path), "video") << "the file itself stays";
    auto id = send(itypes::WA_VIDEO_MESSAGE, "", path);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(support::ReadFile(chatFolder() / (*id + ".mp4")), "video");
}

TEST_F(Sending, ASendIntoANewChatOrADeletedOneAnnouncesTheChat) {
    // A new chat: made from what the client knows, announced with the message.
    auto first = send(itypes::WA_TXT_MESSAGE, "one");
    ASSERT_TRUE(first) << first.error();
    // Three columns in one string: not deleted, nothing unread, since an own message does not
    // count as unread, and not a group.
    EXPECT_EQ(chatColumn("is_del||unread_count||is_group"), "000");
    auto out = events();
    ASSERT_EQ(out.size(), 1u) << testing::PrintToString(out);
    ASSERT_TRUE(out[0].starts_with("newChat "));
    auto chat = json::parse(out[0].substr(8));
    EXPECT_EQ(chat["chatJid"], kBob);
    EXPECT_EQ(chat["lastMessage"]["msgId"], *first);
    EXPECT_EQ(chat["lastMessage"]["fromMe"], true);

    // A known chat: the message alone.
    auto second = send(itypes::WA_TXT_MESSAGE, "two");
    out = events();
    ASSERT_EQ(out.size(), 1u) << testing::PrintToString(out);
    ASSERT_TRUE(out[0].starts_with("slfSendMessage "));
    // "slfSendMessage " is 15 characters long with its space. This event's data is the message
    // itself, not a chat with a lastMessage in it.
    EXPECT_EQ(json::parse(out[0].substr(15))["msgId"], *second);

    // Deleted on the phone: the send revives the chat and announces it again.
    exec("update whats_chat_list set is_del=1 where chat_jid=?", {kBob});
    auto third = send(itypes::WA_TXT_MESSAGE, "three");
    EXPECT_EQ(chatColumn("is_del"), "0");
    out = events();
    ASSERT_EQ(out.size(), 1u) << testing::PrintToString(out);
    ASSERT_TRUE(out[0].starts_with("newChat "));
    chat = json::parse(out[0].substr(8));
    EXPECT_EQ(chat["isDel"], false);
    EXPECT_EQ(chat["lastMessage"]["msgId"], *third);
    // The deleted row was revived in place; no second one was added for the same chat.
    EXPECT_EQ(one("select count(*) from whats_chat_list"), "1");
}

#ifndef WA_LEGACY
TEST_F(Sending, ChatsWrittenToWhileTheHistoryIsAwaitedAreRemembered) {
    // The flag is on for the first send only. The second goes to another chat with the flag off,
    // and that chat must be absent from the list.
    st.session->IsSyncHistory = true;
    ASSERT_TRUE(send(itypes::WA_TXT_MESSAGE, "one"));
    st.session->IsSyncHistory = false;
    ASSERT_TRUE(send(itypes::WA_TXT_MESSAGE, "two", "", "8613900000003@s.whatsapp.net"));
    EXPECT_EQ(st.session->NewChatJids.Get(), std::vector<std::string>{kBob});
}
#endif

TEST_F(Sending, AChatThatCannotNameAFolderIsRefusedBeforeAnyFile) {
    const std::string path = file("photo.jpg", "jpeg");
    struct Case {
        std::string to, logged;
    };
    // The recipient becomes a folder name in the path of the copy, so "..", a slash or an empty
    // name must be refused. The log shows the recipient exactly as it was given.
    const Case cases[] = {
        {"..", R"(拒绝不安全的文件路径"..")"},
        {"a/b@s.whatsapp.net", R"(拒绝不安全的文件路径"a/b@s.whatsapp.net")"},
        // Its short form would pass: what follows a second "@" is not part of a JID.
        {kBob + "@/../..", "拒绝不安全的文件路径\"" + kBob + "@/../..\""},
        {"", R"(拒绝不安全的文件路径"")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        auto id = send(itypes::WA_IMAGE_MESSAGE, "", path, c.to);
        ASSERT_FALSE(id);
        EXPECT_THAT(logs(), Contains(c.logged));
    }
    // Not a JID at all: raised, as the request's failure.
    EXPECT_THROW(send(itypes::WA_IMAGE_MESSAGE, "", path, "a.b.c@s.whatsapp.net"),
                 iutils::RaisedError);
    // Checks the resources folder itself, not just the chat's: a recipient like ".." would place
    // files outside chatFolder(), where a narrower check would miss them.
    EXPECT_FALSE(fs::exists(home_ / "brevant/resources"));
    EXPECT_TRUE(client->uploads.empty());
    EXPECT_TRUE(client->sent.empty());
    EXPECT_EQ(one("select count(*) from whats_chat_list"), "0");
}

TEST_F(Sending, OnlyRegularFilesWithinTheKindsBoundAreRead) {
    const std::string fifo = (files_ / "pipe").string();
    // Opening a pipe for reading normally blocks until someone writes to it, and here nobody does.
    // The test would hang if the file's kind were not checked before such an open.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: just over an image's bound, well within a document's.
    const std::string big = file("big.bin", "");
    fs::resize_file(big, corvane::kMaxImageBytes + 1);
    const std::string missing = (files_ / "missing.jpg").string();
    struct Case {
        int64_t type;
        std::string path, error;
    };
    // /dev/zero never ends, so it must be refused by its kind and not by reading up to a size
    // limit. The image of kMaxImageBytes + 1 is the smallest one that is too large.
    const Case cases[] = {
        {itypes::WA_IMAGE_MESSAGE, fifo, "read " + fifo + ": not a regular file"},
        {itypes::WA_DOCUMENT_MESSAGE, "/dev/zero", "read /dev/zero: not a regular file"},
        {itypes::WA_VIDEO_MESSAGE, files_.string(), "read " + files_.string() + ": is a directory"},
        {itypes::WA_IMAGE_MESSAGE, big, "read " + big + ": the file is larger than 16 MiB"},
        {itypes::WA_IMAGE_MESSAGE, missing, "stat " + missing + ": no such file or directory"},
        // An uppercase scheme is no URL: a local path that names nothing.
        {itypes::WA_IMAGE_MESSAGE, "HTTP://127.0.0.1/pic.jpg",
         "stat HTTP://127.0.0.1/pic.jpg: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto id = send(c.type, "", c.path);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), c.error);
        EXPECT_THAT(logs(), Contains("复制文件失败" + c.error));
    }
    // The refusal comes before the chat's folder is made, so failed sends leave no empty folders
    // behind.
    EXPECT_FALSE(fs::exists(chatFolder()));
    EXPECT_TRUE(client->uploads.empty());
    EXPECT_TRUE(client->sent.empty());
    EXPECT_EQ(one("select count(*) from whats_chat_message"), "0");

    // The same file is no image, but it is a document.
    auto id = send(itypes::WA_DOCUMENT_MESSAGE, "", big);
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(client->uploads.size(), 1u);
    // The full size arrived, so the document was not cut off at the image's bound.
    EXPECT_EQ(client->uploads[0].first.size(), corvane::kMaxImageBytes + 1);
}

TEST_F(Sending, AFailedUploadSendsNothing) {
    client->failUpload = true;
    auto id = send(itypes::WA_VIDEO_MESSAGE, "", file("clip.mp4", "video"));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "injected upload failure");
    EXPECT_THAT(logs(), Contains("发送文档消息，在上传文档时异常injected upload failure"));
    EXPECT_TRUE(client->sent.empty());
    // The chat is written only after a successful send; a failed upload does not leave an empty
    // one.
    EXPECT_EQ(one("select count(*) from whats_chat_list"), "0");
}

TEST_F(Sending, ASessionWithoutClientSendsNothing) {
    // Only the session lets go of the client. The fixture keeps its own pointer, so the calls can
    // still be read below.
    st.session->WaClient.Set(nullptr);
    auto id = send(itypes::WA_TXT_MESSAGE, "hi");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "whatsapp账号已经退出");
    EXPECT_THAT(logs(), Contains("send Message 时当前客户端账号" + kMe + " 已经退出了"));
    // Not even an ID was asked for: the missing client is noticed before any work starts.
    EXPECT_TRUE(client->calls.empty());
}

// ---- remote files -----------------------------------------------------------------------------

class RemoteSending : public Sending {
  protected:
    void SetUp() override {
        Sending::SetUp();
        server_.Serve("/files/pic.jpg", 200, "remote jpeg");
        // One byte over the bound for images, so the same URL fails as an image but can be sent as
        // a document.
        server_.Serve("/files/big.bin", 200, std::string(corvane::kMaxImageBytes + 1, 'b'));
        server_.Start();
    }
    // The folder is derived from the URL and the name is given separately, because the file is
    // stored without the URL's query.
    fs::path cacheFile(const std::string& url, const std::string& name) const {
        return home_ / "brevant/resources/send" / iutils::Md5FilePath(url) / name;
    }
    httptest::FileServer server_;
};

TEST_F(RemoteSending, AUrlIsFetchedOnceAndReadFromTheCacheAfterwards) {
    const std::string url = server_.Url("/files/pic.jpg?size=large");
    // The first round downloads, the second must find the cached file: the hit count stays at 1
    // while the upload still carries the same bytes.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        client->uploads.clear();
        auto id = send(itypes::WA_DOCUMENT_MESSAGE, "", url);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(server_.Hits(), 1);
        ASSERT_EQ(client->uploads.size(), 1u);
        EXPECT_EQ(client->uploads[0].first, "remote jpeg");
        // The cache file is named without the query, the document keeps it.
        const auto cached = cacheFile(url, "pic.jpg");
        EXPECT_EQ(support::ReadFile(cached), "remote jpeg");
        // For a remote file the stored path is the cache file itself, where a local file has a
        // copy in the chat's folder.
        EXPECT_EQ(messageColumn("file_url", *id), cached.string());
        EXPECT_EQ(messageColumn("original_url", *id), url);
        // The title is all that follows the last slash of the URL, query included. back() is used
        // because sent is not cleared between rounds.
        EXPECT_EQ(client->sent.back().second["documentMessage"]["title"], "pic.jpg?size=large");
    }
}

// The cache of a URL is no copy of one message: a failed send leaves it for the next one.
TEST_F(RemoteSending, AFailedSendKeepsTheCacheOfItsUrl) {
    const std::string url = server_.Url("/files/pic.jpg");
    client->failUpload = true;
    ASSERT_FALSE(send(itypes::WA_IMAGE_MESSAGE, "", url));
    EXPECT_EQ(support::ReadFile(cacheFile(url, "pic.jpg")), "remote jpeg");
    client->failUpload = false;
    auto id = send(itypes::WA_IMAGE_MESSAGE, "", url);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(server_.Hits(), 1);
    EXPECT_EQ(messageColumn("file_url", *id), cacheFile(url, "pic.jpg").string());
}

TEST_F(RemoteSending, AFileThatCannotBeFetchedOrIsTooLargeEndsTheSend) {
    const std::string big = server_.Url("/files/big.bin");
    struct Case {
        int64_t type;
        std::string url, error;
    };
    // Three ways to fail: a path the server does not serve, a body over the image's bound, and a
    // URL ending in a slash, which leaves an empty name for the cache file.
    const Case cases[] = {
        {itypes::WA_IMAGE_MESSAGE, server_.Url("/files/gone.jpg"),
         "the file \"" + server_.Url("/files/gone.jpg") + "\" could not be fetched"},
        {itypes::WA_IMAGE_MESSAGE, big, "the file \"" + big + "\" could not be fetched"},
        {itypes::WA_VIDEO_MESSAGE, server_.Url("/files/"),
         R"(refusing "" as a folder or file name)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto id = send(c.type, "", c.url);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), c.error);
    }
    EXPECT_THAT(logs(), Contains("下载图片失败" + big));
    // A download that went over the bound leaves no file under the cache name, which a later send
    // could otherwise take for a complete one.
    EXPECT_FALSE(fs::exists(cacheFile(big, "big.bin")));
    EXPECT_TRUE(client->uploads.empty());
    EXPECT_TRUE(client->sent.empty());
    EXPECT_EQ(one("select count(*) from whats_chat_list"), "0");

    // Fetched as a document, the cached copy is still too large for an image.
    ASSERT_TRUE(send(itypes::WA_DOCUMENT_MESSAGE, "", big));
    // Now the file is in the cache, so the error comes from reading it and not from the download:
    // the image's bound holds on both ways.
    auto image = send(itypes::WA_IMAGE_MESSAGE, "", big);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(),
              "read " + cacheFile(big, "big.bin").string() + ": the file is larger than 16 MiB");
    // The one upload is the document's; the refused image added none.
    EXPECT_EQ(client->uploads.size(), 1u);
}

}  // namespace
