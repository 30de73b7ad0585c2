// Proxy addresses, event texts and what a connection does with frames it cannot use.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "clientInternal.h"
#include "networkHarness.h"
#include "proto/wire.pb.h"
#include "support/files.h"

namespace watest {
namespace {

// The defaults let a refused case consist of its text and false alone.
struct ProxyCase {
    std::string text;
    bool ok;
    std::string scheme = "", host = "";
    uint16_t port = 0;
    std::string user = "", password = "";
};

class ProxyURLTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyURLTest, Parses) {
    const auto& c = GetParam();
    auto p = wa::ParseProxyURL(c.text);
    // An ASSERT, so a wrong verdict ends this case before the fields of a missing result are read.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p)
        return;
    EXPECT_EQ(p->Scheme, c.scheme);
    EXPECT_EQ(p->Host, c.host);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->User, c.user);
    EXPECT_EQ(p->Password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyURLTest,
    ::testing::Values(ProxyCase{"http://127.0.0.1:8080", true, "http", "127.0.0.1", 8080},
                      ProxyCase{"HTTP://proxy", true, "http", "proxy", 80},
                      ProxyCase{"socks5://u:p@10.0.0.1:1081/", true, "socks5", "10.0.0.1", 1081,
                                "u", "p"},
                      ProxyCase{"socks5h://[::1]", true, "socks5", "::1", 1080},
                      ProxyCase{"", false}, ProxyCase{"127.0.0.1:8080", false},
                      ProxyCase{"ftp://host:21", false}, ProxyCase{"http://", false},
                      ProxyCase{"http://host:0", false}, ProxyCase{"http://host:70000", false},
                      ProxyCase{"http://host:80/path", false}, ProxyCase{"not a proxy", false},
                      // Name and password as written, up to the last "@"; hosts and ports as
                      // every other address is read.
                      ProxyCase{"socks5://ann:p?w#d@rd@Proxy.LAN:1081", true, "socks5", "proxy.lan",
                                1081, "ann", "p?w#d@rd"},
                      ProxyCase{"http://ann:p%40ss@h", true, "http", "h", 80, "ann", "p%40ss"},
                      ProxyCase{"http://ann:p/ss@h", false}, ProxyCase{"http://[::1]:", false},
                      ProxyCase{"http://::1:8080", false}, ProxyCase{"http://[proxy]", false},
                      ProxyCase{"http://127.1:8080", false}, ProxyCase{"http://host?x", false},
                      ProxyCase{"http://host/?x", false}));

// The media transfers hand the proxy to curl as a URL: it must read back the very name and
// password that the client's own connections send.
TEST(ProxyURL, CurlsFormCarriesTheSameCredentials) {
    const auto p = wa::ParseProxyURL("socks5://ann:p@s:s w%rd@[::1]:1081");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Password, "p@s:s w%rd");
    EXPECT_EQ(wa::internal::ProxyToURL(*p), "socks5h://ann:p%40s%3As%20w%25rd@[::1]:1081");
    EXPECT_EQ(wa::internal::ProxyToURL(*wa::ParseProxyURL("HTTP://Proxy")), "http://proxy:80");
}

// Unlike the proxy's port, this one is a text.
struct WsCase {
    std::string url;
    bool ok;
    std::string host = "", port = "", path = "", httpBase = "";
};

// Network addresses, IPv6 literals among them: the host without its brackets, and back in them
// where host and port are written together.
TEST(ServerURL, Parses) {
    const WsCase cases[] = {
        {"ws://127.0.0.1:8080/ws", true, "127.0.0.1", "8080", "/ws", "http://127.0.0.1:8080"},
        {"ws://[::1]:8080/ws", true, "::1", "8080", "/ws", "http://[::1]:8080"},
        {"ws://[fe80::1]", true, "fe80::1", "80", "/", "http://[fe80::1]:80"},
        {"ws://::1:8080/ws", false},
        {"ws://[::1/ws", false},
        {"ws://[::1]8080/ws", false},
        {"ws://[::1]:/ws", false},
        {"wss://[::1]:8080/ws", false},
        {"WS://Net.LAN:8080/ws?v=2", true, "net.lan", "8080", "/ws?v=2", "http://net.lan:8080"},
        {"ws://host?v=2", true, "host", "80", "/?v=2", "http://host:80"},
        {"ws://host:abc/ws", false},
        {"ws://host:0/ws", false},
        {"ws://ann@host/ws", false},
        {"ws://host/ws#part", false},
    };
    for (const auto& c : cases) {
        auto t = wa::internal::ParseWsURL(c.url);
        ASSERT_EQ(t.has_value(), c.ok) << c.url;
        if (!t)
            continue;
        EXPECT_EQ(t->Host, c.host) << c.url;
        EXPECT_EQ(t->Port, c.port) << c.url;
        EXPECT_EQ(t->Path, c.path) << c.url;
        EXPECT_EQ(wa::internal::HttpBase(c.url), c.httpBase) << c.url;
    }
}

TEST(ClientProxy, TextThatIsNoProxyIsIgnored) {
    support::TempDir dir("wa-proxy");
    auto store = wa::Container::Open("sqlite3", (dir.path() / "s.db").string(), wa::NoopLogger());
    ASSERT_TRUE(store);
    auto client = wa::NewClient((*store)->NewDevice(), wa::NoopLogger());
    EXPECT_FALSE(client->SetProxyAddress("no proxy"));
    // The refused text before must not keep the client from taking a good address.
    EXPECT_TRUE(client->SetProxyAddress("socks5://127.0.0.1:1080"));
}

// The expiry is a duration in seconds; with 0 the sentence about it is left out.
struct BanCase {
    int code;
    int64_t expire;
    std::string text;
};

TEST(TemporaryBanText, CodeReasonAndExpiry) {
    // 3661 seconds are 3600 + 60 + 1, hence "1h1m1s"; 45 seconds show that leading zero units are
    // dropped. Code 999 has no reason of its own and gets the general one.
    const BanCase cases[] = {
        {101, 0,
         "You've been temporarily banned: 101: you sent too many messages to people who don't "
         "have you in their address book"},
        {999, 3661,
         "You've been temporarily banned: 999: you may have violated the terms of service "
         "(unknown error). The ban expires in 1h1m1s"},
        {103, 45,
         "You've been temporarily banned: 103: you sent the same message to too many people. The "
         "ban expires in 45s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((wa::events::TemporaryBan{c.code, c.expire}.String()), c.text) << c.code;
}

TEST(EventJson, NamesAndFieldsAreStable) {
    wa::events::Receipt r;
    r.Chat = *wa::ParseJID("1@s.whatsapp.net");
    r.Sender = r.Chat;
    r.MessageIDs = {"X"};
    r.Type = "read";
    wa::Event e = r;
    EXPECT_EQ(wa::TypeName(e), "Receipt");
    auto j = wa::EventToJson(e);
    // Compares the order of the fields too. The timestamp was not set and appears as the first
    // instant of year 1, not as 1970.
    EXPECT_EQ(j.dump(), R"({"Chat":"1@s.whatsapp.net","Sender":"1@s.whatsapp.net",)"
                        R"("MessageIDs":["X"],"Type":"read","Timestamp":"0001-01-01T00:00:00Z"})");
    EXPECT_EQ(wa::TypeName(wa::Event{wa::events::Connected{}}), "Connected");
}

TEST(GroupJson, TimesInLocalZone) {
    wa::GroupInfo g;
    g.Jid = *wa::ParseJID("1203@g.us");
    g.GroupCreated = 1700000000;  // 2023-11-14T22:13:20Z
    auto j = wa::GroupInfoToJson(g);
    // Eight hours ahead of UTC, 22:13:20 falls on the next day, so the date shows the conversion
    // as well as the hour does.
    EXPECT_EQ(j["GroupCreated"], "2023-11-15T06:13:20+08:00");  // tests run in Asia/Shanghai
    // A time that was not set keeps its fixed UTC form and is not moved to the local zone.
    EXPECT_EQ(j["NameSetAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(j["OwnerJID"], "");
    EXPECT_EQ(j.begin().key(), "JID");
}

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A raw WebSocket peer of the network server.
struct RawPeer {
    // Declared before the stream that runs on it, so it is created first and destroyed last.
    net::io_context io;
    websocket::stream<net::ip::tcp::socket> ws{io};
    // Connects and upgrades synchronously, and throws if either fails. It sends no hello, so each
    // test decides what the server sees first.
    explicit RawPeer(uint16_t port) {
        net::ip::tcp::resolver resolver(io);
        net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws.binary(true);
    }
    // True when the server ended the connection (the read fails) rather than answering.
    bool Closed() {
        // Waits until a message arrives or the connection ends. The error_code form of read is
        // used because the end is an expected outcome here, not an exception.
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        return static_cast<bool>(ec);
    }
};

TEST_F(NetworkTest, BadFramesEndOnlyThatConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // A Frame with field 1 (id) set but a payload number that does not exist, and one that
    // is no protobuf at all.
    const Case cases[] = {{"garbage", std::string("\xff\xff\xff\xff\x0f garbage")},
                          {"unknown kind", std::string("\x08\x01\xca\x3e\x00", 5)},
                          {"request before hello", [] {
                               wa::wire::Frame f;
                               f.set_id(1);
                               f.mutable_request()->mutable_get_contacts();
                               return f.SerializeAsString();
                           }()}};
    for (const auto& c : cases) {
        // A new connection for each case, as the server ends the one before.
        RawPeer peer(net_->Port());
        peer.ws.write(net::buffer(c.bytes));
        EXPECT_TRUE(peer.Closed()) << c.what;
    }
    // The server goes on serving others.
    Recorder rec;
    auto client = Pair("8613800000009", rec);
    EXPECT_TRUE(client->IsLoggedIn());
}

TEST_F(NetworkTest, OversizedFrameEndsTheConnection) {
    RawPeer peer(net_->Port());
    // 17 MiB, just above 16 MiB, which is Beast's default limit for one incoming message.
    std::string big(17 * 1024 * 1024, 'x');
    boost::system::error_code ec;
    peer.ws.write(net::buffer(big), ec);
    // The server may close while the data is still being sent, so a failed write counts too.
    // Closed() is asked only if the write went through.
    EXPECT_TRUE(ec || peer.Closed());
}

// A server that, after the client's hello, sends bytes that do not decode, or goes silent
// without answering pings: either way the client ends the connection, tells the QR channel and
// stays usable.
TEST(ClientFaults, BrokenOrSilentServerEndsTheConnection) {
    // Each pass builds its own server, store and client, so the second does not depend on the
    // first.
    for (bool silent : {false, true}) {
        net::io_context io;
        // Port 0 lets the system choose a free one, which is read back for the URL. The acceptor
        // listens before the thread starts, so the client cannot connect too early.
        net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = acceptor.local_endpoint().port();
        // Keeps the silent server's socket open until the checks are done. If the thread returned
        // earlier, the client would see a closed connection instead of missing answers to its
        // pings.
        std::promise<void> checked;
        std::thread server([&] {
            websocket::stream<net::ip::tcp::socket> ws(io);
            acceptor.accept(ws.next_layer());
            ws.accept();
            boost::beast::flat_buffer buffer;
            ws.read(buffer);  // the hello
            if (silent) {
                // Reads nothing more, so pings stay unanswered, until the test is done.
                checked.get_future().wait_for(std::chrono::seconds(10));
                return;
            }
            ws.binary(true);
            ws.write(net::buffer(std::string("\xff\xfe\xfd garbage")));
            boost::system::error_code ec;
            // With an error_code, as an exception leaving the thread's function would end the
            // whole test program.
            ws.read(buffer, ec);  // until the client closes
        });
        support::TempDir dir("wa-garbage");
        auto store =
            wa::Container::Open("sqlite3", (dir.path() / "s.db").string(), wa::NoopLogger());
        ASSERT_TRUE(store);
        wa::ClientOptions opts;
        opts.ServerURL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
        // Short, so that the silent server is noticed well within the 5 seconds the test waits for
        // the item.
        opts.IdleTimeout = std::chrono::milliseconds(400);
        auto client = wa::NewClient((*store)->NewDevice(), wa::NoopLogger(), opts);
        // Taken before Connect, so that nothing the connection reports can be missed.
        auto qr = client->GetQRChannel();
        ASSERT_TRUE(qr);
        ASSERT_TRUE(client->Connect());
        auto item = (*qr)->NextFor(std::chrono::seconds(5));
        ASSERT_TRUE(item) << (silent ? "silent" : "garbage");
        EXPECT_EQ(item->Event, "error");
        EXPECT_FALSE(client->IsConnected());
        // The connection is already gone; disconnecting once more must do no harm.
        client->Disconnect();
        // Lets the silent server go, and has to come before the join, which would otherwise wait
        // until its 10 seconds are over.
        checked.set_value();
        server.join();
    }
}

// A server that answers the client's hello with the given frames, then reads until the client
// closes the connection.
class ScriptedServer {
  public:
    // The acceptor is listening once the constructor returns, so URL() can be used at once. The
    // thread starts in the body, after all members exist, and owns its copy of the script.
    explicit ScriptedServer(std::vector<wa::wire::Frame> script)
        : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }
    // Waits until the client has closed its connection. Declare the server before the client, then
    // the client is destroyed first; the other way round this join could wait for a client that is
    // still connected.
    ~ScriptedServer() { thread_.join(); }
    std::string URL() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
    }

  private:
    // Serves a single connection and sends the whole script without waiting for replies, so the
    // client may receive all frames in quick succession.
    void serve(const std::vector<wa::wire::Frame>& script) {
        websocket::stream<net::ip::tcp::socket> ws(io_);
        acceptor_.accept(ws.next_layer());
        ws.accept();
        boost::beast::flat_buffer buffer;
        ws.read(buffer);  // the hello
        ws.binary(true);
        for (const auto& f : script)
            ws.write(net::buffer(f.SerializeAsString()));
        boost::system::error_code ec;
        // What the client sends is read and dropped; the first error, normally its close, ends the
        // thread.
        while (!ec)
            ws.read(buffer, ec);  // until the client closes, at the latest when it goes
    }

    // The order matters: the acceptor is built on io_, and the thread uses both.
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Builds and fills a frame in one expression, so that the cases can stand in a table.
template <class Fill>
wa::wire::Frame frameWith(Fill fill) {
    wa::wire::Frame f;
    fill(f);
    return f;
}

// One way for pairing to end: the frame that causes it and what the channel must then report.
struct PairingEnd {
    const char* name;
    wa::wire::Frame frame;  // after the first QR code
    std::string item;       // the channel's last item
    std::string error;      // found in its error text
};

// How pairing ends as the QR channel tells it: one last item after the code, then the channel
// closes.
TEST(QRChannel, PairingEndsWithItsLastItem) {
    using F = wa::wire::Frame;
    // Code 405 has an item of its own, the same as the outdated event gives, while code 403
    // becomes a general error with code and reason in its text. "s.whatsapp.net" does parse as a
    // JID, one with an empty user, so parsing alone is not enough to refuse it as a device.
    const PairingEnd ends[] = {
        {"timeout", frameWith([](F& f) { f.mutable_qr_timeout(); }), "timeout", ""},
        {"pair error", frameWith([](F& f) { f.mutable_pair_error()->set_error("phone said no"); }),
         "error", "phone said no"},
        {"invalid JID",
         frameWith([](F& f) { f.mutable_pair_success()->set_device_jid("s.whatsapp.net"); }),
         "error", "invalid device JID \"s.whatsapp.net\""},
        {"outdated", frameWith([](F& f) { f.mutable_failure()->set_code(405); }),
         "err-client-outdated", ""},
        {"outdated event", frameWith([](F& f) { f.mutable_event()->mutable_client_outdated(); }),
         "err-client-outdated", ""},
        {"banned", frameWith([](F& f) {
             f.mutable_failure()->set_code(403);
             f.mutable_failure()->set_reason("banned");
         }),
         "error", "403 banned"},
    };
    for (const auto& end : ends) {
        F code;
        code.mutable_qr_code()->set_code("2@code");
        // Far in the future, so the code cannot expire before the end arrives; half of the maximum
        // leaves room for arithmetic on it.
        code.mutable_qr_code()->set_expires_at_ms(std::numeric_limits<int64_t>::max() / 2);
        ScriptedServer server({code, end.frame});
        support::TempDir dir("wa-qr-end");
        auto store =
            wa::Container::Open("sqlite3", (dir.path() / "s.db").string(), wa::NoopLogger());
        ASSERT_TRUE(store);
        wa::ClientOptions opts;
        opts.ServerURL = server.URL();
        auto client = wa::NewClient((*store)->NewDevice(), wa::NoopLogger(), opts);
        auto qr = client->GetQRChannel();
        ASSERT_TRUE(qr);
        ASSERT_TRUE(client->Connect());
        std::vector<wa::QRChannelItem> items;
        // NextFor gives nothing both when the channel is closed and when 5 seconds pass without an
        // item, so the loop's end alone proves nothing; the Closed() check after it tells the two
        // apart.
        while (auto item = (*qr)->NextFor(5s))
            items.push_back(*item);
        EXPECT_TRUE((*qr)->Closed()) << end.name;
        // An ASSERT, since both items are read by index below.
        ASSERT_EQ(items.size(), 2u) << end.name;
        EXPECT_EQ(items[0].Event, "code") << end.name;
        EXPECT_EQ(items[1].Event, end.item) << end.name;
        EXPECT_NE(items[1].Error.find(end.error), std::string::npos)
            << end.name << ": " << items[1].Error;
        // An empty text is found in any string, so the search above passes whatever the error says
        // when none is expected. This line requires the error to be really empty in those cases.
        EXPECT_EQ(items[1].Error.empty(), end.error.empty()) << end.name;
    }
}

}  // namespace
}  // namespace watest
