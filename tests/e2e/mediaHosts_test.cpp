// Where a received message's media come from, as a front end sees it: each build of the service
// against the sandbox network, with messages whose URL names a host other than the network's own
// (the service's own event stream, a server on this machine that has the file, one that trickles,
// a private address), and new chats whose picture answer names such a host. None of them is asked
// for anything; the message is stored without its file at once, and the account's next message is
// not held up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/http.h"
#include "support/json.h"
#include "support/procStats.h"
#include "wa/mediaCrypto.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPhone = "8613800000031";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000032";
const std::string kBobJid = kBob + "@s.whatsapp.net";

// An HTTP server on 127.0.0.1 that counts the requests it gets and answers each with the file:
// whole, or a few bytes at a time with a pause between them (never pausing long enough to count
// as a stall), until the test ends.
class FileHost {
  public:
    FileHost(std::string file, bool trickle) : file_(std::move(file)), trickle_(trickle) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FileHost() {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    FileHost(const FileHost&) = delete;
    FileHost& operator=(const FileHost&) = delete;

    std::string URL(const std::string& path = "/f.enc") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int Port() const { return port_; }
    int Requests() const { return requests_; }

  private:
    static bool ready(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) == 1;
    }
    void serve() {
        while (!done_) {
            if (!ready(listener_))
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            answer(fd);
            ::close(fd);
        }
    }
    void answer(int fd) {
        std::string request;
        char buf[1024];
        while (!done_ && request.find("\r\n\r\n") == std::string::npos) {
            if (!ready(fd))
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        ++requests_;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file_.size()) +
            "\r\nConnection: close\r\n\r\n";
        send(fd, head);
        const std::size_t step = trickle_ ? 4 : file_.size();
        for (std::size_t at = 0; at < file_.size() && !done_; at += step) {
            if (!send(fd, std::string_view(file_).substr(at, step)))
                return;
            if (trickle_)
                std::this_thread::sleep_for(200ms);
        }
    }
    static bool send(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    const std::string file_;
    const bool trickle_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class MediaHosts : public e2e::PairedAccount {
  protected:
    MediaHosts() : PairedAccount({kPhone, "Alice"}) {}

    // An image message of Bob's whose file is the picture, at url and directPath.
    std::string sendImage(const std::string& url, const std::string& directPath) {
        json image = {{"URL", url},
                      {"mimetype", "image/jpeg"},
                      {"fileSHA256", base::Base64Encode(picture_.fileSha256)},
                      {"fileLength", picture_.fileLength},
                      {"mediaKey", base::Base64Encode(picture_.mediaKey)},
                      {"fileEncSHA256", base::Base64Encode(picture_.fileEncSha256)}};
        if (!directPath.empty())
            image["directPath"] = directPath;
        return control("messages",
                       {{"from", kBob}, {"to", kPhone}, {"message", {{"imageMessage", image}}}})
            .value("id", "");
    }

    // The message that the stream announces next, through its "allUnReadCount"; each event must
    // come within a few seconds, as for any message whose media are not fetched.
    json nextMessage() { return e2e::NextMessage(*st_, 5s); }

    fs::path resources() const { return fs::path(svc_->home()) / "brevant/resources"; }

    // Large enough that a trickle of it would outlast every wait of the test.
    const std::string content_ = "\xff\xd8\xff" + std::string(64 * 1024, 'p');
    const wa::EncryptedMedia picture_ = wa::EncryptMedia(content_, wa::MediaKind::Image);
};

KESTRUNE_BOTH_BUILDS(MediaHosts);

TEST_P(MediaHosts, AUrlNamingAnotherHostIsNeverFetched) {
    FileHost has(picture_.file, false);
    FileHost trickles(picture_.file, true);
    const support::ProcStats start = support::SettledProcStats(svc_->pid());

    struct Case {
        std::string what, url, directPath;
    };
    const std::string self = "http://127.0.0.1:" + std::to_string(svc_->port());
    const Case cases[] = {
        // Fetching it would open a second session of the same device, which would get the same
        // message and fetch it again, and so on.
        {"the service's own event stream", self + "/api/connect?jid=" + device_, ""},
        {"a server on this machine that has the file", has.URL(), ""},
        {"a server that trickles", trickles.URL(), ""},
        {"a private address", "http://10.255.255.1/f.enc", ""},
        {"a direct path naming another host", has.URL(),
         "@127.0.0.1:" + std::to_string(has.Port()) + "/f.enc"},
        {"a direct path naming the service", self + "/api/connect",
         ":" + std::to_string(svc_->port()) + "/api/connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = sendImage(c.url, c.directPath);
        const json message = nextMessage();
        EXPECT_EQ(message.value("msgId", ""), id);
        EXPECT_EQ(message.value("fileUrl", ""), "") << "a file from " << c.url;
        // The account's next message is not held up.
        control("messages", {{"from", kBob}, {"to", kPhone}, {"text", "after " + c.what}});
        EXPECT_EQ(nextMessage().value("msg", ""),
                  json({{"conversation", "after " + c.what}}).dump());
    }
    EXPECT_EQ(has.Requests(), 0);
    EXPECT_EQ(trickles.Requests(), 0);
    // Every message is stored, those with an image without its file.
    EXPECT_EQ(sql("select count(*), count(nullif(file_url, '')) from whats_chat_message"),
              std::to_string(2 * std::size(cases)) + "|0\n");
    if (current()) {
        // The earlier build keeps a failed download to itself.
        EXPECT_EQ(logged("下载文件失败").size(), std::size(cases));
    }

    // One session all along, and the local API answers the front end at once.
    EXPECT_EQ(logged("开始启动whatsapp客户端").size(), 1u);
    const auto list = support::Request(svc_->port(), "POST", "/api/chatList",
                                       json{{"Jid", cid()}}.dump(), {}, 3s);
    EXPECT_EQ(list.Status, 200) << list.Body;
    EXPECT_EQ(support::ParseJson(list.Body).value("code", ""), "001") << list.Body;
    const support::ProcStats end = support::SettledProcStats(svc_->pid());
    EXPECT_EQ(end.Threads, start.Threads) << support::ProcStatsChange(start, end);
    EXPECT_LE(end.Descriptors, start.Descriptors) << support::ProcStatsChange(start, end);
}

TEST_P(MediaHosts, TheFileComesFromTheMediaHostWhateverTheUrlSays) {
    FileHost elsewhere("another file", false);
    const auto upload = sandbox_.Request("POST", "/media/upload?kind=image", picture_.file);
    ASSERT_EQ(upload.Status, 200) << upload.Body;
    const std::string directPath = support::ParseJson(upload.Body).value("directPath", "");

    const std::string id = sendImage(elsewhere.URL(), directPath);
    const json message = nextMessage();
    const fs::path file = resources() / "message" / kBobJid / kCid / (id + ".jpg");
    EXPECT_EQ(message.value("fileUrl", ""), file.string());
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
    EXPECT_EQ(elsewhere.Requests(), 0);
}

// The picture URL in a new chat's event: empty when there is none (or no event).
std::string headUrlOf(const json& chat) {
    if (!chat.is_object())
        return "";
    const auto member = chat.find("headUrl");
    return member != chat.end() && member->is_string() ? member->get<std::string>() : "";
}

// A new chat's picture comes from the network's media host at the direct path of the network's
// answer, whatever URL that answer names; without such a path there is no picture.
TEST_P(MediaHosts, PicturesComeFromTheMediaHostWhateverTheAnswerSays) {
    FileHost elsewhere("a picture from elsewhere", false);
    const std::string self =
        "http://127.0.0.1:" + std::to_string(svc_->port()) + "/api/connect?jid=" + device_;
    struct Case {
        std::string phone;
        json answer;  // what the picture-information answer names instead of the network's own
        bool kept;
    };
    const Case cases[] = {
        {"8613900000041", {{"answerUrl", self}}, true},
        {"8613900000042",
         {{"answerUrl", elsewhere.URL("/p.jpg")}, {"answerDirectPath", ""}},
         false},
        {"8613900000043",
         {{"answerUrl", elsewhere.URL("/p.jpg")},
          {"answerDirectPath", "@127.0.0.1:" + std::to_string(elsewhere.Port()) + "/p.jpg"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        json body = {{"jid", c.phone}, {"jpegBase64", base::Base64Encode("jpeg of " + c.phone)}};
        body.update(c.answer);
        // Where the network serves the picture.
        const std::string url = control("pictures", body).value("url", "");
        control("messages", {{"from", c.phone}, {"to", kPhone}, {"text", "hello"}});
        const std::string head = headUrlOf(support::ParseJson(expect("newChat", 5s)));
        const fs::path file =
            resources() / "headerImg" / (c.phone + "@s.whatsapp.net") / fs::path(url).filename();
        if (c.kept) {
            EXPECT_EQ(head, file.string());
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "jpeg of " + c.phone);
        } else {
            EXPECT_EQ(head, "");
            EXPECT_FALSE(fs::exists(file.parent_path()));
        }
        expect("allUnReadCount");
    }
    EXPECT_EQ(elsewhere.Requests(), 0);
    EXPECT_EQ(logged("下载图片失败").size(), 2u);
    EXPECT_EQ(logged("开始启动whatsapp客户端").size(), 1u);
}

}  // namespace
