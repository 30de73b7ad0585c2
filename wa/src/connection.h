// One WebSocket connection of a client to the network.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clientInternal.h"
#include "proto/wire.pb.h"
#include "writeBudget.h"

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

    // Connects to target, through proxy when there is one, and makes the WebSocket handshake.
    // Throws when any step fails or the time runs out.
    static boost::asio::awaitable<std::shared_ptr<Connection>> Open(
        const WsTarget& target, const std::optional<ProxyAddress>& proxy, Limits limits);

    ~Connection();

    // Queues bytes as one binary frame, holding its slot of the write queue until it is written;
    // false (and the frame dropped, its slot freed) once the connection is closing.
    bool Send(std::string bytes, WriteSlot slot);
    // The next frame; the connection's end when the stream failed (always for a reconnection),
    // when it was closed, or when a frame does not decode or is too large.
    boost::asio::awaitable<std::expected<wire::Frame, ConnectionEnd>> Next();
    // Takes no more frames, writes those already queued (for at most flush) and then shuts the
    // connection down, which ends the reader; then runs once it is shut (at once when it is
    // already).
    void Close(std::chrono::milliseconds flush, std::function<void()> then = {});
    // Close was called, or the read loop has ended and Release followed.
    bool Closing() const;
    // Lets the socket go once the read loop has ended.
    void Release();

  private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    void writeNext();
    void shut();

    std::unique_ptr<Impl> impl_;
};

}  // namespace wa::internal
