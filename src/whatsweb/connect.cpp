// GET /api/connect: one account's session, carried as a Server-Sent-Events stream.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/threadName.h"
#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "imessage/messageSender.h"
#include "iutils/metrics.h"
#include "whatsweb/handlers.h"

namespace whatsweb {

namespace {

// The stream's wait for its next event. The server wakes it when the front end closes the
// connection, and the keep-alive's pong comes every second, so an idle stream wakes once a second
// and a closed one ends at once; the bound only keeps the wait finite should both fail to come.
constexpr std::chrono::milliseconds kPopWait{10000};
// Where the connection cannot be watched, the wait ends this often to look at it instead, so that
// a closed front end is still noticed well within the second.
constexpr std::chrono::milliseconds kPollWait{250};

// Ends a session the stream handler started, also when the handler leaves by an exception: the
// keep-alive thread would otherwise run on, and the join in its destructor would never return.
class SessionGuard {
  public:
    SessionGuard(std::shared_ptr<imessage::EventQueue> queue,
                 std::shared_ptr<corvane::Corvane> session)
        : queue_(std::move(queue)), session_(std::move(session)) {}

    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    void StartKeepAlive() {
        keepAlive_ = std::jthread([session = session_] { session->SendPongMessage(); });
    }

    // The stream is over: producers stop waiting for room, the session ends and its keep-alive
    // task (which takes the "close" that Exit hands over) is joined. Exit waits only a bounded
    // time (see corvane.h) and throws nothing, so the join ends. Also run when an exception
    // leaves the handler: the keep-alive thread would otherwise run on.
    void End() {
        if (ended_)
            return;
        ended_ = true;
        queue_->SetConsumer(imessage::EventQueue::Consumer::Finished);
        ilog::Log("web 请求完成了");
        session_->Exit(false);
        if (keepAlive_.joinable())
            keepAlive_.join();
        session_->Release();
    }

    ~SessionGuard() { End(); }

  private:
    std::shared_ptr<imessage::EventQueue> queue_;
    std::shared_ptr<corvane::Corvane> session_;
    std::jthread keepAlive_;
    bool ended_ = false;
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

void initContextHeader(Context& ctx) {
    ctx.SetHeader("Access-Control-Allow-Headers",
                  "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, x-token");
    ctx.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PATCH, PUT");
    ctx.SetHeader("Access-Control-Expose-Headers",
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                  "Content-Type");
    ctx.SetHeader("Access-Control-Allow-Credentials", "true");
    // The Origin check has let only allowed pages this far: the stream names the one that asked,
    // so that no other page can read it. A request without Origin is no page's and needs none.
    if (auto origin = ctx.GetHeader("Origin")) {
        ctx.SetHeader("Access-Control-Allow-Origin", *origin);
        ctx.SetHeader("Vary", "Origin");
    }
    ctx.SetHeader("Connection", "keep-alive");
    ctx.SetHeader("Content-Type", "text/event-stream");
    ctx.SetHeader("Cache-Control", "no-cache");
}

std::pair<std::string, std::string> parseRequestParam(const Context& ctx) {
    return {ctx.Query("proxy"), ctx.Query("jid")};
}

std::string formatEvent(const itypes::SSEMessage& message) {
    std::string data = message.Data;
    replaceAll(data, "\n", "\ndata:");
    replaceAll(data, "\r", "\\r");
    return "event:" + message.MessageType + "\ndata:" + data + "\n\n";
}

Handler ConnectHandler(StartClientFn startClient) {
    return [startClient = std::move(startClient)](Context& ctx) {
        // The connection's thread carries the stream, and its name the account once the client
        // has one: "sse/38001380" (base/threadName.h).
        base::AccountThread name("sse");
        ilog::Log("接收到了api/connect请求");
        initContextHeader(ctx);
        // Created on this thread, which thereby becomes the queue's consumer: events that this
        // thread itself sends while the client starts are queued without waiting.
        auto queue = imessage::NewEventQueue();
        auto sender = std::make_shared<imessage::MessageSender>(queue);
        auto [proxy, jid] = parseRequestParam(ctx);
        auto session = corvane::CreateCorvane(sender, proxy);
        SessionGuard guard(queue, session);
        guard.StartKeepAlive();
        if (startClient)
            startClient(session, proxy, jid);

        queue->SetConsumer(imessage::EventQueue::Consumer::Draining);
        const auto wait = ctx.WatchClientGone([queue] { queue->Wake(); }) ? kPopWait : kPollWait;
        // A service that stops ends every stream with a whole body, then the session below.
        while (!ctx.ClientGone() && !ctx.ServerStopping()) {
            // A new device has its account once paired, which the stream hears of.
            if (!name.HasAccount())
                name.SetAccount(session->Account());
            // The events queued meanwhile (those a handler sent together, say) go out in one
            // write, one chunk each.
            auto messages = queue->PopAllFor(wait);
            if (messages.empty()) {
                if (queue->Closed()) {
                    ilog::Log("通道关闭了");
                    break;
                }
                continue;
            }
            std::vector<std::string> chunks;
            chunks.reserve(messages.size());
            for (const auto& message : messages)
                chunks.push_back(formatEvent(message));
            // A failed write is noticed by ClientGone at the next turn.
            if (!ctx.WriteChunks(chunks))
                iutils::ServiceMetrics().StreamRefused(iutils::StreamRefusal::WriteFailed);
        }
        // The front end sees the end at once; the session's end may still wait for an exit that
        // runs on another thread (a logout with a slow backend).
        ctx.EndStream();
        guard.End();
    };
}

}  // namespace whatsweb
