#include "imessage/messageSender.h"

#include <utility>
#include <vector>

#include "ilog/ilog.h"
#include "iutils/metrics.h"

namespace imessage {

std::shared_ptr<EventQueue> NewEventQueue() {
    return std::make_shared<EventQueue>(kEventQueueCapacity);
}

namespace {
void logEvent(const std::string& name, const std::string& data) {
    if (name != "pong")
        ilog::Log("发送给web客户端的消息类型为%s,内容为%s", name, data);
}

// An event the stream did not take is counted. The keep-alive's pong is not an event of the
// account: while a stream is full it is offered again and again, and one is lost at the end of
// every stream, so it is left out.
base::PushResult counted(const std::string& name, base::PushResult result) {
    if (name == "pong")
        return result;
    auto& metrics = iutils::ServiceMetrics();
    if (result == base::PushResult::Discarded)
        metrics.StreamRefused(iutils::StreamRefusal::Discarded);
    else if (result == base::PushResult::TimedOut)
        metrics.StreamRefused(iutils::StreamRefusal::TimedOut);
    return result;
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
    counted(name, ChanStream->Push(itypes::SSEMessage{name, data}));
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
    if (events.empty())
        return;
    // A batch the stream dropped is lost as a whole: its stream has ended.
    if (ChanStream->PushAll(events) == base::PushResult::Discarded) {
        for (const auto& e : events)
            counted(e.MessageType, base::PushResult::Discarded);
    }
}

base::PushResult MessageSender::doSendWithin(const std::string& name, const std::string& data,
                                             std::chrono::milliseconds timeout) {
    logEvent(name, data);
    return counted(name, ChanStream->PushFor(itypes::SSEMessage{name, data}, timeout));
}

void MessageSender::SendAllUnReadCount(int32_t count) {
    doSend("allUnReadCount", std::to_string(count));
}

base::PushResult MessageSender::SendAllUnReadCountWithin(int32_t count,
                                                         std::chrono::milliseconds timeout) {
    return doSendWithin("allUnReadCount", std::to_string(count), timeout);
}

}  // namespace imessage
