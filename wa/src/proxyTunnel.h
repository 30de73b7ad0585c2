// The tunnel through a proxy that a client connection opens before its WebSocket handshake: HTTP
// CONNECT, or SOCKS5 with the proxy address's user name and password when it has them.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "wa/client.h"

namespace wa::internal {

// Asks the proxy at the other end of stream, already connected to it, for a tunnel to host:port;
// once it returns, the stream carries the bytes to and from host. Throws std::runtime_error when
// the proxy refuses or answers nonsense, boost::system::system_error when the stream fails or its
// expiry passes.
//
// Stream is beast::tcp_stream, whose expiry bounds the whole exchange; it is the only
// instantiation (in proxyTunnel.cpp), and a template only so that this header needs no Beast.
template <class Stream>
boost::asio::awaitable<void> OpenProxyTunnel(Stream& stream, const ProxyAddress& proxy,
                                             const std::string& host, const std::string& port);

}  // namespace wa::internal
