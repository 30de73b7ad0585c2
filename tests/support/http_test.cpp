// The HTTP client against a peer that writes exactly the bytes a test gives it, cut where the test
// cuts them: responses framed by length, by chunks and by the end of the connection, kept-alive
// connections and event streams.
#include "support/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port; the test accepts the client's connection and writes
// to it by hand.
class Peer {
  public:
    Peer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
    }
    ~Peer() {
        Close();
        ::close(listen_);
    }
    int port() const { return port_; }

    // Takes the waiting connection and reads the request's head.
    std::string Accept() {
        conn_ = ::accept(listen_, nullptr, nullptr);
        int one = 1;
        ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{10, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::recv(conn_, &c, 1, 0) == 1)
            head += c;
        return head;
    }
    // Writes each piece on its own, a moment apart, so that the client reads them apart.
    void Write(const std::vector<std::string>& pieces) {
        for (const auto& piece : pieces) {
            ASSERT_EQ(::send(conn_, piece.data(), piece.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(5ms);
        }
    }
    void Close() {
        if (conn_ >= 0)
            ::close(conn_);
        conn_ = -1;
    }

  private:
    int listen_ = -1;
    int conn_ = -1;
    int port_ = 0;
};

const std::string kChunked =
    "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nX-Two: a\r\n\r\n"
    "5;name=value\r\nhello\r\n"
    "1\r\n \r\n"
    "a\r\n\r\nworld\r\n!\r\n"
    "0\r\nTrailer-Field: x\r\n\r\n";
const std::string kLength = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc";

TEST(ParseResponse, NoPrefixOfAResponseIsTakenForAWholeOne) {
    struct Case {
        std::string wire;
        int status;
        std::string body;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        {kChunked, 200, "hello \r\nworld\r\n!", {"hello", " ", "\r\nworld\r\n!"}},
        {kLength, 404, "abc", {}},
        {"HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", 204, "", {}},
    };
    for (const auto& c : cases) {
        // Another response follows on the same connection: it is left for the next parse.
        const std::string raw = c.wire + kLength;
        for (std::size_t n = 0; n < c.wire.size(); ++n)
            ASSERT_FALSE(support::ParseResponse(std::string_view(raw).substr(0, n)).has_value())
                << "complete after " << n << " bytes of\n"
                << c.wire;
        std::size_t used = 0;
        auto res = support::ParseResponse(raw, &used);
        ASSERT_TRUE(res.has_value()) << c.wire;
        EXPECT_EQ(used, c.wire.size());
        EXPECT_EQ(res->Status, c.status);
        EXPECT_EQ(res->Body, c.body);
        EXPECT_EQ(res->Chunks, c.chunks);
        EXPECT_EQ(res->Head, c.wire.substr(0, c.wire.find("\r\n\r\n") + 4));
    }
    auto chunked = support::ParseResponse(kChunked);
    EXPECT_EQ(chunked->Header("x-two"), "a");
    EXPECT_FALSE(chunked->Header("X-Three").has_value());
}

TEST(ParseResponse, ABodyWithoutLengthOrChunksEndsWithTheConnection) {
    const std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
    EXPECT_FALSE(support::ParseResponse(raw).has_value()) << "more may come while it is open";
    auto res = support::ParseResponse(raw, nullptr, true);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Body, "all of it");
}

TEST(Connection, ResponsesOnAKeptAliveConnectionComeOneByOne) {
    Peer peer;
    support::Connection conn(peer.port());
    conn.Send("GET /a HTTP/1.1\r\n\r\n");
    peer.Accept();
    // Seven bytes a write: cuts fall inside the head, size lines, chunks and line ends, and the
    // second response starts in the write that ends the first.
    const std::string wire = kChunked + kLength;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < wire.size(); at += 7)
        pieces.push_back(wire.substr(at, 7));
    peer.Write(pieces);
    auto first = conn.ReadResponse(5s);
    ASSERT_TRUE(first.has_value()) << conn.Received();
    EXPECT_EQ(first->Body, "hello \r\nworld\r\n!");
    auto second = conn.ReadResponse(5s);
    ASSERT_TRUE(second.has_value()) << conn.Received();
    EXPECT_EQ(second->Status, 404);
    EXPECT_EQ(second->Body, "abc");
    EXPECT_EQ(conn.Received(), "");

    // Nothing more comes: none within the limit, and the connection is still open.
    EXPECT_FALSE(conn.ReadResponse(50ms).has_value());
    EXPECT_FALSE(conn.Eof());
    peer.Close();
    EXPECT_TRUE(conn.ReadToEof(5s));
}

TEST(Exchange, SendsTheHeadersAndTakesNoCutOffBody) {
    Peer peer;
    std::string request;
    std::thread server([&] {
        request = peer.Accept();
        // Shorter than its length says, then the connection closes.
        peer.Write({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
        peer.Close();
    });
    EXPECT_THROW(support::Request(peer.port(), "PUT", "/x?y=1", "", {"Host: evil.example", "A: b"}),
                 std::runtime_error);
    server.join();
    EXPECT_TRUE(request.starts_with("PUT /x?y=1 HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nHost: evil.example\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Host: 127.0.0.1"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nA: b\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 0\r\n"), std::string::npos) << request;

    Peer closing;
    std::thread other([&] {
        closing.Accept();
        closing.Write({"HTTP/1.1 200 OK\r\n\r\nuntil ", "the end"});
        closing.Close();
    });
    auto res = support::Request(closing.port(), "GET", "/");
    other.join();
    EXPECT_EQ(res.Body, "until the end");
}

std::string chunk(const std::string& payload) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    return size + payload + "\r\n";
}

TEST(EventStream, EventsAcrossChunksThenTheEndOfTheBody) {
    Peer peer;
    support::EventStream stream(peer.port(), "/api/connect?jid=a");
    EXPECT_EQ(peer.Accept(), "GET /api/connect?jid=a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One event over two chunks, the first of them cut over two writes; two events in one chunk;
    // data of two lines.
    const std::string first = chunk("event:qr");
    peer.Write({head + first.substr(0, first.size() - 3),
                first.substr(first.size() - 3) + chunk("code\ndata:abc\n"),
                chunk("\nevent:pong\ndata:1\n\nevent:x\ndata:l1\ndata:l2\n\n")});
    EXPECT_EQ(stream.Head(5s), head);
    const std::pair<std::string, std::string> want[] = {
        {"qrcode", "abc"}, {"pong", "1"}, {"x", "l1\nl2"}};
    for (const auto& [name, data] : want) {
        auto ev = stream.Next(5s);
        ASSERT_TRUE(ev.has_value()) << name << "\n" << stream.RawBody();
        EXPECT_EQ(ev->name, name);
        EXPECT_EQ(ev->data, data);
    }
    // A quiet stream: no event within the limit, and it has not ended.
    EXPECT_FALSE(stream.Next(50ms).has_value());
    EXPECT_FALSE(stream.Ended());

    peer.Write({chunk("event:last\ndata:\n\n") + "0\r\n\r\n"});
    auto last = stream.Next(5s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->name, "last");
    EXPECT_EQ(last->data, "");
    EXPECT_FALSE(stream.Next(5s).has_value());
    EXPECT_TRUE(stream.Ended()) << "the last chunk ends the stream while the connection stays open";
}

}  // namespace
