// Events: their names, their JSON form and their making from the wire. Built once per
// generation, since message and history records are decoded with the generation's schema.
#include "wa/events.h"

#include <unordered_map>

#include "clientInternal.h"
#include "proto/wire.pb.h"
#include "wa/messageJson.h"
#include "wa/schema.h"

namespace wa {

namespace {

using nlohmann::ordered_json;

// An empty JID becomes empty text without asking JID::String, so optional fields that were not
// given show as "" in the JSON.
std::string jidText(const JID& j) {
    return j.IsEmpty() ? std::string() : j.String();
}

ordered_json jidList(const std::vector<JID>& list) {
    // Starts as an array because a default JSON value is null: an empty list must come out as [].
    ordered_json out = ordered_json::array();
    for (const auto& j : list)
        out.push_back(jidText(j));
    return out;
}

// The text for a ban code, to follow the number in TemporaryBan::String. A code without a case of
// its own, such as 104, gets the general text, and the number beside it still tells which it was.
std::string banReason(int code) {
    switch (code) {
        case 101:
            return "you sent too many messages to people who don't have you in their address book";
        case 102:
            return "you created too many groups with people who don't have you in their address "
                   "book";
        case 103:
            return "you sent the same message to too many people";
        case 106:
            return "you sent too many messages to a broadcast list";
        default:
            return "you may have violated the terms of service (unknown error)";
    }
}

// Durations as "1h2m3s", "4m0s", "45s".
std::string formatDuration(int64_t seconds) {
    if (seconds <= 0)
        return "0s";
    // For 3723 seconds: h = 1, m = 123 / 60 = 2, s = 3, giving "1h2m3s". Hours are the largest
    // unit, so 90000 seconds give "25h0m0s".
    int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    std::string out;
    if (h > 0)
        out += std::to_string(h) + "h";
    // Minutes are written even when 0 once there are hours: 3605 seconds give "1h0m5s", not
    // "1h5s".
    if (h > 0 || m > 0)
        out += std::to_string(m) + "m";
    out += std::to_string(s) + "s";
    return out;
}

// The name of each event, as TypeName returns it and the event thread logs it when a handler
// fails. There is no catch-all overload, so a new alternative in Event does not compile until it
// is named here.
struct Namer {
    std::string operator()(const events::Connected&) const { return "Connected"; }
    std::string operator()(const events::Disconnected&) const { return "Disconnected"; }
    std::string operator()(const events::LoggedOut&) const { return "LoggedOut"; }
    std::string operator()(const events::TemporaryBan&) const { return "TemporaryBan"; }
    std::string operator()(const events::StreamError&) const { return "StreamError"; }
    std::string operator()(const events::PushName&) const { return "PushName"; }
    std::string operator()(const events::DeleteChat&) const { return "DeleteChat"; }
    std::string operator()(const events::GroupInfo&) const { return "GroupInfo"; }
    std::string operator()(const events::Message&) const { return "Message"; }
    std::string operator()(const events::Receipt&) const { return "Receipt"; }
    std::string operator()(const events::HistorySync&) const { return "HistorySync"; }
    std::string operator()(const events::JoinedGroup&) const { return "JoinedGroup"; }
    std::string operator()(const events::PairSuccess&) const { return "PairSuccess"; }
    std::string operator()(const events::PairError&) const { return "PairError"; }
    std::string operator()(const events::AppStateSyncComplete&) const {
        return "AppStateSyncComplete";
    }
    std::string operator()(const events::AppState&) const { return "AppState"; }
    std::string operator()(const events::Contact&) const { return "Contact"; }
    std::string operator()(const events::Mute&) const { return "Mute"; }
    std::string operator()(const events::PushNameSetting&) const { return "PushNameSetting"; }
    std::string operator()(const events::ClientOutdated&) const { return "ClientOutdated"; }
    std::string operator()(const events::OfflineSyncCompleted&) const {
        return "OfflineSyncCompleted";
    }
    std::string operator()(const events::Picture&) const { return "Picture"; }
};

// The JSON form of each event, for EventToJson. ordered_json keeps the keys in the order written
// here, so moving a line changes the output. As in Namer, an alternative without an overload does
// not compile.
struct Jsoner {
    // An event without fields is {}, where a default JSON value would be null.
    ordered_json operator()(const events::Connected&) const { return ordered_json::object(); }
    ordered_json operator()(const events::Disconnected&) const { return ordered_json::object(); }
    ordered_json operator()(const events::LoggedOut& e) const {
        return {{"OnConnect", e.OnConnect}, {"Reason", e.Reason}};
    }
    ordered_json operator()(const events::TemporaryBan& e) const {
        return {{"Code", e.Code}, {"ExpireSeconds", e.ExpireSeconds}};
    }
    // The outer braces hold one key and value pair, which makes an object with one key, not an
    // array of two values.
    ordered_json operator()(const events::StreamError& e) const { return {{"Code", e.Code}}; }
    ordered_json operator()(const events::PushName& e) const {
        return {{"JID", jidText(e.Jid)},
                {"OldPushName", e.OldPushName},
                {"NewPushName", e.NewPushName}};
    }
    ordered_json operator()(const events::DeleteChat& e) const {
        return {{"JID", jidText(e.Jid)}, {"Timestamp", FormatTime(e.Timestamp)}};
    }
    ordered_json operator()(const events::GroupInfo& e) const {
        ordered_json out = {{"JID", jidText(e.Jid)},
                            {"Notify", jidText(e.Notify)},
                            {"Sender", jidText(e.Sender)},
                            {"Timestamp", FormatTime(e.Timestamp)}};
        // The key is present either way: null says that the event carries no name, so a reader of
        // the JSON need not test for a missing key.
        out["Name"] = e.Name ? ordered_json(*e.Name) : ordered_json(nullptr);
        out["Join"] = jidList(e.Join);
        out["Leave"] = jidList(e.Leave);
        out["Promote"] = jidList(e.Promote);
        out["Demote"] = jidList(e.Demote);
        return out;
    }
    // Info is a nested object with the message's origin, and Message the content in its schema's
    // JSON form. Message is null only for an event built without content: readMessage sets the
    // pointer even when the content does not decode.
    ordered_json operator()(const events::Message& e) const {
        return {{"Info",
                 {{"Chat", jidText(e.Info.Chat)},
                  {"Sender", jidText(e.Info.Sender)},
                  {"IsFromMe", e.Info.IsFromMe},
                  {"IsGroup", e.Info.IsGroup},
                  {"ID", e.Info.ID},
                  {"Timestamp", FormatTime(e.Info.Timestamp)},
                  {"PushName", e.Info.PushName}}},
                {"Message", e.Message ? MessageToJson(*e.Message) : ordered_json(nullptr)}};
    }
    ordered_json operator()(const events::Receipt& e) const {
        return {{"Chat", jidText(e.Chat)},
                {"Sender", jidText(e.Sender)},
                {"MessageIDs", e.MessageIDs},
                {"Type", e.Type},
                {"Timestamp", FormatTime(e.Timestamp)}};
    }
    ordered_json operator()(const events::HistorySync& e) const {
        // readHistorySync drops a batch that does not decode, so a null Data can only come from an
        // event made elsewhere.
        return {{"Data", e.Data ? MessageToJson(*e.Data) : ordered_json(nullptr)}};
    }
    ordered_json operator()(const events::JoinedGroup& e) const {
        return {{"Reason", e.Reason}, {"GroupInfo", GroupInfoToJson(e.Info)}};
    }
    ordered_json operator()(const events::PairSuccess& e) const {
        return {{"ID", jidText(e.ID)}, {"BusinessName", e.BusinessName}, {"Platform", e.Platform}};
    }
    ordered_json operator()(const events::PairError& e) const { return {{"Error", e.Error}}; }
    ordered_json operator()(const events::AppStateSyncComplete& e) const {
        return {{"Name", e.Name}};
    }
    ordered_json operator()(const events::AppState& e) const { return {{"Index", e.Index}}; }
    ordered_json operator()(const events::Contact& e) const {
        return {{"JID", jidText(e.Jid)}, {"FirstName", e.FirstName}, {"FullName", e.FullName}};
    }
    ordered_json operator()(const events::Mute& e) const {
        return {{"JID", jidText(e.Jid)}, {"Muted", e.Muted}};
    }
    ordered_json operator()(const events::PushNameSetting& e) const { return {{"Name", e.Name}}; }
    ordered_json operator()(const events::ClientOutdated&) const { return ordered_json::object(); }
    ordered_json operator()(const events::OfflineSyncCompleted& e) const {
        return {{"Count", e.Count}};
    }
    ordered_json operator()(const events::Picture& e) const {
        return {{"JID", jidText(e.Jid)},
                {"Author", jidText(e.Author)},
                {"Remove", e.Remove},
                {"Timestamp", FormatTime(e.Timestamp)}};
    }
};

// Parses the JIDs of an event; the first one that fails names the error.
struct JidReader {
    // Empty as long as every JID has parsed. EventFromWire looks at it once, after the reader has
    // built the whole event.
    std::string error;
    // Empty text passes as an empty JID only when optional is set; otherwise it goes to ParseJID
    // like other text, and ParseJID decides.
    JID operator()(const std::string& text, bool optional = false) {
        if (text.empty() && optional)
            return {};
        auto jid = ParseJID(text);
        if (!jid) {
            // Later failures do not overwrite the first, so the log names the JID where the
            // trouble began.
            if (error.empty())
                error = "invalid JID \"" + text + "\": " + jid.error();
            // A placeholder that lets the reader carry on without a check after every field. It
            // does not reach a handler, since the error makes EventFromWire drop the event.
            return {};
        }
        return *jid;
    }
    // Every element is required. One that fails leaves an empty JID in its place and sets error,
    // so a single bad member costs the whole event, not just its entry.
    template <class List>
    std::vector<JID> list(const List& texts) {
        std::vector<JID> out;
        for (const auto& t : texts)
            out.push_back((*this)(t));
        return out;
    }
};

}  // namespace

// Code 103 with ExpireSeconds 3600 gives "You've been temporarily banned: 103: you sent the same
// message to too many people. The ban expires in 1h0m0s". When ExpireSeconds is 0 or less, the
// last sentence is left out.
std::string events::TemporaryBan::String() const {
    std::string text =
        "You've been temporarily banned: " + std::to_string(Code) + ": " + banReason(Code);
    if (ExpireSeconds > 0)
        text += ". The ban expires in " + formatDuration(ExpireSeconds);
    return text;
}

std::string TypeName(const Event& event) {
    return std::visit(Namer{}, event);
}

nlohmann::ordered_json EventToJson(const Event& event) {
    return std::visit(Jsoner{}, event);
}

namespace internal {

// Tells which schema this build of the code decodes with: 1 for the legacy one, 2 for the other.
uint32_t Generation() {
    return LegacySchema ? 1 : 2;
}

namespace {

// One reader per event kind. Each gives the event, or none when the event is to be dropped (it has
// said why in the log); the JIDs go through the caller's reader, which remembers the first error.
using KindReader = std::optional<Event> (*)(const wire::Event&, JidReader&, Logger&);

// Content that does not decode does not cost the event: the handlers still learn the chat, the
// sender and the ID. A bad chat or sender JID does, through the caller's reader.
std::optional<Event> readMessage(const wire::Event& w, JidReader& jid, Logger& log) {
    const auto& m = w.message();
    events::Message e;
    e.Info.Chat = jid(m.chat());
    e.Info.Sender = jid(m.sender());
    e.Info.IsFromMe = m.is_from_me();
    e.Info.IsGroup = m.is_group();
    e.Info.ID = m.id();
    e.Info.Timestamp = m.timestamp();
    e.Info.PushName = m.push_name();
    auto msg = std::make_shared<waproto::Message>();
    if (!msg->ParseFromString(m.message())) {
        log.Warnf("Message " + m.id() + " does not decode; delivered empty");
        // A failed parse can leave some fields filled in. Clearing them makes the message empty,
        // as the warning says, and not half read.
        msg->Clear();
    }
    e.Message = std::move(msg);
    return e;
}

std::optional<Event> readReceipt(const wire::Event& w, JidReader& jid, Logger&) {
    const auto& r = w.receipt();
    events::Receipt e;
    e.Chat = jid(r.chat());
    e.Sender = jid(r.sender());
    e.MessageIDs.assign(r.ids().begin(), r.ids().end());
    e.Type = r.type();
    e.Timestamp = r.timestamp();
    return e;
}

// Unlike a message, a batch has nothing to show besides its data, so one that does not decode is
// dropped whole.
std::optional<Event> readHistorySync(const wire::Event& w, JidReader&, Logger& log) {
    auto data = std::make_shared<waproto::HistorySync>();
    if (!data->ParseFromString(w.history_sync().data())) {
        log.Warnf("History-sync batch does not decode; dropped");
        return std::nullopt;
    }
    return events::HistorySync{std::move(data)};
}

std::optional<Event> readGroupInfo(const wire::Event& w, JidReader& jid, Logger&) {
    const auto& g = w.group_info();
    events::GroupInfo e;
    e.Jid = jid(g.jid());
    // Notify and Sender may be missing from the wire and then stay empty JIDs. Text that is
    // present must still parse, or the event is dropped.
    e.Notify = jid(g.notify(), true);
    e.Sender = jid(g.sender(), true);
    e.Timestamp = g.timestamp();
    // An empty name on the wire leaves Name unset, which Jsoner shows as null. A group name
    // changed to empty text therefore looks the same as no change of name.
    if (!g.name().empty())
        e.Name = g.name();
    e.Join = jid.list(g.join());
    e.Leave = jid.list(g.leave());
    e.Promote = jid.list(g.promote());
    e.Demote = jid.list(g.demote());
    return e;
}

// The JID reader is unused: GroupFromWire converts the whole group and reports its own error, so
// the drop is logged here and not in EventFromWire.
std::optional<Event> readJoinedGroup(const wire::Event& w, JidReader&, Logger& log) {
    auto info = GroupFromWire(w.joined_group().info());
    if (!info) {
        log.Warnf("Joined-group event dropped: " + info.error());
        return std::nullopt;
    }
    return events::JoinedGroup{w.joined_group().reason(), std::move(*info)};
}

std::optional<Event> readPushName(const wire::Event& w, JidReader& jid, Logger&) {
    const auto& p = w.push_name();
    return events::PushName{jid(p.jid()), p.old_push_name(), p.new_push_name()};
}

std::optional<Event> readContact(const wire::Event& w, JidReader& jid, Logger&) {
    const auto& c = w.contact();
    return events::Contact{jid(c.jid()), c.first_name(), c.full_name()};
}

std::optional<Event> readPicture(const wire::Event& w, JidReader& jid, Logger&) {
    const auto& p = w.picture();
    // Only the author may be missing; the JID whose picture changed is required.
    return events::Picture{jid(p.jid()), jid(p.author(), true), p.remove(), p.timestamp()};
}

// The table from the wire's kind to its reader. Connected, Disconnected, PairSuccess and PairError
// have no entry, so EventFromWire never yields them. A new wire kind needs its line here, or its
// events are dropped as unknown.
const std::unordered_map<int, KindReader>& kindReaders() {
    using K = wire::Event;
    // Built on the first call, which the language makes safe when threads race for it, and only
    // read afterwards. The lambdas capture nothing, so they convert to plain function pointers
    // like the named readers.
    static const std::unordered_map<int, KindReader> readers = {
        {K::kMessage, readMessage},
        {K::kReceipt, readReceipt},
        {K::kHistorySync, readHistorySync},
        {K::kGroupInfo, readGroupInfo},
        {K::kJoinedGroup, readJoinedGroup},
        {K::kPushName, readPushName},
        {K::kContact, readContact},
        {K::kPicture, readPicture},
        {K::kDeleteChat,
         [](const wire::Event& w, JidReader& jid, Logger&) -> std::optional<Event> {
             // The lambda's stated return type is needed here and below: without it the lambda
             // would return the bare event type and not convert to KindReader.
             return events::DeleteChat{jid(w.delete_chat().jid()), w.delete_chat().timestamp()};
         }},
        {K::kTempBan,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::TemporaryBan{w.temp_ban().code(), w.temp_ban().expire_seconds()};
         }},
        {K::kStreamError,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::StreamError{w.stream_error().code()};
         }},
        {K::kClientOutdated,
         [](const wire::Event&, JidReader&, Logger&) -> std::optional<Event> {
             return events::ClientOutdated{};
         }},
        {K::kLoggedOut,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::LoggedOut{w.logged_out().on_connect(), w.logged_out().reason()};
         }},
        {K::kAppStateSyncComplete,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::AppStateSyncComplete{w.app_state_sync_complete().name()};
         }},
        {K::kAppState,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::AppState{w.app_state().index()};
         }},
        {K::kMute,
         [](const wire::Event& w, JidReader& jid, Logger&) -> std::optional<Event> {
             return events::Mute{jid(w.mute().jid()), w.mute().muted()};
         }},
        {K::kPushNameSetting,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::PushNameSetting{w.push_name_setting().name()};
         }},
        {K::kOfflineSyncCompleted,
         [](const wire::Event& w, JidReader&, Logger&) -> std::optional<Event> {
             return events::OfflineSyncCompleted{w.offline_sync_completed().count()};
         }},
    };
    return readers;
}

}  // namespace

// Turns one wire event into an Event, or gives none after logging why. For a mute with a bad JID,
// the reader returns a Mute with an empty JID and leaves the error in jid; the check after it then
// logs that error and drops the event.
std::optional<Event> EventFromWire(const wire::Event& w, Logger& log) {
    const auto& readers = kindReaders();
    // kind_case is 0 when no kind is set, which is also how a kind unknown to this schema arrives;
    // both end in the warning below.
    const auto reader = readers.find(w.kind_case());
    if (reader == readers.end()) {
        log.Warnf("Unknown event kind " + std::to_string(w.kind_case()) + " dropped");
        return std::nullopt;
    }
    // A new reader for each event, so that an error in one cannot drop the next.
    JidReader jid;
    auto out = reader->second(w, jid, log);
    // When the reader gave none it has already logged the reason, so testing out first avoids a
    // second warning for the same event.
    if (out && !jid.error.empty()) {
        log.Warnf("Event dropped: " + jid.error);
        return std::nullopt;
    }
    return out;
}

}  // namespace internal

}  // namespace wa
