// One WebSocket connection of a client to the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clientInternal.h"
#include "proto/wire.pb.h"

namespace wa::internal {

// The TCP connection (through the proxy's tunnel when there is a proxy), the WebSocket on it, the
// frames it reads and the frames queued for writing. Frames go out one at a time, in the order
// they were sent. Beast stays in the sources (here and in the proxy tunnel).
//
// Used on the I/O thread only; shared, since the writes in flight hold it.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    struct Limits {
        // Bounds the set-up: TCP connection, proxy tunnel and WebSocket handshake.
        std::chrono::milliseconds Connect;
        // A connection on which nothing arrives for this long is dead; a ping goes out after
        // half of it.
        std::chrono::milliseconds Idle;
    };
    // Given each frame read; returns the end of the connection when the frame asks for it.
    using FrameSink = std::function<std::optional<ConnectionEnd>(wire::Frame&)>;

    // Connects to target, through proxy when there is one, and makes the WebSocket handshake.
    // Throws when any step fails or the time runs out.
    static boost::asio::awaitable<std::shared_ptr<Connection>> Open(
        const WsTarget& target, const std::optional<ProxyAddress>& proxy, Limits limits);

    ~Connection();

    // Queues bytes as one binary frame; dropped once the connection is closing.
    void Send(std::string bytes);
    // Hands each frame read to onFrame until it asks for the end or the stream fails (frames that
    // do not decode or are too large end it too), and says why the connection ended; always for
    // a reconnection when the stream failed.
    boost::asio::awaitable<ConnectionEnd> ReadFrames(FrameSink onFrame);
    // Shuts the connection down: nothing more goes out, and the read loop ends.
    void Close();
    // Close was called, or the read loop has ended and Release followed.
    bool Closing() const;
    // Lets the socket go once the read loop has ended.
    void Release();

  private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    void writeNext();

    std::unique_ptr<Impl> impl_;
};

}  // namespace wa::internal
