// HTTP CONNECT and SOCKS5 on the Asio stream of a client connection, one function per step of
// each exchange.
#include "proxyTunnel.h"

#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/base64.h"
#include "base/url.h"
#include "clientInternal.h"

namespace wa::internal {

namespace {

namespace net = boost::asio;
using net::awaitable;
using net::use_awaitable;
using Stream = boost::beast::tcp_stream;

// The proxy's answer to CONNECT is at most this long.
constexpr std::size_t kMaxHttpAnswer = 16 * 1024;

std::string connectRequest(const ProxyAddress& proxy, const std::string& host,
                           const std::string& port) {
    const std::string authority = base::HostPort(host, port);
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.User.empty())
        req += "Proxy-Authorization: Basic " +
               base::Base64Encode(proxy.User + ":" + proxy.Password) + "\r\n";
    return req + "\r\n";
}

// Sends CONNECT and checks the answer for a 2xx status ("HTTP/1.1 200 Connection established").
awaitable<void> httpConnect(Stream& stream, const ProxyAddress& proxy, const std::string& host,
                            const std::string& port) {
    const std::string req = connectRequest(proxy, host, port);
    co_await net::async_write(stream, net::buffer(req), use_awaitable);
    std::string answer;
    auto buf = net::dynamic_buffer(answer, kMaxHttpAnswer);
    std::size_t n = co_await net::async_read_until(stream, buf, "\r\n\r\n", use_awaitable);
    if (n < answer.size())
        throw std::runtime_error("proxy sent data before the tunnel was open");
    auto sp = answer.find(' ');
    if (sp == std::string::npos || answer.size() < sp + 4 || answer[sp + 1] != '2')
        throw std::runtime_error("proxy refused the tunnel: " +
                                 answer.substr(0, answer.find('\r')));
}

// SOCKS5 method negotiation; true when the proxy wants user name and password.
awaitable<bool> socks5Greet(Stream& stream, const ProxyAddress& proxy) {
    const bool auth = !proxy.User.empty();
    std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await net::async_write(stream, net::buffer(greet), use_awaitable);
    unsigned char reply[2];
    co_await net::async_read(stream, net::buffer(reply), use_awaitable);
    if (reply[0] != 5 || (reply[1] != 0 && !(auth && reply[1] == 2)))
        throw std::runtime_error("socks5 proxy accepts none of our methods");
    co_return reply[1] == 2;
}

awaitable<void> socks5Authenticate(Stream& stream, const ProxyAddress& proxy) {
    if (proxy.User.size() > 255 || proxy.Password.size() > 255)
        throw std::runtime_error("socks5 user or password too long");
    std::string a;
    a += '\x01';
    a += static_cast<char>(proxy.User.size());
    a += proxy.User;
    a += static_cast<char>(proxy.Password.size());
    a += proxy.Password;
    co_await net::async_write(stream, net::buffer(a), use_awaitable);
    unsigned char reply[2];
    co_await net::async_read(stream, net::buffer(reply), use_awaitable);
    if (reply[1] != 0)
        throw std::runtime_error("socks5 proxy refused the credentials");
}

// The address and port the proxy bound, of address type atyp (1 IPv4, 4 IPv6, 3 a name).
awaitable<void> socks5SkipBoundAddress(Stream& stream, unsigned char atyp) {
    std::size_t rest = 2;
    if (atyp == 1) {
        rest += 4;
    } else if (atyp == 4) {
        rest += 16;
    } else if (atyp == 3) {
        unsigned char len;
        co_await net::async_read(stream, net::buffer(&len, 1), use_awaitable);
        rest += len;
    } else {
        throw std::runtime_error("socks5 proxy sent an unknown address type");
    }
    std::string skip(rest, '\0');
    co_await net::async_read(stream, net::buffer(skip), use_awaitable);
}

// The destination of a CONNECT: an IPv6 address as such (it is no name to resolve), any other
// host by name.
std::string socks5Destination(const std::string& host) {
    if (const auto bytes = base::ParseIpv6(host))
        return std::string("\x04", 1) + std::string(bytes->begin(), bytes->end());
    if (host.size() > 255)
        throw std::runtime_error("host name too long for socks5");
    return std::string("\x03", 1) + static_cast<char>(host.size()) + host;
}

// CONNECT to the host (the proxy resolves a name), then the proxy's reply up to the bound
// address, which is read past.
awaitable<void> socks5Connect(Stream& stream, const std::string& host, uint16_t port) {
    std::string req("\x05\x01\x00", 3);
    req += socks5Destination(host);
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    co_await net::async_write(stream, net::buffer(req), use_awaitable);
    unsigned char head[4];
    co_await net::async_read(stream, net::buffer(head), use_awaitable);
    if (head[0] != 5 || head[1] != 0)
        throw std::runtime_error("socks5 proxy could not connect (reply " +
                                 std::to_string(head[1]) + ")");
    co_await socks5SkipBoundAddress(stream, head[3]);
}

awaitable<void> socks5Tunnel(Stream& stream, const ProxyAddress& proxy, const std::string& host,
                             const std::string& port) {
    const auto portNumber = static_cast<uint16_t>(std::stoi(port));
    if (co_await socks5Greet(stream, proxy))
        co_await socks5Authenticate(stream, proxy);
    co_await socks5Connect(stream, host, portNumber);
}

}  // namespace

template <class S>
awaitable<void> OpenProxyTunnel(S& stream, const ProxyAddress& proxy, const std::string& host,
                                const std::string& port) {
    if (proxy.Scheme == "http") {
        co_await httpConnect(stream, proxy, host, port);
    } else {
        co_await socks5Tunnel(stream, proxy, host, port);
    }
}

template awaitable<void> OpenProxyTunnel<Stream>(Stream&, const ProxyAddress&, const std::string&,
                                                 const std::string&);

}  // namespace wa::internal
