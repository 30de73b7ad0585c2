// The event sink of a session: every operation puts one event of a fixed name on the session's
// stream queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "itypes/sseMessage.h"

namespace imessage {

// The queue between a session's producers and its stream. It holds 12 events so that a front end
// that reads a little late does not stall the account, while one that stops reading holds up only
// its own account's producers.
using EventQueue = base::BoundedQueue<itypes::SSEMessage>;
inline constexpr std::size_t kEventQueueCapacity = 12;

std::shared_ptr<EventQueue> NewEventQueue();

// Each operation sends one event with its fixed name and returns once the event is queued (or
// discarded because the stream is over). An event that the stream did not take, but a pong, is
// counted (iutils::Metrics::StreamRefused). Safe from any thread.
class Sender {
  public:
    virtual ~Sender() = default;

    virtual void Close() = 0;
    virtual void SendAllUnReadCount(int32_t count) = 0;
    virtual void SendChatIsReply(const std::string& data) = 0;
    virtual void SendChatListMessage(const std::string& data) = 0;
    virtual void SendChatUnReadCount(const std::string& data) = 0;
    virtual void SendDeleteChatMessage(const std::string& data) = 0;
    virtual void SendDisConnect(const std::string& data) = 0;
    virtual void SendErrorMessage(const std::string& data) = 0;
    virtual void SendLeaveGroup(const std::string& data) = 0;
    virtual void SendLoginInMessage(const std::string& data) = 0;
    virtual void SendLoginOutMessage(const std::string& data) = 0;
    virtual void SendMessageStatus(const std::string& data) = 0;
    virtual void SendMultiLoginMessage(const std::string& data) = 0;
    virtual void SendNewChatMessage(const std::string& data) = 0;
    virtual void SendNewGroupMessage(const std::string& data) = 0;
    virtual void SendNewMessage(const std::string& data) = 0;
    virtual void SendNewSendMessage(const std::string& data) = 0;
    virtual void SendPongMessage(const std::string& data) = 0;
    virtual void SendQrCodeMessage(const std::string& data) = 0;
    virtual void SendQrPairErrorMessage(const std::string& data) = 0;
    virtual void SendQrPairSucessMessage(const std::string& data) = 0;
    virtual void SendTempBanMessage(const std::string& data) = 0;

    // Bounded forms for the session's own machinery, which must never wait on a stream that
    // nobody drains: the exit's last count and the keep-alive's pong wait at most `timeout`.
    virtual base::PushResult SendAllUnReadCountWithin(int32_t count,
                                                      std::chrono::milliseconds timeout) = 0;
    virtual base::PushResult SendPongWithin(const std::string& data,
                                            std::chrono::milliseconds timeout) = 0;
    // The live-session check serves every account in turn: a stream that nobody drains must not
    // stop it.
    virtual base::PushResult SendMultiLoginMessageWithin(const std::string& data,
                                                         std::chrono::milliseconds timeout) = 0;

    // Closes the stream's queue: events already queued are still written, then the stream ends.
    // Only the session's keep-alive task calls it.
    virtual void CloseStream() = 0;

    // The events waiting in the stream's queue for the front end to take them.
    virtual std::size_t Queued() const { return 0; }

    // For EventBatch (below).
    virtual void BeginBatch() = 0;
    virtual void EndBatch() = 0;
};

// The events that the calling thread sends through the sender while an EventBatch lives (the
// bounded forms aside) are logged as they are sent and queued together, in their order, when it
// ends, so that the stream takes them at once and writes them in one write: the same bytes as one
// write each. Nested batches join the outermost. One thread: made and ended on the same one.
class EventBatch {
  public:
    explicit EventBatch(Sender& sender) : sender_(sender) { sender_.BeginBatch(); }
    ~EventBatch() { sender_.EndBatch(); }
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;

  private:
    Sender& sender_;
};

class MessageSender final : public Sender {
  public:
    explicit MessageSender(std::shared_ptr<EventQueue> queue) : ChanStream(std::move(queue)) {}

    void Close() override {}
    void SendAllUnReadCount(int32_t count) override;
    void SendChatIsReply(const std::string& data) override { doSend("chatIsReply", data); }
    void SendChatListMessage(const std::string& data) override { doSend("chatList", data); }
    void SendChatUnReadCount(const std::string& data) override { doSend("chatUnReadCount", data); }
    void SendDeleteChatMessage(const std::string& data) override { doSend("deleteChat", data); }
    void SendDisConnect(const std::string& data) override { doSend("disConnect", data); }
    void SendErrorMessage(const std::string& data) override { doSend("error", data); }
    void SendLeaveGroup(const std::string& data) override { doSend("leaveGroup", data); }
    void SendLoginInMessage(const std::string& data) override { doSend("loginSuccess", data); }
    void SendLoginOutMessage(const std::string& data) override { doSend("loginOut", data); }
    void SendMessageStatus(const std::string& data) override { doSend("messageStatus", data); }
    void SendMultiLoginMessage(const std::string& data) override { doSend("multiLogin", data); }
    void SendNewChatMessage(const std::string& data) override { doSend("newChat", data); }
    void SendNewGroupMessage(const std::string& data) override { doSend("newGroup", data); }
    void SendNewMessage(const std::string& data) override { doSend("message", data); }
    void SendNewSendMessage(const std::string& data) override { doSend("slfSendMessage", data); }
    void SendPongMessage(const std::string& data) override { doSend("pong", data); }
    void SendQrCodeMessage(const std::string& data) override { doSend("qrcode", data); }
    void SendQrPairErrorMessage(const std::string& data) override { doSend("pairSuccess", data); }
    void SendQrPairSucessMessage(const std::string& data) override { doSend("pairSuccess", data); }
    void SendTempBanMessage(const std::string& data) override { doSend("tempBan", data); }
    base::PushResult SendAllUnReadCountWithin(int32_t count,
                                              std::chrono::milliseconds timeout) override;
    base::PushResult SendPongWithin(const std::string& data,
                                    std::chrono::milliseconds timeout) override {
        return doSendWithin("pong", data, timeout);
    }
    base::PushResult SendMultiLoginMessageWithin(const std::string& data,
                                                 std::chrono::milliseconds timeout) override {
        return doSendWithin("multiLogin", data, timeout);
    }
    void CloseStream() override { ChanStream->Close(); }
    std::size_t Queued() const override { return ChanStream->Size(); }
    void BeginBatch() override;
    void EndBatch() override;

    std::shared_ptr<EventQueue> ChanStream;

  private:
    void doSend(const std::string& name, const std::string& data);
    base::PushResult doSendWithin(const std::string& name, const std::string& data,
                                  std::chrono::milliseconds timeout);
};

}  // namespace imessage
