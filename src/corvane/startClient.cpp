// The client start of a session (resume of a stored device, or a QR pairing) and its QR reader.
#include <exception>

#include "base/threadName.h"
#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "iutils/text.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

// How long one wait of the QR reader lasts before it looks whether the session is over.
constexpr auto kQrPoll = 250ms;

// The client library's console logger of a session's client.
std::shared_ptr<wa::Logger> clientLogger() {
    return wa::NewConsoleLogger("Client", *wa::LogLevelFromName("INFO"),
                                ilog::ColourOnStandardOutput());
}

wa::ClientOptions clientOptions() {
    wa::ClientOptions options;
    // Empty when the service has no network: every connection attempt then fails.
    options.ServerURL = iglobal::CurrentSettings().EffectiveWaServer;
    return options;
}

}  // namespace

void Corvane::StartClient(const std::string& proxy, const std::string& jid) {
    ilog::Log("开始启动whatsapp客户端");
    try {
        iutils::SetDeviceNameAndPlatform();

        std::shared_ptr<wa::Device> device;
        if (!jid.empty()) {
            auto stored = isqlLite::GetDevice(jid);  // raises for a text that is not a JID
            if (!stored)
                iutils::Raise(stored.error());
            device = *stored;
        }
        if (!device)
            device = isqlLite::NewDevice();

        auto client = wa::NewClient(device, clientLogger(), clientOptions());
        client->EnableAutoReconnect(true);
        WaClient.Set(client);
        client->AddEventHandler(createEventHandler(client));
        if (!proxy.empty()) {
            // A text that is not a proxy URL is ignored: the client connects directly.
            (void)client->SetProxyAddress(proxy);
        }

        if (client->DeviceJID()) {
            ilog::Log("client中有jid");
            if (auto connected = client->Connect(); !connected)
                iutils::Raise(connected.error());
            ilog::Log("有jid的client调用了jid");
        } else {
            ilog::Log("client中没有jid");
#ifndef WA_LEGACY
            IsSyncHistory = true;
#endif
            auto channel = client->GetQRChannel();
            if (!channel)
                iutils::Raise(channel.error());
            if (auto connected = client->Connect(); !connected)
                iutils::Raise(connected.error());
            ilog::Log("client调用了connect");
            qrReader_ =
                std::thread([self = shared_from_this(), ch = *channel] { self->qrReader(ch); });
        }

        iglobal::AllClients.Add(shared_from_this());
        // An exit that ran meanwhile (a QR timeout, a refused login) has already left the
        // registry; the session must not stay in it without a stream.
        if (Exited())
            iglobal::AllClients.Remove(this);
        ilog::Log("whatsapp客户端启动成功");
    } catch (const std::exception& e) {
        ilog::Error("启动whatsapp客户端异常,%s", e.what());
        Exit(false);
    }
}

void Corvane::qrReader(std::shared_ptr<wa::QRChannel> channel) {
    // Pairs a new device: no account yet.
    base::NameThisThread("qr-reader");
    try {
        for (;;) {
            auto item = channel->NextFor(kQrPoll);
            if (!item) {
                // Closed and drained, or the session is over (its exit closes the channel, but
                // a reader must not outlive its session in any case).
                if (channel->Closed() || Exited())
                    break;
                continue;
            }
            if (item->Event == "code") {
                if (MessageSender) {
                    ilog::Log("接收到了新的二维码");
                    MessageSender->SendQrCodeMessage(item->Code);
                }
            } else if (item->Event == "timeout") {
                ilog::Log("二维码超时了");
                MessageSender->SendErrorMessage("二维码超时，请重新连接");
                Exit(false);
            } else {
                iutils::PrintLine("whatsapp二维码其他事件" + item->Event);
            }
        }
        ilog::Log("执行到了qrCode后面");
    } catch (const std::exception& e) {
        ilog::Log("二维码处发生异常%s", e.what());
    }
}

void Corvane::handlePairSuccessEvent(wa::Client& client) {
    MessageSender->SendQrPairSucessMessage(iutils::FormatLoginJid(&client));
}

void Corvane::handlePairErrorEvent() {
    MessageSender->SendQrPairErrorMessage("");
}

}  // namespace corvane
