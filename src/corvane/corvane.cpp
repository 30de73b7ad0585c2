#include "corvane/corvane.h"

#include "base/threadName.h"
#include "iglobal/allClients.h"
#include "ilog/ilog.h"
#include "isqlLite/whatsChat.h"
#include "iutils/commonUtil.h"
#include "iutils/text.h"
#include "serverApi/serverApi.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

// How long one attempt of the keep-alive waits for room before it looks for "close" again.
constexpr auto kPongRetry = 200ms;

}  // namespace

std::shared_ptr<Corvane> CreateCorvane(std::shared_ptr<imessage::Sender> sender,
                                       std::string proxy) {
    auto session = std::make_shared<Corvane>();
    session->MessageSender = std::move(sender);
    session->Proxy = std::move(proxy);
    session->CloseChannel.Set(std::make_shared<Corvane::CloseHandoff>());
    return session;
}

Corvane::~Corvane() {
    // The QR reader holds the session while it runs; when it let the last reference go itself,
    // it is ending on this very thread and cannot be joined.
    if (qrReader_.joinable()) {
        if (qrReader_.get_id() == std::this_thread::get_id())
            qrReader_.detach();
        else
            qrReader_.join();
    }
}

std::string Corvane::GetJidStr() const {
    auto client = WaClient.Get();
    return iutils::FormatLoginJid(client.get());
}

std::string Corvane::Account() const {
    auto client = WaClient.Get();
    if (!client)
        return "";
    auto jid = client->DeviceJID();
    return jid ? jid->User : "";
}

std::optional<std::chrono::system_clock::time_point> Corvane::LastEventAt() const {
    const auto ticks = lastEventAt_.load(std::memory_order_relaxed);
    if (ticks == 0)
        return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
}

std::shared_ptr<Corvane> QueryByJid(const std::string& jid) {
    // The same device opened twice leaves the older session registered without a connection (the
    // network keeps the newer one): a logout or an action must reach the live one.
    std::shared_ptr<Corvane> found;
    bool foundConnected = false;
    iglobal::AllClients.Range([&](const std::shared_ptr<Corvane>& session) {
        if (session->GetJidStr() != jid)
            return true;
        auto client = session->WaClient.Get();
        const bool connected = client && client->IsConnected();
        if (!found || (connected && !foundConnected)) {
            found = session;
            foundConnected = connected;
        }
        return true;
    });
    return found;
}

std::vector<std::string> AllLoginInIds() {
    std::vector<std::string> ids;
    // Every total count (after each message and receipt) asks every session: the short form is
    // made from the device's JID as it stands, not from its text made and parsed again. A JID
    // whose text is empty (no user, agent, device or server) names no account.
    iglobal::AllClients.Range([&](const std::shared_ptr<Corvane>& session) {
        auto client = session->WaClient.Get();
        if (!client || !client->IsLoggedIn())
            return true;
        const auto jid = client->DeviceJID();
        if (jid &&
            (!jid->User.empty() || !jid->Server.empty() || jid->RawAgent > 0 || jid->Device > 0))
            ids.push_back(jid->ShortString());
        return true;
    });
    ilog::Log("当前登录的所有wa账号为%s", ids);
    return ids;
}

bool HasLogin(const wa::JID& jid) {
    const std::string cjid = iutils::FormatJidStr(jid);
    const std::string full = jid.String();
    bool found = false;
    iglobal::AllClients.Range([&](const std::shared_ptr<Corvane>& session) {
        auto client = session->WaClient.Get();
        const std::string existJid = session->GetJidStr();
        const std::string existCjid = iutils::FormatCjid(client.get());
        ilog::Log("判断重复登录existJid为%s", existJid);
        ilog::Log("判断重复登录jidStr为%s", full);
        ilog::Log("判断重复登录cjid为%s", cjid);
        ilog::Log("判断重复登录existCJid为%s", existCjid);
        // A session whose device was unlinked, or whose login was refused, serves no account: it
        // must not keep the account from being paired again while its stream stays open. The
        // asking session itself has the same full device JID.
        const bool live = client && client->IsLoggedIn();
        if (live && existJid != full && existCjid == cjid)
            found = true;
        return true;
    });
    return found;
}

int32_t AllUnReadCount() {
    // The chat store sums the unread numbers of the non-deleted chats of these accounts; a store
    // failure raises to the caller's catch point.
    return isqlLite::QueryAllUnReadCount(AllLoginInIds());
}

void Corvane::Exit(bool isLoginOut) {
    if (exited_.exchange(true))
        return;
    // Whatever happens below, a release waiting for this exit is let go at the end.
    struct Done {
        Corvane& s;
        ~Done() {
            {
                std::lock_guard lock(s.exitMu_);
                s.exitDone_ = true;
            }
            s.exitCv_.notify_all();
        }
    } done{*this};

    iglobal::AllClients.Remove(this);

    // Nobody may be draining the stream any more (it ended, or it has not begun): the last count
    // waits for room only a bounded time. A count that cannot be had must not stop the exit
    // half-way: the stream would never close and the keep-alive task would run for ever.
    try {
        MessageSender->SendAllUnReadCountWithin(AllUnReadCount(), kExitSendWait);
    } catch (const std::exception& e) {
        ilog::Log("退出时获取未读数量失败%s", e.what());
    }

    if (auto channel = CloseChannel.Get()) {
        if (!channel->Offer(std::string("close"), kCloseHandoffWait)) {
            // The keep-alive task did not take "close": end the stream here so that it cannot
            // stay open without a session.
            ilog::Log("心跳任务没有接收关闭通知,直接关闭通道");
            channel->Close();
            MessageSender->CloseStream();
        }
    }

    const std::string jid = GetJidStr();
    if (!jid.empty()) {
        // Its outcome is not looked at; not even a failure to make the request ends the exit.
        try {
            (void)serverApi::WaLoginOut(iutils::FormShortJid(jid), jid);
        } catch (const std::exception& e) {
            ilog::Log("wa退出登录发送到服务器失败%s", e.what());
        }
    }

    if (auto client = WaClient.Get()) {
        if (client->IsConnected() && isLoginOut) {
            ilog::Log("执行logout操作");
            // A failed logout leaves the device stored; the disconnect below still ends the
            // connection.
            (void)client->Logout();
        }
        // Also when the client is not connected: a client waiting to reconnect, or still
        // showing QR codes, would otherwise carry on for a session that is over.
        client->RemoveEventHandlers();
        client->Disconnect();
    }
}

void Corvane::Release() {
    {
        std::unique_lock lock(exitMu_);
        if (!exitCv_.wait_for(lock, kExitDoneWait, [&] { return exitDone_.load(); }))
            ilog::Log("会话退出超时了");
    }
    // The exit disconnected the client, which closed the QR channel: the reader ends.
    if (qrReader_.joinable())
        qrReader_.join();
    // The client's threads end with its last reference, here rather than on one of its own.
    WaClient.Set(nullptr);
}

void Corvane::SendPongMessage() {
    // A new device has its account once paired: the name takes it at the next pass.
    base::AccountThread name("sse-ka");
    try {
        for (;;) {
            if (!name.HasAccount())
                name.SetAccount(Account());
            auto channel = CloseChannel.Get();
            if (!channel)
                break;
            if (auto text = channel->TryTake()) {
                iutils::PrintLine(*text);
                MessageSender->CloseStream();
                channel->Close();
                CloseChannel.Set(nullptr);
                break;
            }
            if (channel->Closed()) {
                // The exit gave up waiting for us and closed the stream itself.
                CloseChannel.Set(nullptr);
                break;
            }
            // Wait a second, but wake at once when "close" is offered.
            if (channel->WaitFor(1s))
                continue;
            const std::string pong =
                "The Current Time Is " + ilog::LocalTimeText(std::chrono::system_clock::now());
            // While the queue is full, keep looking for "close" so that an exit never waits for
            // a stream that nobody drains.
            while (MessageSender->SendPongWithin(pong, kPongRetry) == base::PushResult::TimedOut) {
                if (channel->WaitFor(0ms) || channel->Closed())
                    break;
            }
        }
    } catch (const std::exception& e) {
        ilog::Log("心跳的地方发生了异常%s", e.what());
    }
    iutils::PrintLine("通道被关闭了");
}

void CheckClientsOnce() {
    int count = 0;
    std::vector<std::shared_ptr<Corvane>> refused;
    iglobal::AllClients.Range([&](const std::shared_ptr<Corvane>& session) {
        const std::string jid = session->GetJidStr();
        ilog::Log("当前的jid为%s", jid);
        ++count;
        auto client = session->WaClient.Get();
        if (jid.empty() || !client || !client->IsLoggedIn())
            return true;
        auto allowed = serverApi::RefreshLogin(iutils::FormShortJid(jid), jid);
        if (allowed && !*allowed)
            refused.push_back(session);
        return true;
    });
    for (const auto& session : refused) {
        session->MessageSender->SendMultiLoginMessageWithin(session->GetJidStr(), kCheckSendWait);
        session->Exit(true);
    }
    ilog::Log("活跃的客户端的数量为%d", count);
}

void CheckClientCount() {
    for (;;) {
        try {
            CheckClientsOnce();
        } catch (const std::exception& e) {
            ilog::Log("检查活跃客户端时发生了异常%s", e.what());
        }
        std::this_thread::sleep_for(kCheckInterval);
    }
}

}  // namespace corvane
