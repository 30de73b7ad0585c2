// One device connection: the WebSocket on the network's I/O thread, its queue of frames to write,
// and its close. What the frames mean is the business of its SessionPeer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace wa::wire {
class Frame;
}

namespace sandbox {

class Session;

// The largest frame a connection takes, as the client library's limit is: a larger one ends the
// connection on either side.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

// What a connection's frames mean. Called on the I/O thread.
class SessionPeer {
  public:
    virtual ~SessionPeer() = default;
    // A frame arrived; a reason ends the connection.
    virtual std::optional<std::string> OnFrame(const std::shared_ptr<Session>& s,
                                               const wa::wire::Frame& f) = 0;
    // The connection has closed; no frame follows.
    virtual void OnEnded(const std::shared_ptr<Session>& s) = 0;
};

// The HTTP request that asked for the WebSocket upgrade.
struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Thread rules: Send and Close may be called from any thread; everything else only on the I/O
// thread, including the login state below, which the peer keeps there.
class Session : public std::enable_shared_from_this<Session> {
  public:
    enum class State { Hello, Pairing, Challenge, Online, Closed };

    // A connection on the socket fd, which the server has handed over; none when the socket cannot
    // be taken (fd is closed then). idleTimeout: nothing arriving for this long ends it (pings go
    // out after half of it).
    static std::shared_ptr<Session> Adopt(boost::asio::io_context& io, int fd, SessionPeer& peer,
                                          std::chrono::milliseconds idleTimeout);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Answers the upgrade and reads frames until the connection ends.
    void Run(UpgradeRequest request);

    // Thread-safe: hands the frame to the I/O thread; empty bytes close the connection with reason
    // once the frames before are written; closeAfter closes it after this frame.
    void Send(std::string bytes, bool closeAfter = false, std::string reason = "");
    // Thread-safe: closes the connection now.
    void Close(std::string reason);

    // Queues a frame; see Send.
    void Enqueue(std::string bytes, bool closeAfter = false, std::string reason = "");
    void SendFrame(const wa::wire::Frame& f);
    // Refuses the login with a failure frame and closes the connection after it.
    void Fail(int code, const std::string& reason);
    // Closes the connection without writing what is still queued. Idempotent.
    void CloseNow(const std::string& reason);

    // The pairing's timer: fn runs once delay has passed, unless the timer is cancelled, started
    // again or the connection closes first.
    void StartTimer(std::chrono::milliseconds delay, std::function<void()> fn);
    void CancelTimer();

    // The login state, kept by the peer.
    State state = State::Hello;
    std::string deviceJid;
    std::string nonce;
    std::string httpBase;  // "http://<Host of the upgrade request>"
    uint64_t pairingId = 0;

  private:
    struct Socket;
    Session(boost::asio::io_context& io, std::unique_ptr<Socket> socket, SessionPeer& peer,
            std::chrono::milliseconds idleTimeout);
    void writeNext();

    boost::asio::io_context& io_;
    std::unique_ptr<Socket> socket_;
    SessionPeer& peer_;
    const std::chrono::milliseconds idleTimeout_;
};

}  // namespace sandbox
