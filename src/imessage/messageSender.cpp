#include "imessage/messageSender.h"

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
}  // namespace

void MessageSender::doSend(const std::string& name, const std::string& data) {
    logEvent(name, data);
    counted(name, ChanStream->Push(itypes::SSEMessage{name, data}));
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
