// Media transfers on slow links: a file that keeps coming gets through however long it takes; a
// transfer that stops making progress fails after the stall limit.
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
    SlowServer(std::string body, std::chrono::milliseconds pause, bool stallHalfway)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}),
          body_(std::move(body)),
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
    std::string URL() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/f.enc";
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
        constexpr std::size_t kChunk = 2048;
        for (std::size_t at = 0; at < body_.size() && !ec && !done_; at += kChunk) {
            if (stall_ && at >= body_.size() / 2) {
                while (!done_)
                    std::this_thread::sleep_for(10ms);
                return;
            }
            net::write(s, net::buffer(body_.data() + at, std::min(kChunk, body_.size() - at)), ec);
            std::this_thread::sleep_for(pause_);
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    const std::string body_;
    const std::chrono::milliseconds pause_;
    const bool stall_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // between chunks of 2 KiB
    bool stallHalfway;
    const char* error;  // empty: the download succeeds
};

// The client's request time-out is 1 s: the steady file takes about 2.5 s in all.
const Case kCases[] = {
    {"SlowButSteadyGetsThrough", 80ms, false, ""},
    {"StalledFailsAfterTheStallLimit", 10ms, true, "media request failed: no progress for 1 s"},
};

class MediaTransferTest : public ::testing::TestWithParam<Case> {};

TEST_P(MediaTransferTest, Download) {
    const Case& c = GetParam();
    support::TempDir dir("wa-media");
    auto store = wa::Container::Open("sqlite3", (dir.path() / "s.db").string(), wa::NoopLogger());
    ASSERT_TRUE(store) << store.error();
    wa::ClientOptions opts;
    opts.RequestTimeout = 1s;
    auto client = wa::NewClient((*store)->NewDevice(), wa::NoopLogger(), opts);

    const std::string content(64 * 1024, 'm');
    auto enc = wa::EncryptMedia(content, wa::MediaKind::Document);
    SlowServer server(enc.file, c.pause, c.stallHalfway);
    auto got = client->DownloadMedia("", server.URL(), enc.mediaKey, enc.fileEncSha256,
                                     enc.fileSha256, wa::MediaType::Document);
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

}  // namespace
