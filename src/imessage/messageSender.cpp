/*
 * Logs a session's events and puts them on its bounded queue. The public operations supply a fixed
 * name and hand over to doSend, which sets no time limit, or to doSendWithin, which returns how
 * the timed push ended. Both log before pushing, so an entry does not prove that the event was
 * queued.
 */
#include "imessage/messageSender.h"

#include "ilog/ilog.h"

namespace imessage {

std::shared_ptr<EventQueue> NewEventQueue() {
    return std::make_shared<EventQueue>(kEventQueueCapacity);
}

namespace {
void logEvent(const std::string& name, const std::string& data) {
    // Keep-alive pongs are left out of the log.
    if (name != "pong")
        ilog::Log("发送给web客户端的消息类型为%s,内容为%s", name, data);
}
}  // namespace

void MessageSender::doSend(const std::string& name, const std::string& data) {
    logEvent(name, data);
    ChanStream->Push(itypes::SSEMessage{name, data});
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
