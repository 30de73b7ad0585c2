// The client's connection through HTTP CONNECT and SOCKS5 proxies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "networkHarness.h"
#include "support/eventually.h"

namespace watest {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A proxy that speaks both HTTP CONNECT and SOCKS5 (no authentication) and counts its tunnels.
// While held, it takes new tunnel requests but answers none until released, so that a connection
// attempt through it stays under way. Given a port to relay to, it asks nothing and passes every
// connection on to that port of 127.0.0.1.
class TinyProxy {
  public:
    // Port 0 lets the system pick a free port, which Port() then reports. The thread starts in the
    // body, not in the initialiser list, because it uses members declared after thread_.
    explicit TinyProxy(const std::string& address = "127.0.0.1",
                       std::optional<uint16_t> relayTo = std::nullopt)
        : acceptor_(io_, {net::ip::make_address(address), 0}), relayTo_(relayTo) {
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. Release() frees tunnels waiting for an answer; stop_ is set before the
    // poke, so that the accept it wakes sees the flag; and serve() is joined before pumps_ is
    // walked, since it appends to that vector. A tunnel ends when one of its ends closes, so
    // declare the proxy before the client, which is then destroyed first.
    ~TinyProxy() {
        Release();
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        for (auto& t : pumps_)
            t.join();
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    int Tunnels() const { return tunnels_; }

    void Hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            holding_ = false;
        }
        cv_.notify_all();
    }
    // Tunnel requests that came while held.
    int Held() const {
        // Never reset, so it adds up over several holds.
        std::lock_guard lock(mu_);
        return held_;
    }

  private:
    void serve() {
        while (!stop_) {
            // Shared with the tunnel's thread, which outlives this turn of the loop.
            auto client = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*client, ec);
            if (ec || stop_)
                return;
            pumps_.emplace_back([this, client] { tunnel(client); });
        }
    }

    void tunnel(std::shared_ptr<tcp::socket> client) {
        try {
            std::string host = "127.0.0.1", port = std::to_string(relayTo_.value_or(0));
            // In relay mode the host and port set above stand, and no byte is read from the
            // client, since the first one already belongs to the relayed traffic.
            if (!relayTo_) {
                unsigned char first;
                net::read(*client, net::buffer(&first, 1));
                // A SOCKS5 greeting starts with the version byte 5, an HTTP request with the "C"
                // of CONNECT. The byte is consumed here, so httpConnect gets it passed in, while
                // socks5 starts at the byte after it.
                if (first == 5)
                    socks5(*client, host, port);
                else
                    httpConnect(*client, first, host, port);
            }
            // The handshake has already told the client yes. If the upstream can't be reached, the
            // exception ends the thread and the client merely sees its connection close.
            auto upstream = std::make_shared<tcp::socket>(io_);
            tcp::resolver resolver(io_);
            net::connect(*upstream, resolver.resolve(host, port));
            // Counted once the upstream is connected, so a request that is still held or has
            // failed is not a tunnel.
            ++tunnels_;
            // One thread per direction, with this one carrying client to upstream. pump() works
            // with error codes and doesn't throw; an exception before the join would destroy a
            // running thread object and terminate the process.
            std::thread back([client, upstream] { pump(*upstream, *client); });
            pump(*client, *upstream);
            back.join();
        } catch (const std::exception&) {
        }
    }

    void socks5(tcp::socket& client, std::string& host, std::string& port) {
        unsigned char n;
        net::read(client, net::buffer(&n, 1));
        std::string methods(n, '\0');
        net::read(client, net::buffer(methods));
        // The length is given because the zero byte would otherwise end the literal. The answer
        // chooses "no authentication" whatever methods were offered.
        net::write(client, net::buffer(std::string("\x05\x00", 2)));
        unsigned char head[4];
        net::read(client, net::buffer(head));  // ver cmd rsv atyp
        if (head[3] == 1) {
            net::ip::address_v4::bytes_type ip;
            net::read(client, net::buffer(ip));
            host = net::ip::make_address_v4(ip).to_string();
        } else if (head[3] == 4) {
            net::ip::address_v6::bytes_type ip;
            net::read(client, net::buffer(ip));
            host = net::ip::make_address_v6(ip).to_string();
        } else {
            // Any other address type is read as a host name with a length byte in front; the
            // resolver in tunnel() looks it up.
            unsigned char len;
            net::read(client, net::buffer(&len, 1));
            host.resize(len);
            net::read(client, net::buffer(host));
        }
        unsigned char p[2];
        net::read(client, net::buffer(p));
        // The port comes high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
        port = std::to_string(p[0] << 8 | p[1]);
        waitWhileHeld();
        // Success, with an all-zero IPv4 address and port as the bound address: 4 + 4 + 2 bytes.
        net::write(client, net::buffer(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)));
    }

    void httpConnect(tcp::socket& client, unsigned char first, std::string& host,
                     std::string& port) {
        // Puts back the byte that tunnel() consumed, so that offset 8 below is just past "CONNECT
        // ".
        std::string req(1, static_cast<char>(first));
        net::read_until(client, net::dynamic_buffer(req), "\r\n\r\n");
        // "CONNECT host:port HTTP/1.1", an IPv6 host in brackets
        auto target = req.substr(8, req.find(' ', 8) - 8);
        // Split at the last colon, because an IPv6 host has colons of its own: "[::1]:4000" gives
        // "[::1]", then "::1", and port "4000".
        host = target.substr(0, target.rfind(':'));
        if (host.starts_with('['))
            host = host.substr(1, host.size() - 2);
        port = target.substr(target.rfind(':') + 1);
        waitWhileHeld();
        net::write(client, net::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    }

    void waitWhileHeld() {
        std::unique_lock lock(mu_);
        if (!holding_)
            return;
        // Both handshakes call this after reading the whole request and before answering, so a
        // count of 1 means that a client is now waiting for its reply.
        ++held_;
        // The limit keeps a forgotten hold from blocking forever: after 20 s the request is
        // answered anyway.
        cv_.wait_for(lock, 20s, [&] { return !holding_; });
    }

    static void pump(tcp::socket& from, tcp::socket& to) {
        char buf[16384];
        boost::system::error_code ec;
        for (;;) {
            std::size_t n = from.read_some(net::buffer(buf), ec);
            if (ec || net::write(to, net::buffer(buf, n), ec) == 0 || ec)
                break;
        }
        // Shutting down both sockets makes the pump of the other direction return from its read,
        // so the join in tunnel() can finish. Errors are ignored, as the other pump may have done
        // this already.
        to.shutdown(tcp::socket::shutdown_both, ec);
        from.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Declared first, so that it outlives the acceptor built on it. It is never run, because all
    // the calls here are blocking ones.
    net::io_context io_;
    tcp::acceptor acceptor_;
    const std::optional<uint16_t> relayTo_;
    std::thread thread_;
    std::vector<std::thread> pumps_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tunnels_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false;
    int held_ = 0;
};

// The parameter is the scheme of the proxy's address.
class ProxyTest : public NetworkTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProxyTest, PairsAndSendsThroughTheProxy) {
    TinyProxy proxy;
    Recorder rec;
    Control("accounts", {{"phone", "8613800000005"}});
    // Pairs by hand instead of with Pair(), because the proxy has to be set before the first
    // connection.
    auto client = NewClient(store_->NewDevice(), rec, Options());
    ASSERT_TRUE(
        client->SetProxyAddress(GetParam() + "://127.0.0.1:" + std::to_string(proxy.Port())));
    auto qr = client->GetQRChannel();
    ASSERT_TRUE(client->Connect());
    auto code = (*qr)->NextFor(5s);
    ASSERT_TRUE(code);
    ASSERT_EQ(Control("scan", {{"phone", "8613800000005"}, {"qr", code->Code}}).status, 200);
    ASSERT_TRUE(rec.Next<wa::events::Connected>());
    EXPECT_TRUE(client->IsOnWhatsApp({"+1"}));
    auto up = client->Upload("media through the proxy", wa::MediaType::Document);
    ASSERT_TRUE(up) << up.error();
    EXPECT_GE(proxy.Tunnels(), 2) << "both the connection and the upload went through it";
    client->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProxyTest, ::testing::Values("http", "socks5"));

bool HasIpv6Loopback() {
    net::io_context io;
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    // Opening a v6 socket can succeed on a machine without a ::1 address, so the probe binds to it
    // as well.
    probe.open(tcp::v6(), ec);
    if (!ec)
        probe.bind({net::ip::make_address("::1"), 0}, ec);
    return !ec;
}

// The network's address and the proxy's as IPv6 literals in brackets; "" for no proxy.
class Ipv6Test : public NetworkTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(Ipv6Test, PairsAndUploadsThroughBracketedAddresses) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    TinyProxy relay("::1", net_->Port());
    std::optional<TinyProxy> proxy;
    if (!GetParam().empty())
        proxy.emplace("::1");
    Recorder rec;
    auto opts = Options();
    opts.ServerURL = "ws://[::1]:" + std::to_string(relay.Port()) + "/ws";
    Control("accounts", {{"phone", "8613800000006"}});
    auto client = NewClient(store_->NewDevice(), rec, opts);
    if (proxy) {
        ASSERT_TRUE(
            client->SetProxyAddress(GetParam() + "://[::1]:" + std::to_string(proxy->Port())));
    }
    auto qr = client->GetQRChannel();
    ASSERT_TRUE(client->Connect());
    auto code = (*qr)->NextFor(5s);
    ASSERT_TRUE(code && code->Event == "code") << (code ? code->Error : "no item");
    ASSERT_EQ(Control("scan", {{"phone", "8613800000006"}, {"qr", code->Code}}).status, 200);
    ASSERT_TRUE(rec.Next<wa::events::Connected>());
    auto up = client->Upload("media over IPv6", wa::MediaType::Document);
    ASSERT_TRUE(up) << up.error();
    if (proxy) {
        EXPECT_GE(proxy->Tunnels(), 2) << "both the connection and the upload went through it";
    }
    client->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Proxies, Ipv6Test, ::testing::Values("", "http", "socks5"),
                         [](const auto& info) {
                             // A test name can't be empty, so the case without a proxy gets a word
                             // of its own.
                             return info.param.empty() ? std::string("direct") : info.param;
                         });

TEST_F(NetworkTest, DisconnectEndsAReconnectionUnderWay) {
    TinyProxy proxy;
    Recorder rec;
    // Paired directly; the proxy is set afterwards, so the request it holds later can only be the
    // reconnection.
    auto client = Pair("8613800000005", rec);
    const auto jid = client->DeviceJID()->String();
    client->EnableAutoReconnect(true);
    ASSERT_TRUE(client->SetProxyAddress("http://127.0.0.1:" + std::to_string(proxy.Port())));
    // Held before the connection is cut, or a quick reconnection could get through first.
    proxy.Hold();
    ASSERT_EQ(Control("events", {{"device", jid}, {"kind", "disconnect"}}).status, 200);
    ASSERT_TRUE(support::Eventually([&] { return proxy.Held() == 1; }, 5s))
        << "the reconnection is under way";
    client->Disconnect();
    // Released after Disconnect(), so the held attempt could now complete if the client had not
    // given it up.
    proxy.Release();
    // Pair() already consumed the first Connected event, so one found here would be new. Retries
    // are at most 200 ms apart, so 1 s leaves room for several.
    EXPECT_FALSE(rec.Next<wa::events::Connected>(1s)) << "no login without anyone to hear it";
    EXPECT_FALSE(client->IsConnected());
    auto logins = Http("GET", Base() + "/sandbox/log?kind=connect&device=" + jid);
    EXPECT_TRUE(logins.body.empty()) << logins.body.dump();
}

}  // namespace
}  // namespace watest
