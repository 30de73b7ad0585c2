#include "isqlLite/whatsReceiveEvent.h"

#include <exception>
#include <optional>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "iutils/commonUtil.h"
#include "wa/client.h"

namespace isqlLite {

namespace {

bool journal(const JournalEvent* evt, const wa::Client* client) {
    // An empty event still leaves a trace, in the form a JSON encoder gives nothing: the dispatch
    // stops on it right after this.
    const std::string content = evt ? evt->ToJson() : std::string("null");
    const std::string name = evt ? evt->TypeName() : std::string();

    // While a QR pairing runs the device has no JID yet: the row has no account.
    std::string myJid;
    if (client) {
        if (std::optional<wa::JID> device = client->DeviceJID(); device && !device->IsEmpty())
            myJid = iutils::FormatJidStr(*device);
    }

    auto done = localDb->Exec(
        "insert into "
        "whats_receive_event(created_time,updated_time,my_jid,name,content)values(datetime('now',"
        "'localtime'),datetime('now','localtime'),?,?,?)",
        {myJid, name, content});
    if (!done)
        ilog::Log("插入接收的whatsapp事件失败%s", ilog::Value::ErrorText(done.error()));
    return done.has_value();
}

}  // namespace

bool SaveWhatsRecevieEvent(const JournalEvent* evt, const wa::Client* client) {
    // The journal's catch point: whatever goes wrong while the row is made, the event handler goes
    // on to dispatch the event.
    try {
        return journal(evt, client);
    } catch (const std::exception& e) {
        ilog::Log("保存whatsapp事件失败,%s", e);
    } catch (...) {
        ilog::Log("保存whatsapp事件失败,%s", ilog::Value::ErrorText("unknown exception"));
    }
    return true;
}

}  // namespace isqlLite
