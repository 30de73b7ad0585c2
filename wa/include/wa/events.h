// The events a client delivers to its handlers. Each kind is a struct of its own; wa::Event holds
// one of them. Handlers run on the client's event thread, one event at a time, in the order the
// network produced them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wa/info.h"
#include "wa/types.h"

// The message and history records of the generation the library is built for (wa/schema.h).
namespace waproto {
class Message;
class HistorySync;
}  // namespace waproto

namespace wa::events {

// After every successful login, automatic reconnections included.
struct Connected {};
// The connection was lost (or closed by Disconnect while connected).
struct Disconnected {};
// The device was unlinked by the phone or refused at login; the device is gone from the store.
struct LoggedOut {
    bool OnConnect = false;  // refused at login rather than unlinked while connected
    int Reason = 0;
};
struct TemporaryBan {
    int Code = 0;
    int64_t ExpireSeconds = 0;  // 0: no expiry given
    // "You've been temporarily banned: <code>: <reason>" and, with an expiry,
    // ". The ban expires in <duration>".
    std::string String() const;
};
struct StreamError {
    std::string Code;
};
struct PushName {
    JID Jid;
    std::string OldPushName;
    std::string NewPushName;
};
struct DeleteChat {
    JID Jid;
    UnixTime Timestamp = 0;
};
struct GroupInfo {
    JID Jid;
    JID Notify;
    JID Sender;
    UnixTime Timestamp = 0;
    std::optional<std::string> Name;  // set when the group was renamed
    std::vector<JID> Join;
    std::vector<JID> Leave;
    std::vector<JID> Promote;
    std::vector<JID> Demote;
};
struct MessageInfo {
    JID Chat;
    JID Sender;
    bool IsFromMe = false;
    bool IsGroup = false;
    std::string ID;
    UnixTime Timestamp = 0;
    std::string PushName;
};
struct Message {
    MessageInfo Info;
    // Never null; an undecodable record arrives as an empty message.
    std::shared_ptr<const waproto::Message> Message;
};
struct Receipt {
    JID Chat;
    JID Sender;
    std::vector<std::string> MessageIDs;
    std::string Type;  // "" delivered, "read", "read-self", "played", "retry", ...
    UnixTime Timestamp = 0;
};
struct HistorySync {
    // Never null.
    std::shared_ptr<const waproto::HistorySync> Data;
};
struct JoinedGroup {
    std::string Reason;
    wa::GroupInfo Info;
};
struct PairSuccess {
    JID ID;
    std::string BusinessName;
    std::string Platform;
};
struct PairError {
    std::string Error;
};
struct AppStateSyncComplete {
    std::string Name;
};
struct AppState {
    std::string Index;
};
struct Contact {
    JID Jid;
    std::string FirstName;
    std::string FullName;
};
struct Mute {
    JID Jid;
    bool Muted = false;
};
struct PushNameSetting {
    std::string Name;
};
struct ClientOutdated {};
struct OfflineSyncCompleted {
    int Count = 0;
};
struct Picture {
    JID Jid;
    JID Author;
    bool Remove = false;
    UnixTime Timestamp = 0;
};

}  // namespace wa::events

namespace wa {

using Event =
    std::variant<events::Connected, events::Disconnected, events::LoggedOut, events::TemporaryBan,
                 events::StreamError, events::PushName, events::DeleteChat, events::GroupInfo,
                 events::Message, events::Receipt, events::HistorySync, events::JoinedGroup,
                 events::PairSuccess, events::PairError, events::AppStateSyncComplete,
                 events::AppState, events::Contact, events::Mute, events::PushNameSetting,
                 events::ClientOutdated, events::OfflineSyncCompleted, events::Picture>;

// The stable name of the event's kind, e.g. "Connected", "Message", "Receipt".
std::string TypeName(const Event& event);

// The event as JSON: its fields under their own names, in declaration order; JIDs as text;
// messages and history records in the JSON form of the message schema. May throw on records the
// schema cannot write (the caller's journal catches that).
nlohmann::ordered_json EventToJson(const Event& event);

}  // namespace wa
