// The events a test queues for devices (POST /sandbox/events), the faults it arms, and the
// activity log it reads.
#include "sandbox/network/controlHandlers.h"

#include <map>

#include "sandbox/network/support.h"
#include "sandbox/network/world.h"
#include "wa/types.h"

namespace sandbox::control {

namespace wire = wa::wire;
using json = nlohmann::json;

namespace {

// ---- the kinds of POST /sandbox/events ----

// One kind for one device: the event to queue for it, or none when the kind acted directly.
using EventKind = std::optional<wire::Event> (*)(World& w, const std::string& device,
                                                 const json& body, Outbox& out);

// Returns no event because the close is already arranged through out; events then queues nothing
// for the device.
std::optional<wire::Event> disconnectEvent(World& w, const std::string& d, const json&,
                                           Outbox& out) {
    w.CloseDevice(d, "dropped by the control API", out);
    return std::nullopt;
}

// The phone unlinks the device: it is told so and its connection closes.
std::optional<wire::Event> logoutEvent(World& w, const std::string& d, const json&, Outbox& out) {
    // Fetched before Unlink, because the session can no longer be relied on to be found through
    // the device afterwards. It is null when the device is offline.
    auto s = w.devices[d].session.lock();
    w.Unlink(d);
    w.Record({{"device", d}, {"kind", "logout"}, {"by", "phone"}});
    // The frame goes straight to the connection rather than through PushEvent, since an unlinked
    // device has no queue to wait in. An offline device is unlinked all the same, just without
    // being told.
    if (s) {
        wire::Frame f;
        f.mutable_event()->mutable_logged_out()->set_reason(401);
        out.push_back({s, frameBytes(f), true, "unlinked by the phone"});
    }
    return std::nullopt;
}

// Not queued: the stream error goes to the connection now, which then closes.
std::optional<wire::Event> streamErrorEvent(World& w, const std::string& d, const json& body,
                                            Outbox& out) {
    // With no connection the event is simply lost: nothing is kept for the next login.
    if (auto s = w.devices[d].session.lock()) {
        wire::Frame f;
        f.mutable_event()->mutable_stream_error()->set_code(str(body, "code", false));
        out.push_back({s, frameBytes(f), true, "stream error"});
    }
    return std::nullopt;
}

// Without values in the body the ban has code 101 and expires in 0 seconds. Only the event is
// made; the network itself does not refuse the device afterwards.
std::optional<wire::Event> tempBanEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_temp_ban()->set_code(static_cast<int>(num(body, "code", 101)));
    e.mutable_temp_ban()->set_expire_seconds(num(body, "expireSeconds", 0));
    return e;
}

std::optional<wire::Event> clientOutdatedEvent(World&, const std::string&, const json&, Outbox&) {
    wire::Event e;
    e.mutable_client_outdated();
    return e;
}

// The chat is passed on as given, without needUser, so it may be a group as well as a person.
std::optional<wire::Event> deleteChatEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_delete_chat()->set_jid(str(body, "chat"));
    e.mutable_delete_chat()->set_timestamp(nowSec());
    return e;
}

// The new push name is also kept in the address book of the device's account.
std::optional<wire::Event> pushNameEvent(World& w, const std::string& d, const json& body,
                                         Outbox&) {
    // The JID must name a user, as it becomes a key of the address book below.
    std::string j = needUser(str(body, "jid"));
    auto& a = w.accounts[w.devices[d].phone];
    wire::Event e;
    e.mutable_push_name()->set_jid(j);
    // Read before the entry is overwritten further down. For a JID not yet in the address book,
    // the lookup creates an entry, so the old name is empty and isOnWhatsApp counts the JID as
    // known from then on.
    e.mutable_push_name()->set_old_push_name(a.contacts[j].pushName);
    e.mutable_push_name()->set_new_push_name(str(body, "pushName", false));
    a.contacts[j].pushName = str(body, "pushName", false);
    return e;
}

std::optional<wire::Event> muteEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_mute()->set_jid(str(body, "jid", false));
    // Leaving "muted" out means muted: a body with only a jid mutes the chat, and "muted": false
    // unmutes it.
    e.mutable_mute()->set_muted(!body.contains("muted") || flag(body, "muted"));
    return e;
}

std::optional<wire::Event> appStateEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_app_state()->set_index(str(body, "index", false));
    return e;
}

std::optional<wire::Event> appStateSyncCompleteEvent(World&, const std::string&, const json& body,
                                                     Outbox&) {
    wire::Event e;
    e.mutable_app_state_sync_complete()->set_name(str(body, "name", false));
    return e;
}

// Sends the event alone. Unlike pushNameEvent, it leaves the account's address book as it is.
std::optional<wire::Event> contactEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_contact()->set_jid(needUser(str(body, "jid")));
    e.mutable_contact()->set_first_name(str(body, "firstName", false));
    e.mutable_contact()->set_full_name(str(body, "fullName", false));
    return e;
}

// Announces a picture change without touching the stored pictures, so a get_profile_picture
// request answers as before.
std::optional<wire::Event> pictureEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_picture()->set_jid(needUser(str(body, "jid")));
    e.mutable_picture()->set_remove(flag(body, "remove"));
    e.mutable_picture()->set_timestamp(nowSec());
    return e;
}

std::optional<wire::Event> offlineSyncCompletedEvent(World&, const std::string&, const json& body,
                                                     Outbox&) {
    wire::Event e;
    e.mutable_offline_sync_completed()->set_count(static_cast<int>(num(body, "count", 0)));
    return e;
}

std::optional<wire::Event> pushNameSettingEvent(World&, const std::string&, const json& body,
                                                Outbox&) {
    wire::Event e;
    e.mutable_push_name_setting()->set_name(str(body, "name", false));
    return e;
}

// The one list of kinds, used both to dispatch and to name them in eventKindNames. The keys view
// string literals, so the names handed out stay valid for the whole run.
const std::map<std::string_view, EventKind>& eventKinds() {
    static const std::map<std::string_view, EventKind> table = {
        {"disconnect", disconnectEvent},
        {"logout", logoutEvent},
        {"tempBan", tempBanEvent},
        {"streamError", streamErrorEvent},
        {"clientOutdated", clientOutdatedEvent},
        {"deleteChat", deleteChatEvent},
        {"pushName", pushNameEvent},
        {"mute", muteEvent},
        {"appState", appStateEvent},
        {"appStateSyncComplete", appStateSyncCompleteEvent},
        {"contact", contactEvent},
        {"picture", pictureEvent},
        {"offlineSyncCompleted", offlineSyncCompletedEvent},
        {"pushNameSetting", pushNameSettingEvent},
    };
    return table;
}

}  // namespace

// A kind the network does not know is refused once it would apply to a device.
json events(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        // The kind is looked up once and then applied to each device in turn, all under one lock.
        auto list = targetDevices(w, str(body, "device"));
        std::string kind = str(body, "kind");
        auto it = eventKinds().find(kind);
        for (const auto& d : list) {
            if (it == eventKinds().end())
                throw ApiError{400, "unknown kind " + kind};
            // A kind that acted on its own returns no event, and then there is nothing to queue.
            if (auto e = it->second(w, d, body, out))
                w.PushEvent(d, *e, out);
        }
        return json::object();
    });
}

// Arms a fault that answerRequest later takes for a matching request. Operation, device and target
// are all checked before arming, so a refused call arms nothing.
json faults(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox&) {
        std::string name = str(body, "op");
        auto op = parseFaultOp(name);
        if (!op)
            throw ApiError{400, "unknown op " + name};
        // The device is optional and stays empty when not given. A given one is parsed and written
        // back in canonical form, so that different spellings of a JID name the same device.
        std::string device = str(body, "device", false);
        if (!device.empty()) {
            auto jid = wa::ParseJID(device);
            if (!jid)
                throw ApiError{400, "not a device JID: " + device};
            device = jid->String();
        }
        std::string target;
        if (has(body, "target")) {
            // The same conversion faultFor applies to a request's aims, so both sides are compared
            // in the same form. Here a target that does not fit the operation is an error, whereas
            // there it is skipped.
            auto aimed = faultTarget(*op, str(body, "target"));
            if (!aimed)
                throw ApiError{400, "no call of op " + name + " aims at " + str(body, "target")};
            target = *aimed;
        }
        // The count is 1 unless given. The error text ends up in the 500 answer; with drop the
        // request gets no answer at all, so the text is not used.
        w.ArmFault(device, *op, target,
                   {static_cast<int>(num(body, "count", 1)), str(body, "error", false),
                    flag(body, "drop")});
        return json::object();
    });
}

// Goes to the world directly rather than through Read, so it takes the lock but does not run
// finish. The two query values are the filters for the log.
json activityLog(ControlApi& api, const ControlCall& call) {
    auto device = call.query("device");
    auto kind = call.query("kind");
    return api.GuardedWorld().With([&](const World& w) { return w.Log(device, kind); });
}

// The names come in alphabetical order, since the table is a sorted map.
std::vector<std::string_view> eventKindNames() {
    std::vector<std::string_view> names;
    for (const auto& [name, kind] : eventKinds())
        names.push_back(name);
    return names;
}

}  // namespace sandbox::control
