#include "imessage/messageSender.h"

#include <utility>
#include <vector>

#include "ilog/ilog.h"

namespace imessage {

std::shared_ptr<EventQueue> NewEventQueue() {
    return std::make_shared<EventQueue>(kEventQueueCapacity);
}

namespace {
void logEvent(const std::string& name, const std::string& data) {
    if (name != "pong")
        ilog::Log("发送给web客户端的消息类型为%s,内容为%s", name, data);
}

// The calling thread's open batch: the sender it is for and the events held back.
struct Batch {
    const MessageSender* sender = nullptr;
    int depth = 0;
    std::vector<itypes::SSEMessage> events;
};
thread_local Batch batch;
}  // namespace

void MessageSender::doSend(const std::string& name, const std::string& data) {
    logEvent(name, data);
    if (batch.sender == this) {
        batch.events.push_back(itypes::SSEMessage{name, data});
        return;
    }
    ChanStream->Push(itypes::SSEMessage{name, data});
}

void MessageSender::BeginBatch() {
    // A batch for another sender holds its own events; this sender's go out one by one.
    if (batch.sender != nullptr && batch.sender != this)
        return;
    batch.sender = this;
    ++batch.depth;
}

void MessageSender::EndBatch() {
    if (batch.sender != this || --batch.depth > 0)
        return;
    std::vector<itypes::SSEMessage> events = std::move(batch.events);
    batch = Batch{};
    if (!events.empty())
        ChanStream->PushAll(std::move(events));
}

base::PushResult MessageSender::doSendWithin(const std::string& name, const std::string& data,
                                             std::chrono::milliseconds timeout) {
    logEvent(name, data);
    return ChanStream->PushFor(itypes::SSEMessage{name, data}, timeout);
}

void MessageSender::SendAllUnReadCount(int32_t count) {
    doSend("allUnReadCount", std::to_string(count));
}

base::PushResult MessageSender::SendAllUnReadCountWithin(int32_t count,
                                                         std::chrono::milliseconds timeout) {
    return doSendWithin("allUnReadCount", std::to_string(count), timeout);
}

}  // namespace imessage
