// Media transfers on slow links: a file that keeps coming at a fair pace gets through even when it
// takes longer than the request time-out; a transfer that stops making progress fails after the
// stall limit, one that trickles once the first stretch is over, and any one at the deadline.
// And the one address media are fetched from: the network's own host with the direct path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "support/files.h"
#include "wa/client.h"
#include "wa/mediaCrypto.h"
#include "wa/store.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Serves one file to one request: in chunks with a pause between them, or half of it and then
// nothing until the test ends.
class SlowServer {
  public:
    SlowServer(std::string body, std::size_t chunk, std::chrono::milliseconds pause,
               bool stallHalfway)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}),
          body_(std::move(body)),
          chunk_(chunk),
          pause_(pause),
          stall_(stallHalfway) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowServer() {
        done_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // in case nobody came
        thread_.join();
    }
    // The network address whose media host this server is.
    std::string NetworkURL() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
    }

  private:
    void serve() {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        std::string request;
        net::read_until(s, net::dynamic_buffer(request), "\r\n\r\n", ec);
        if (ec || done_)
            return;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n";
        net::write(s, net::buffer(head), ec);
        for (std::size_t at = 0; at < body_.size() && !ec && !done_; at += chunk_) {
            if (stall_ && at >= body_.size() / 2) {
                while (!done_)
                    std::this_thread::sleep_for(10ms);
                return;
            }
            net::write(s, net::buffer(body_.data() + at, std::min(chunk_, body_.size() - at)), ec);
            std::this_thread::sleep_for(pause_);
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    const std::string body_;
    const std::size_t chunk_;
    const std::chrono::milliseconds pause_;
    const bool stall_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Case {
    const char* name;
    std::size_t chunk;                // bytes written at once
    std::chrono::milliseconds pause;  // between chunks
    bool stallHalfway;
    std::chrono::milliseconds deadline;
    const char* error;  // empty: the download succeeds
};

// The client's request time-out is 1 s: the steady file takes about 2.5 s in all, at 25.6 KiB/s.
const Case kCases[] = {
    {"SlowButSteadyGetsThrough", 2048, 80ms, false, wa::DefaultMediaDeadline, ""},
    {"StalledFailsAfterTheStallLimit", 2048, 10ms, true, wa::DefaultMediaDeadline,
     "media request failed: no progress for 1 s"},
    // 160 bytes a second, never a stall: cut off a moment after the first second.
    {"TrickleFailsUnderTheFloorRate", 16, 100ms, false, wa::DefaultMediaDeadline,
     "media request failed: slower than 16 KiB/s"},
    {"SteadyFailsAtTheDeadline", 2048, 80ms, false, 2s,
     "media request failed: not done within 2 s"},
};

class MediaTransferTest : public ::testing::TestWithParam<Case> {};

TEST_P(MediaTransferTest, Download) {
    const Case& c = GetParam();
    support::TempDir dir("wa-media");
    auto store = wa::Container::Open("sqlite3", (dir.path() / "s.db").string(), wa::NoopLogger());
    ASSERT_TRUE(store) << store.error();

    const std::string content(64 * 1024, 'm');
    auto enc = wa::EncryptMedia(content, wa::MediaKind::Document);
    SlowServer server(enc.file, c.chunk, c.pause, c.stallHalfway);
    wa::ClientOptions opts;
    opts.ServerURL = server.NetworkURL();
    opts.RequestTimeout = 1s;
    opts.MediaDeadline = c.deadline;
    auto client = wa::NewClient((*store)->NewDevice(), wa::NoopLogger(), opts);

    auto got = client->DownloadMedia("/f.enc", enc.mediaKey, enc.fileEncSha256, enc.fileSha256,
                                     wa::MediaType::Document);
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, content);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(SlowLinks, MediaTransferTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever a message or a picture answer names, the address is the network's own host followed by
// a path; nothing in the direct path can reach another host or break the request.
TEST(MediaURL, IsTheNetworksHostWithThePath) {
    support::TempDir dir("wa-media");
    auto store = wa::Container::Open("sqlite3", (dir.path() / "s.db").string(), wa::NoopLogger());
    ASSERT_TRUE(store) << store.error();
    wa::ClientOptions opts;
    opts.ServerURL = "ws://127.0.0.1:23116/ws";
    auto client = wa::NewClient((*store)->NewDevice(), wa::NoopLogger(), opts);

    const std::string kNoPath = "the direct path is not a path on the media server";
    struct Case {
        std::string directPath;
        std::string want;  // the URL, or the error
        bool ok;
    };
    const Case cases[] = {
        {"/media/image/0a1b.enc", "http://127.0.0.1:23116/media/image/0a1b.enc", true},
        {"/pictures/p1.jpg?oh=0a&oe=65F0", "http://127.0.0.1:23116/pictures/p1.jpg?oh=0a&oe=65F0",
         true},
        // A path that looks like a host stays a path on the network's host.
        {"//127.0.0.1:23115/api/connect", "http://127.0.0.1:23116//127.0.0.1:23115/api/connect",
         true},
        {"/@10.0.0.1/x%2F", "http://127.0.0.1:23116/@10.0.0.1/x%2F", true},
        {"", "no direct path on the media server", false},
        {"@127.0.0.1:23115/api/connect", kNoPath, false},
        {":23115/api/connect", kNoPath, false},
        {"media/image/0a1b.enc", kNoPath, false},
        {"/a b", kNoPath, false},
        {"/a\r\nHost: 127.0.0.1:23115", kNoPath, false},
        {"/a#b", kNoPath, false},
        {"/a\\b", kNoPath, false},
        {std::string("/a\0b", 4), kNoPath, false},
        {"/caf\xc3\xa9", kNoPath, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directPath);
        auto url = client->MediaURL(c.directPath);
        if (c.ok) {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(*url, c.want);
        } else {
            ASSERT_FALSE(url) << *url;
            EXPECT_EQ(url.error(), c.want);
        }
    }

    // A client without a network knows no media host.
    auto lost = wa::NewClient((*store)->NewDevice(), wa::NoopLogger(), {.ServerURL = ""});
    auto none = lost->MediaURL("/media/image/0a1b.enc");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no media server address");
}

}  // namespace
