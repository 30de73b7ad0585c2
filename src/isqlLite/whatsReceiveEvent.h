// The event journal (table whats_receive_event): a write-only record of every event the WhatsApp
// client library delivers to a session. Nothing in the service reads it back.
#pragma once

#include <string>

namespace wa {
class Client;
}

namespace isqlLite {

// What the journal needs of an event; the client library's event records implement it.
struct JournalEvent {
    virtual ~JournalEvent() = default;
    virtual std::string TypeName() const = 0;  // one stable name per kind of event
    virtual std::string ToJson() const = 0;    // the event record as JSON (may throw)
};

// Writes one journal row: my_jid = the short JID of the client's device (empty when no client is
// given or the device is not paired yet, e.g. during QR pairing), name = evt->TypeName(), content =
// evt->ToJson(). A null evt is journalled with an empty name and the content "null".
//
// Never throws: a database failure is logged ("插入接收的whatsapp事件失败%s"), and any exception
// raised while the row is made (a ToJson that fails, ...) is caught and logged
// ("保存whatsapp事件失败,%s"), so that the event handler always goes on to dispatch the event.
// False when the database did not take the row, which it may take when the event comes again; an
// event that cannot be made into a row at all is logged and counts as journalled, since its coming
// again would fail the same way. Called on the session's event thread for every event, before it
// is dispatched.
bool SaveWhatsRecevieEvent(const JournalEvent* evt, const wa::Client* client);

}  // namespace isqlLite
