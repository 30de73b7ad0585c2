/*
 * Answers the network's HTTP control calls under /sandbox/. registerControlRoutes binds the rows
 * of kRoutes to the server; callOf turns a request into a ControlCall, the row's handler runs, and
 * its JSON goes out as a 200, while a thrown ApiError becomes its own status with an "error" text.
 * Handlers work on the shared World inside the callbacks of Read, Change or GuardedWorld().With.
 * What devices must hear is either pushed as an event through the World or put as a frame into the
 * Outbox, which finish delivers before it drains the I/O thread.
 */
#include "sandbox/network/controlRoutes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/base64.h"
#include "sandbox/jsonText.h"
#include "sandbox/network/deviceProtocol.h"
#include "sandbox/network/ioThread.h"
#include "sandbox/network/mediaMessage.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/support.h"
#include "wa/messageJson.h"
#include "wa/types.h"

namespace sandbox {

namespace wire = wa::wire;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// ---- members of a call's body ----

std::string str(const json& body, const char* key, bool required = true) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        // A present but empty string passes even when the member is required, so a handler that
        // cannot use one, such as accounts, tests for it itself.
        if (required)
            throw ApiError{400, std::string("missing ") + key};
        return "";
    }
    if (it->is_string())
        return it->get<std::string>();
    // Lets a caller send a phone as a number: 4915 is read as "4915". A value such as 4915.0 is
    // not an integer here and is refused.
    if (it->is_number_integer())
        return std::to_string(it->get<int64_t>());
    throw ApiError{400, std::string(key) + " must be a string"};
}

std::vector<std::string> strList(const json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw ApiError{400, std::string(key) + " must be an array"};
    // One element of another type refuses the whole list, so a caller never works on part of what
    // was sent.
    for (const auto& v : *it) {
        if (v.is_string())
            out.push_back(v.get<std::string>());
        else if (v.is_number_integer())
            out.push_back(std::to_string(v.get<int64_t>()));
        else
            throw ApiError{400, std::string(key) + " must hold strings"};
    }
    return out;
}

int64_t num(const json& body, const char* key, int64_t fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return fallback;
    // Fractions are accepted and truncated by the conversion, so 2.7 gives 2. Members that must be
    // exact or bounded go through whole instead.
    if (!it->is_number())
        throw ApiError{400, std::string(key) + " must be a number"};
    return it->get<int64_t>();
}

// A whole number from lo to hi; none when absent. range says which, for the error.
std::optional<int64_t> whole(const json& body, const char* key, int64_t lo, int64_t hi,
                             const char* range) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    // The type is tested before get, which would throw nlohmann's own exception for a string or an
    // array. The bounds are inclusive, and 5.0 is refused although its value is whole, because it
    // is stored as a floating-point number.
    if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi)
        throw ApiError{400, std::string(key) + " must be a whole number " + range};
    return it->get<int64_t>();
}

bool has(const json& body, const char* key) {
    auto it = body.find(key);
    // Null counts as absent, so a call with "media": null is still a plain text message to
    // keptMedia.
    return it != body.end() && !it->is_null();
}

bool flag(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return false;
    // Nothing is converted: the string "true" and the numbers 0 and 1 are refused.
    if (!it->is_boolean())
        throw ApiError{400, std::string(key) + " must be true or false"};
    return it->get<bool>();
}

// ---- what a call names ----

std::string needAccount(const World& w, const std::string& text) {
    // The result is a key of World::accounts. Callers index the map with it, and since operator[]
    // creates what it does not find, an unchecked text would make a new account there.
    auto p = w.AccountPhone(text);
    if (!p)
        throw ApiError{404, "no account " + text};
    return *p;
}

std::string needUser(const std::string& text) {
    // Checks the form only: the user need not have an account in this world, as with a contact who
    // merely sends messages. userJid signals a text it cannot read with an empty string.
    std::string j = userJid(text);
    if (j.empty())
        throw ApiError{400, "not a phone or JID: " + text};
    return j;
}

// A device JID, or a phone / account JID naming all of that account's devices.
std::vector<std::string> targetDevices(World& w, const std::string& text) {
    auto jid = wa::ParseJID(text);
    // The exact device wins over the account, so a device JID reaches that one device and not its
    // siblings.
    if (jid && w.devices.count(jid->String()))
        return {jid->String()};
    auto p = w.AccountPhone(text);
    if (!p)
        throw ApiError{404, "no device " + text};
    // Returned by value on purpose of use: logoutEvent unlinks devices while events is still
    // walking this list. An account without devices gives an empty list, and the caller then does
    // nothing.
    return w.accounts[*p].devices;
}

Group& needGroup(World& w, const std::string& text) {
    auto jid = wa::ParseJID(text);
    // Groups are stored under their plain JID, so the text is brought to that form before the
    // search. A text that does not parse takes the same path as an unknown group.
    auto g = jid ? w.groups.find(jid->ToNonAD().ShortString()) : w.groups.end();
    if (g == w.groups.end())
        throw ApiError{404, "no group " + text};
    // This refers into World::groups, so use it only inside the callback that was given the World,
    // and not after the group's entry is erased.
    return g->second;
}

// The link that invites to g.
std::string inviteLink(const Group& g) {
    return "https://chat.whatsapp.com/" + g.code;
}

// ---- the routes ----

json accounts(ControlApi& api, const ControlCall& call) {
    return api.Change([&](World& w, Outbox&) {
        std::string phone = str(call.body, "phone");
        // One leading plus is dropped, so "+4915" and "4915" name the same account.
        if (!phone.empty() && phone[0] == '+')
            phone.erase(0, 1);
        if (phone.empty() || phone.find_first_not_of("0123456789") != std::string::npos)
            throw ApiError{400, "phone must be digits"};
        // Creates the account or updates the one there. Devices and contacts of an existing
        // account stay, but both names are overwritten, and a name the call leaves out becomes "".
        auto& a = w.accounts[phone];
        a.phone = phone;
        a.jid = phone + "@s.whatsapp.net";
        a.pushName = str(call.body, "pushName", false);
        a.businessName = str(call.body, "businessName", false);
        return json{{"jid", a.jid}};
    });
}

// The account's online devices get the new address book.
json contacts(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        // needAccount throws for an unknown account before operator[] could create one.
        auto& a = w.accounts[needAccount(w, str(body, "account"))];
        std::string jid = needUser(str(body, "jid"));
        // The whole record is replaced: a call that gives only fullName empties the other three
        // names of a contact already stored.
        a.contacts[jid] = {str(body, "firstName", false), str(body, "fullName", false),
                           str(body, "pushName", false), str(body, "businessName", false)};
        wire::Frame c = contactsFrame(a);
        for (const auto& d : a.devices) {
            // The session is held weakly, so lock() gives nothing once the connection is gone. The
            // frame goes straight to the outbox and not through PushEvent, so a device that is
            // offline now gets nothing queued by this call.
            if (auto s = w.devices[d].session.lock())
                out.push_back({s, frameBytes(c)});
        }
        return json::object();
    });
}

// The key of a picture: the JID of its contact or group in short form.
std::string pictureKey(const std::string& jid) {
    // A text without "@" is taken as a phone and made a user JID first; anything else, such as a
    // group JID, is parsed as it stands.
    auto parsed = wa::ParseJID(jid.find('@') == std::string::npos ? userJid(jid) : jid);
    if (!parsed)
        throw ApiError{400, "not a JID: " + jid};
    // Without the device part, a device JID and its user lead to the same picture.
    return parsed->ToNonAD().ShortString();
}

// How a picture's GET answers, as far as a call says; what it leaves out stays as it was.
struct PictureSettings {
    // An empty optional means the call did not mention the setting, which differs from setting it
    // to 0 or "".
    std::optional<int64_t> delayMs;
    std::optional<int64_t> failStatus;  // 0: answer the picture again
    std::optional<std::string> answerUrl, answerDirectPath;

    // Asks whether a setting was sent, not whether it is nonzero: failStatus 0 counts, since it is
    // how a call clears an earlier failure.
    bool any() const { return delayMs || failStatus || answerUrl || answerDirectPath; }
};

std::optional<std::string> optionalStr(const json& body, const char* key) {
    // Unlike str with required false, this keeps an absent member apart from an empty one, so ""
    // can overwrite an earlier value.
    if (!has(body, key))
        return std::nullopt;
    return str(body, key);
}

PictureSettings pictureSettings(const json& body) {
    PictureSettings s;
    s.delayMs = whole(body, "delayMs", 0, kMaxDelayMs, "from 0 to 86400000 (a day)");
    constexpr const char* kStatuses = "from 400 to 599, or 0 for none";
    s.failStatus = whole(body, "failStatus", 0, 599, kStatuses);
    // whole can check only one unbroken range, so it admits 0 to 599 and this line cuts out 1 to
    // 399: 0 and 404 pass, 399 is refused here and 600 already above.
    if (s.failStatus && *s.failStatus != 0 && *s.failStatus < 400)
        throw ApiError{400, std::string("failStatus must be a whole number ") + kStatuses};
    s.answerUrl = optionalStr(body, "answerUrl");
    s.answerDirectPath = optionalStr(body, "answerDirectPath");
    return s;
}

void applySettings(Picture& p, const PictureSettings& s) {
    // Only settings that were sent are written, so a call with delayMs alone keeps an earlier
    // failStatus in force.
    if (s.delayMs)
        p.delay = std::chrono::milliseconds(*s.delayMs);
    if (s.failStatus)
        p.failStatus = static_cast<int>(*s.failStatus);
    if (s.answerUrl)
        p.answerUrl = s.answerUrl;
    if (s.answerDirectPath)
        p.answerDirectPath = s.answerDirectPath;
}

// A new picture has a new ID, so that clients see a new URL; it answers as its call says.
Picture& newPicture(World& w, const std::string& key, const json& body) {
    // Decoded before the map is touched, so bad Base64 leaves the JID's present picture in place.
    auto jpeg = base::Base64Decode(str(body, "jpegBase64"));
    if (!jpeg)
        throw ApiError{400, "jpegBase64: " + jpeg.error()};
    // Assigning a fresh Picture also drops the delay, failure status and answer overrides of the
    // old one; pictures then applies those of this call. The reference returned is to the entry in
    // the map, not to the temporary.
    return w.pictures[key] = Picture{randomHex(8), std::move(*jpeg)};
}

// Settings alone change the picture the JID has.
Picture& existingPicture(World& w, const std::string& key, const PictureSettings& s) {
    // A body with neither an image nor a setting has nothing to apply, so it is answered as one
    // that forgot the image.
    if (!s.any())
        throw ApiError{400, "missing jpegBase64"};
    // find instead of operator[], which would create an empty picture for a JID that has none.
    auto p = w.pictures.find(key);
    if (p == w.pictures.end())
        throw ApiError{404, "no picture of " + key};
    return p->second;
}

json pictures(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox&) {
        const std::string key = pictureKey(str(body, "jid"));
        // Removal is settled before any setting is read. Removing a picture that is not there
        // succeeds as well, with the same empty URL.
        if (flag(body, "remove")) {
            w.pictures.erase(key);
            return json{{"url", ""}};
        }
        // The settings are checked before newPicture replaces anything, so a call with a good
        // image but a failStatus of 200 leaves the old picture untouched.
        const PictureSettings settings = pictureSettings(body);
        Picture& p =
            has(body, "jpegBase64") ? newPicture(w, key, body) : existingPicture(w, key, settings);
        applySettings(p, settings);
        // The base comes from the Host header of the call, so the URL uses the address by which
        // the caller reached this server. A change of settings alone keeps the ID and therefore
        // the URL.
        return json{{"url", call.base + "/pictures/" + p.id + ".jpg"}};
    });
}

json pairings(ControlApi& api, const ControlCall&) {
    return api.Read([](const World& w) {
        json list = json::array();
        for (const auto& [id, p] : w.pairings) {
            // A pairing without a code has nothing to scan yet. Expiry is not tested here: the
            // caller gets expiresAt, and linkDevice does the refusing.
            if (!p.code.empty())
                list.push_back({{"qr", p.code}, {"expiresAt", p.expiresAtMs}});
        }
        return list;
    });
}

// A device the phone has just linked: its connection and the frame that tells it so.
struct Linked {
    // A strong reference, so the session object lives on between the link made in the world and
    // CompletePairing.
    std::shared_ptr<Session> session;
    std::string jid;
    std::string pairSuccess;
};

// The bootstrap of a device just linked, made now, when the phone links it: queued for it, or
// held back when its account's plan says so (and the plan goes back to sending at once).
void queueBootstrap(World& w, const std::string& phone, const std::string& device) {
    BootstrapPlan& plan = w.bootstrapPlans[phone];
    auto batches = bootstrapBatches(w, w.accounts[phone], plan.chatsPerBatch);
    if (plan.hold) {
        // The hold serves one link only, while chatsPerBatch stays in the plan for later ones.
        // With hold set, the first scan keeps its batches back and the next scan queues them at
        // once.
        plan.hold = false;
        w.heldBootstrap[device] = std::move(batches);
        return;
    }
    // PushEvent needs an outbox, but nothing is delivered from this one: the new device has no
    // session in the world while it is being linked.
    Outbox none;
    for (auto& batch : batches) {
        wire::Event history;
        history.mutable_history_sync()->set_data(std::move(batch));
        w.PushEvent(device, history, none);
    }
}

// Under the lock: the device showing qr becomes the account's next device. Its bootstrap
// history batches wait in its queue, since it has no connection yet.
Linked linkDevice(World& w, const std::string& phone, const std::string& qr) {
    Linked l;
    auto p = std::find_if(w.pairings.begin(), w.pairings.end(),
                          [&](const auto& e) { return e.second.code == qr; });
    // An unknown code, an expired one and one whose connection has gone get the same answer. The
    // assignment inside the condition turns the weak session into the strong reference that the
    // caller receives.
    if (p == w.pairings.end() || p->second.expiresAtMs < nowMs() ||
        !(l.session = p->second.session.lock()))
        throw ApiError{404, "no device shows that code"};
    auto& a = w.accounts[phone];
    l.jid = phone + ":" + std::to_string(a.nextDevice++) + "@s.whatsapp.net";
    auto& d = w.devices[l.jid];
    d.jid = l.jid;
    d.phone = phone;
    // Has to be copied before the pairing is erased below, which invalidates p.
    d.publicKey = p->second.publicKey;
    a.devices.push_back(l.jid);
    // Makes the code good for one scan: a second scan of it finds no pairing and gets the 404.
    w.pairings.erase(p);
    w.Record({{"device", l.jid}, {"kind", "pair"}});
    w.MarkDirty();
    wire::Frame ok;
    ok.mutable_pair_success()->set_device_jid(l.jid);
    ok.mutable_pair_success()->set_push_name(a.pushName);
    ok.mutable_pair_success()->set_business_name(a.businessName);
    ok.mutable_pair_success()->set_platform("chrome");
    l.pairSuccess = frameBytes(ok);
    // Comes last because it pushes events to the device, whose record and place in the account
    // must exist by then.
    queueBootstrap(w, phone, l.jid);
    return l;
}

// The phone scans a code: the device is linked, told so and goes online on its connection.
json scan(ControlApi& api, const ControlCall& call) {
    Linked l = api.GuardedWorld().With([&](World& w) {
        auto phone = w.AccountPhone(str(call.body, "phone"));
        if (!phone)
            throw ApiError{404, "no account " + str(call.body, "phone")};
        return linkDevice(w, *phone, str(call.body, "qr"));
    });
    // Runs after the callback has returned, with the link already recorded in the world. The
    // success frame is handed over here, since this handler uses no outbox.
    api.Devices().CompletePairing(l.session, l.jid, l.pairSuccess);
    return {{"deviceJid", l.jid}};
}

// The record of a message in the schema's JSON form.
waproto::Message recordOf(const ordered_json& form) {
    waproto::Message msg;
    // A form that does not fit the schema is the caller's mistake, so the converter's error text
    // goes back in a 400.
    if (auto r = wa::MessageFromJson(form, msg); !r)
        throw ApiError{400, "message: " + r.error()};
    return msg;
}

// The JSON form of what a call sends without media: "message" as given, else the text "text".
ordered_json givenMessage(const json& body) {
    // The member is written out and parsed again because wa::MessageFromJson is given an
    // ordered_json here, while the body is a plain json. jsonText keeps invalid UTF-8 from
    // throwing on the way.
    if (has(body, "message"))
        return ordered_json::parse(jsonText(body["message"]));
    // "message" wins when both are sent. With neither, the result is a message with an empty text,
    // not a refusal.
    return {{"conversation", str(body, "text", false)}};
}

// A call that sends media sends nothing else.
std::optional<MediaMessage> keptMedia(ControlApi& api, const ControlCall& call) {
    if (!has(call.body, "media"))
        return std::nullopt;
    // Refused before anything is stored, so this path leaves no file to remove.
    if (has(call.body, "text") || has(call.body, "message"))
        throw ApiError{400, "media goes alone: not with text or message"};
    // From here on the file is in the media store, and the caller has to remove it if the message
    // is refused later.
    return keepMediaMessage(api.Media(), call.body["media"], call.base);
}

json routeMessage(ControlApi& api, const json& body, const std::string& bytes) {
    return api.Change([&](World& w, Outbox& out) {
        std::string from = needUser(str(body, "from"));
        std::string to = needUser(str(body, "to"));
        std::string group = str(body, "group", false);
        // One side must be an account, or no device could see the message. With a group this test
        // is skipped, and needGroup below does the checking.
        if (!w.AccountPhone(from) && !w.AccountPhone(to) && group.empty())
            throw ApiError{404, "neither from nor to is an account"};
        std::string id = str(body, "id", false);
        // The ID made here is returned in the answer, so the caller can name the message later,
        // for example in receipts.
        if (id.empty())
            id = "3A" + randomHex(9);
        int64_t ts = num(body, "timestamp", nowSec());
        // Taken from the group found, not from the text sent, so the chat is named in the form
        // under which the group is stored.
        const std::string chat = group.empty() ? to : needGroup(w, group).gid;
        // "repeat" sends that many copies (IDs id, id-1, id-2, ...) for load tests.
        const int64_t repeat = std::clamp<int64_t>(num(body, "repeat", 1), 1, 100000);
        // With id "A" and repeat 3 the IDs are "A", "A-1" and "A-2", all with the same timestamp
        // and content, and the answer names only "A". The clamp turns 0 or a negative repeat into
        // one message and 250000 into 100000.
        for (int64_t i = 0; i < repeat; ++i)
            w.RouteMessage(from, chat, i == 0 ? id : id + "-" + std::to_string(i), ts, bytes, "",
                           out);
        return json{{"id", id}, {"timestamp", ts}};
    });
}

// Media go into the media store first, as the phone uploads before it sends; a message that is
// then refused leaves no file behind.
json messages(ControlApi& api, const ControlCall& call) {
    // Stays outside the try: when this call itself throws, there is no media value whose file the
    // handler could remove.
    const auto media = keptMedia(api, call);
    try {
        // The message is converted and serialized before routeMessage enters the world, so a
        // malformed one is refused without touching it, and the copies of a repeat share one
        // serialization.
        const std::string bytes =
            recordOf(media ? media->message : givenMessage(call.body)).SerializeAsString();
        json answer = routeMessage(api, call.body, bytes);
        if (media) {
            answer["directPath"] = media->directPath;
            answer["url"] = media->url;
        }
        return answer;
    } catch (const ApiError&) {
        // A refusal can come from recordOf or from any check in routeMessage. Plain messages
        // stored nothing and skip this.
        if (media)
            api.Media().Remove(media->directPath);
        // The same error travels on to registerControlRoutes, which turns it into the answer.
        throw;
    }
}

json receipts(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        std::string from = needUser(str(body, "from"));
        // The receiver must be an account, since its devices get the event; the sender may be any
        // user.
        std::string to = needAccount(w, str(body, "to"));
        std::string chat = str(body, "chat", false);
        wire::Event e;
        auto* r = e.mutable_receipt();
        // Without a chat the receipt belongs to the one-to-one chat with its sender. A JID ending
        // in "@g.us" is taken as it stands, without looking the group up; anything else is brought
        // to a user JID, so a bare phone works too.
        if (chat.empty())
            r->set_chat(from);
        else if (chat.ends_with("@g.us"))
            r->set_chat(chat);
        else
            r->set_chat(needUser(chat));
        r->set_sender(from);
        for (const auto& id : strList(body, "ids"))
            r->add_ids(id);
        r->set_type(str(body, "type", false));
        r->set_timestamp(nowSec());
        // One event carries all the IDs, so a call with five of them is pushed as a single
        // receipt.
        w.PushToAccount(to, e, out);
        return json::object();
    });
}

// The batch of a history call that gives its conversations and push names.
std::string givenHistory(const json& body) {
    // The lists are wrapped into one JSON object, so that the schema converter checks and builds
    // the whole batch. A list that is not sent is left out of the object.
    ordered_json h = ordered_json::object();
    h["syncType"] = num(body, "syncType", 0);
    if (body.contains("conversations"))
        h["conversations"] = ordered_json::parse(jsonText(body["conversations"]));
    if (body.contains("pushnames"))
        h["pushnames"] = ordered_json::parse(jsonText(body["pushnames"]));
    waproto::HistorySync batch;
    if (auto r = wa::MessageFromJson(h, batch); !r)
        throw ApiError{400, "history: " + r.error()};
    return batch.SerializeAsString();
}

// The batches of a history call that asks for what the account's phone has: the history the
// network keeps of the account, in batches as a bootstrap holds it, of the type given.
std::vector<std::string> knownHistory(const World& w, const json& body) {
    // Both describe content that this form takes from the world, so sending them along with
    // "known" is refused and not ignored.
    if (has(body, "conversations") || has(body, "pushnames"))
        throw ApiError{400, "known history takes no conversations or pushnames"};
    const int64_t type = num(body, "syncType", 0);
    using Type = waproto::HistorySync::HistorySyncType;
    // The range is tested before the cast to int, which would otherwise fold large numbers onto
    // valid types: 4294967296 would become 0.
    if (type < 0 || type > std::numeric_limits<int>::max() ||
        !waproto::HistorySync::HistorySyncType_IsValid(static_cast<int>(type)))
        throw ApiError{400, "syncType: no history type " + std::to_string(type)};
    // The history is kept per account, so the member "device" must lead to one here, in addition
    // to the device lookup in history.
    const std::string phone = needAccount(w, str(body, "device"));
    return historyBatches(w, w.accounts.at(phone), static_cast<Type>(type));
}

json history(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        auto list = targetDevices(w, str(body, "device"));
        // All batches are built before the first push, so a refused type or a malformed
        // conversation queues nothing.
        const auto batches =
            flag(body, "known") ? knownHistory(w, body) : std::vector{givenHistory(body)};
        // Batches are the outer loop: each device is pushed them in the order in which they were
        // built.
        for (const auto& batch : batches) {
            wire::Event e;
            e.mutable_history_sync()->set_data(batch);
            for (const auto& d : list)
                w.PushEvent(d, e, out);
        }
        return json::object();
    });
}

// Members' devices see a joined-group event: the creator's as created, the others' as invited.
json bootstrap(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    // Stores how the account's next link will send its bootstrap; no device hears of this call,
    // and queueBootstrap reads the plan at the next scan.
    return api.Change([&](World& w, Outbox&) {
        // Everything is read before anything changes, so that a refused call changes nothing.
        const std::string phone = needAccount(w, str(body, "account"));
        const bool hold = flag(body, "hold");
        const auto chatsPerBatch = whole(body, "chatsPerBatch", 1, 100000, "from 1 to 100000");
        BootstrapPlan& plan = w.bootstrapPlans[phone];
        // hold is overwritten by every accepted call, so leaving it out cancels an earlier hold.
        // chatsPerBatch keeps its value unless the call sends one.
        plan.hold = hold;
        if (chatsPerBatch)
            plan.chatsPerBatch = static_cast<std::size_t>(*chatsPerBatch);
        return json::object();
    });
}

json bootstrapRelease(ControlApi& api, const ControlCall& call) {
    const std::string target = str(call.body, "device");
    return api.Change([&](World& w, Outbox& out) {
        std::size_t released = 0;
        // The target may be an account, in which case every device of it that has held batches is
        // released and the others are passed over.
        for (const auto& d : targetDevices(w, target)) {
            auto held = w.heldBootstrap.find(d);
            if (held == w.heldBootstrap.end())
                continue;
            for (auto& batch : held->second) {
                wire::Event history;
                history.mutable_history_sync()->set_data(std::move(batch));
                w.PushEvent(d, history, out);
            }
            // Moving the strings out of the vector does not change its length, so size() still
            // counts the batches just pushed.
            released += held->second.size();
            // Erased after the push, so a second release does not send the same history again.
            w.heldBootstrap.erase(held);
        }
        // Counts batches, not devices, so a held list that is empty also ends in this 404.
        if (released == 0)
            throw ApiError{404, "no bootstrap held for " + target};
        return json{{"batches", released}};
    });
}

json groups(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        std::string creator = needUser(str(body, "creator"));
        Group g;
        // The "@g.us" ending is what receipts goes by to tell a group from a user.
        g.gid = "120363" + randomDigits(12) + "@g.us";
        g.subject = str(body, "subject", false);
        g.creator = creator;
        g.code = randomHex(11);
        g.announce = flag(body, "announce");
        g.created = nowSec();
        // The creator is the first member whether or not the call lists it. Participants are
        // compared as JIDs after needUser, so the same person given twice, or the creator given
        // again, is added once.
        g.members.push_back(creator);
        for (const auto& p : strList(body, "participants")) {
            std::string j = needUser(p);
            if (std::find(g.members.begin(), g.members.end(), j) == g.members.end())
                g.members.push_back(j);
        }
        wire::Event e;
        groupToWire(g, *e.mutable_joined_group()->mutable_info());
        for (const auto& m : g.members) {
            // One event is reused for all members and only the reason is rewritten, so it must be
            // set before each push.
            e.mutable_joined_group()->set_reason(m == creator ? "create" : "invite");
            // Members without an account have no devices here; they stay in the group but are not
            // told.
            if (auto p = w.AccountPhone(m))
                w.PushToAccount(*p, e, out);
        }
        // Built before the group is moved into the map, since g no longer reliably holds its gid
        // and code afterwards.
        json answer = {{"gid", g.gid}, {"inviteLink", inviteLink(g)}};
        w.groups[g.gid] = std::move(g);
        return answer;
    });
}

// Adds j to g; j's devices see the group joined. False when j was a member already.
bool addMember(World& w, Group& g, const std::string& j, Outbox& out) {
    // Lets groupParticipants leave people who were already in the group out of the event it sends.
    if (std::find(g.members.begin(), g.members.end(), j) != g.members.end())
        return false;
    // Added first, so that the group info below is taken from a group that already has the new
    // member.
    g.members.push_back(j);
    wire::Event joined;
    joined.mutable_joined_group()->set_reason("add");
    groupToWire(g, *joined.mutable_joined_group()->mutable_info());
    if (auto ph = w.AccountPhone(j))
        w.PushToAccount(*ph, joined, out);
    return true;
}

// The devices of those who were members before see one group-info event of who joined and left.
json groupParticipants(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        Group& g = needGroup(w, str(body, "gid"));
        wire::Event e;
        auto* info = e.mutable_group_info();
        info->set_jid(g.gid);
        info->set_sender(g.creator);
        info->set_timestamp(nowSec());
        // Copied before the changes. Those being removed thus still learn that they left, while
        // those being added get the joined-group event from addMember instead of this one.
        std::vector<std::string> told = g.members;
        for (const auto& p : strList(body, "add")) {
            std::string j = needUser(p);
            if (addMember(w, g, j, out))
                info->add_join(j);
        }
        // Removals run after additions, so someone named in both lists ends up outside the group
        // and appears as both join and leave.
        for (const auto& p : strList(body, "remove")) {
            std::string j = needUser(p);
            // std::erase returns how many entries went, so a person who was no member is passed
            // over without an error or a leave entry.
            if (std::erase(g.members, j) > 0) {
                // Admin rights go with the membership; otherwise a person added again later would
                // be an admin at once.
                std::erase(g.admins, j);
                info->add_leave(j);
            }
        }
        for (const auto& m : told) {
            if (auto ph = w.AccountPhone(m))
                w.PushToAccount(*ph, e, out);
        }
        return json::object();
    });
}

// The member of g that body's "by" names, the creator when it names none.
std::string changedBy(const Group& g, const json& body) {
    if (!has(body, "by"))
        return g.creator;
    std::string by = needUser(str(body, "by"));
    // by is already in the JID form the members are stored in, so a phone in the call matches too.
    if (std::find(g.members.begin(), g.members.end(), by) == g.members.end())
        throw ApiError{400, by + " is no member of " + g.gid};
    return by;
}

// A group-info event of a change made by `by`, for the members' devices.
wire::Event groupChange(const Group& g, const std::string& by) {
    // Holds what subject and admin changes have in common; the caller adds the change itself
    // before the event is pushed.
    wire::Event e;
    auto* info = e.mutable_group_info();
    info->set_jid(g.gid);
    info->set_sender(by);
    info->set_timestamp(nowSec());
    return e;
}

void tellMembers(World& w, const Group& g, const wire::Event& e, Outbox& out) {
    for (const auto& m : g.members) {
        // Members without an account are skipped, as there is no device to push to.
        if (auto ph = w.AccountPhone(m))
            w.PushToAccount(*ph, e, out);
    }
}

// The members' devices see the group renamed.
json groupSubject(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        Group& g = needGroup(w, str(body, "gid"));
        // Settled before the group changes, so a "by" who is no member leaves the old subject in
        // place. The subject is required as well, and str throws before the assignment happens.
        const std::string by = changedBy(g, body);
        g.subject = str(body, "subject");
        g.subjectSetAt = nowSec();
        g.subjectSetBy = by;
        wire::Event e = groupChange(g, by);
        e.mutable_group_info()->set_name(g.subject);
        // Comes after set_name, because the members get the event as it is at this moment.
        tellMembers(w, g, e, out);
        return json::object();
    });
}

// The members' devices see who became admin and who no longer is; the creator always stays one.
json groupAdmins(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        Group& g = needGroup(w, str(body, "gid"));
        const std::string by = changedBy(g, body);
        // Brings a name to its JID and refuses outsiders and the creator. Keeping the creator out
        // of both lists also keeps it out of g.admins, which groupsList relies on when it puts the
        // creator in front.
        const auto member = [&](const std::string& text) {
            std::string j = needUser(text);
            if (std::find(g.members.begin(), g.members.end(), j) == g.members.end())
                throw ApiError{400, j + " is no member of " + g.gid};
            if (j == g.creator)
                throw ApiError{400, "the creator of " + g.gid + " stays its admin"};
            return j;
        };
        const auto promote = strList(body, "promote");
        const auto demote = strList(body, "demote");
        // Every name of both lists is checked into these before the first change, so one bad name
        // refuses the call with the admins as they were.
        std::vector<std::string> promoted, demoted;
        for (const auto& p : promote)
            promoted.push_back(member(p));
        for (const auto& d : demote)
            demoted.push_back(member(d));
        wire::Event e = groupChange(g, by);
        for (const auto& j : promoted) {
            // Someone who is already an admin is not announced again, which also covers a name
            // given twice in the list.
            if (!g.IsAdmin(j)) {
                g.admins.push_back(j);
                e.mutable_group_info()->add_promote(j);
            }
        }
        // Runs after the promotions, so a member named in both lists ends up without admin rights,
        // and the event may carry both entries.
        for (const auto& j : demoted) {
            if (std::erase(g.admins, j) > 0)
                e.mutable_group_info()->add_demote(j);
        }
        // A call that changes nothing, such as demoting a member who was no admin, succeeds
        // without an event.
        if (e.group_info().promote_size() > 0 || e.group_info().demote_size() > 0)
            tellMembers(w, g, e, out);
        return json::object();
    });
}

// ---- the kinds of POST /sandbox/events ----

// One kind for one device: the event to queue for it, or none when the kind acted directly.
using EventKind = std::optional<wire::Event> (*)(World& w, const std::string& device,
                                                 const json& body, Outbox& out);

std::optional<wire::Event> disconnectEvent(World& w, const std::string& d, const json&,
                                           Outbox& out) {
    // The world is given the outbox to close the connection with; the empty result tells events
    // that there is nothing to queue.
    w.CloseDevice(d, "dropped by the control API", out);
    return std::nullopt;
}

// The phone unlinks the device: it is told so and its connection closes.
std::optional<wire::Event> logoutEvent(World& w, const std::string& d, const json&, Outbox& out) {
    // Taken before Unlink, because the connection is still needed for the frame below once the
    // device is no longer linked.
    auto s = w.devices[d].session.lock();
    w.Unlink(d);
    w.Record({{"device", d}, {"kind", "logout"}, {"by", "phone"}});
    if (s) {
        wire::Frame f;
        f.mutable_event()->mutable_logged_out()->set_reason(401);
        // Sent as a frame on the connection and not queued as an event, since the device is
        // already unlinked. An offline device is unlinked all the same, only without being told.
        out.push_back({s, frameBytes(f), true, "unlinked by the phone"});
    }
    return std::nullopt;
}

// Not queued: the stream error goes to the connection now, which then closes.
std::optional<wire::Event> streamErrorEvent(World& w, const std::string& d, const json& body,
                                            Outbox& out) {
    // For an offline device this does nothing, and the call still succeeds.
    if (auto s = w.devices[d].session.lock()) {
        wire::Frame f;
        f.mutable_event()->mutable_stream_error()->set_code(str(body, "code", false));
        out.push_back({s, frameBytes(f), true, "stream error"});
    }
    return std::nullopt;
}

std::optional<wire::Event> tempBanEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    // A call that gives neither member gets code 101 and an expiry of 0 seconds.
    e.mutable_temp_ban()->set_code(static_cast<int>(num(body, "code", 101)));
    e.mutable_temp_ban()->set_expire_seconds(num(body, "expireSeconds", 0));
    return e;
}

std::optional<wire::Event> clientOutdatedEvent(World&, const std::string&, const json&, Outbox&) {
    wire::Event e;
    // The message has no field to fill in, but asking for it mutably is what marks the event as
    // this kind; without the call the event would be empty.
    e.mutable_client_outdated();
    return e;
}

std::optional<wire::Event> deleteChatEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    // The JID goes out as it was sent, without needUser, so the chat may be a group.
    e.mutable_delete_chat()->set_jid(str(body, "chat"));
    e.mutable_delete_chat()->set_timestamp(nowSec());
    return e;
}

// The new push name is also kept in the address book of the device's account.
std::optional<wire::Event> pushNameEvent(World& w, const std::string& d, const json& body,
                                         Outbox&) {
    std::string j = needUser(str(body, "jid"));
    auto& a = w.accounts[w.devices[d].phone];
    wire::Event e;
    e.mutable_push_name()->set_jid(j);
    // The old name is read before the new one is stored below. A contact the account did not know
    // is created by operator[], and its old name is "".
    e.mutable_push_name()->set_old_push_name(a.contacts[j].pushName);
    e.mutable_push_name()->set_new_push_name(str(body, "pushName", false));
    a.contacts[j].pushName = str(body, "pushName", false);
    return e;
}

std::optional<wire::Event> muteEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    e.mutable_mute()->set_jid(str(body, "jid", false));
    // A call without "muted" means mute; only one that carries the member can unmute, with false.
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

std::optional<wire::Event> contactEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    // Only announces a contact: unlike pushNameEvent it leaves the account's address book alone,
    // which the contacts route changes.
    e.mutable_contact()->set_jid(needUser(str(body, "jid")));
    e.mutable_contact()->set_first_name(str(body, "firstName", false));
    e.mutable_contact()->set_full_name(str(body, "fullName", false));
    return e;
}

std::optional<wire::Event> pictureEvent(World&, const std::string&, const json& body, Outbox&) {
    wire::Event e;
    // Announces a change without making one: the stored picture is set or removed through the
    // pictures route.
    e.mutable_picture()->set_jid(needUser(str(body, "jid")));
    e.mutable_picture()->set_remove(flag(body, "remove"));
    e.mutable_picture()->set_timestamp(nowSec());
    return e;
}

std::optional<wire::Event> offlineSyncCompletedEvent(World&, const std::string&, const json& body,
                                                     Outbox&) {
    wire::Event e;
    // The count is whatever the call says, 0 by default; it is not compared with the events really
    // waiting.
    e.mutable_offline_sync_completed()->set_count(static_cast<int>(num(body, "count", 0)));
    return e;
}

std::optional<wire::Event> pushNameSettingEvent(World&, const std::string&, const json& body,
                                                Outbox&) {
    wire::Event e;
    e.mutable_push_name_setting()->set_name(str(body, "name", false));
    return e;
}

const std::map<std::string_view, EventKind>& eventKinds() {
    // Built on the first call and shared afterwards. A new kind needs its function above and a row
    // here, and EventKinds then lists it too.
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

// A kind the network does not know is refused once it would apply to a device.
json events(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        auto list = targetDevices(w, str(body, "device"));
        std::string kind = str(body, "kind");
        auto it = eventKinds().find(kind);
        for (const auto& d : list) {
            if (it == eventKinds().end())
                throw ApiError{400, "unknown kind " + kind};
            // A function that acted on the connection itself returns none. Any other result is
            // pushed to this device, and each device gets an event built for it.
            if (auto e = it->second(w, d, body, out))
                w.PushEvent(d, *e, out);
        }
        return json::object();
    });
}

json faults(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox&) {
        std::string name = str(body, "op");
        auto op = parseFaultOp(name);
        if (!op)
            throw ApiError{400, "unknown op " + name};
        std::string device = str(body, "device", false);
        if (!device.empty()) {
            auto jid = wa::ParseJID(device);
            if (!jid)
                throw ApiError{400, "not a device JID: " + device};
            // Rewritten to the form in which linked devices are keyed. The device need not be
            // linked yet, so a fault can be armed ahead of a scan; without a device the text stays
            // "".
            device = jid->String();
        }
        std::string target;
        if (has(body, "target")) {
            // Whether a target makes sense depends on the op, so the op is resolved first. What is
            // armed is the form faultTarget returns, not the text that was sent.
            auto aimed = faultTarget(*op, str(body, "target"));
            if (!aimed)
                throw ApiError{400, "no call of op " + name + " aims at " + str(body, "target")};
            target = *aimed;
        }
        // A call that gives only an op arms it for a count of 1, with an empty error text and no
        // drop.
        w.ArmFault(device, *op, target,
                   {static_cast<int>(num(body, "count", 1)), str(body, "error", false),
                    flag(body, "drop")});
        return json::object();
    });
}

// The linked devices: whether each is online and how many events wait for its acknowledgement.
json devicesList(ControlApi& api, const ControlCall&) {
    return api.GuardedWorld().With([&](const World& w) {
        json out = json::array();
        for (const auto& [jid, d] : w.devices) {
            // Online is read off the weak session reference and not kept as a flag, so it turns
            // false when the last owner lets the session go.
            out.push_back(
                {{"jid", jid}, {"online", !d.session.expired()}, {"pending", d.pending.size()}});
        }
        return out;
    });
}

json contactJson(const std::string& jid, const ContactRec& c) {
    return {{"jid", jid},
            {"firstName", c.firstName},
            {"fullName", c.fullName},
            {"pushName", c.pushName},
            {"businessName", c.businessName}};
}

// Every account with its names, linked devices and address book, by phone.
json accountsList(ControlApi& api, const ControlCall&) {
    return api.Read([](const World& w) {
        json out = json::array();
        for (const auto& [phone, a] : w.accounts) {
            json contacts = json::array();
            for (const auto& [jid, c] : a.contacts)
                contacts.push_back(contactJson(jid, c));
            out.push_back({{"phone", phone},
                           {"jid", a.jid},
                           {"pushName", a.pushName},
                           {"businessName", a.businessName},
                           {"devices", a.devices},
                           {"contacts", std::move(contacts)}});
        }
        return out;
    });
}

// Every group with its subject, members and admins (the creator first among them), by group JID.
json groupsList(ControlApi& api, const ControlCall&) {
    return api.Read([](const World& w) {
        json out = json::array();
        for (const auto& [gid, g] : w.groups) {
            // g.admins holds only those promoted, and groupAdmins never puts the creator there, so
            // nobody is listed twice.
            json admins = json::array({g.creator});
            for (const auto& admin : g.admins)
                admins.push_back(admin);
            out.push_back({{"gid", gid},
                           {"subject", g.subject},
                           {"creator", g.creator},
                           {"members", g.members},
                           {"admins", std::move(admins)},
                           {"announce", g.announce},
                           {"inviteLink", inviteLink(g)}});
        }
        return out;
    });
}

json activityLog(ControlApi& api, const ControlCall& call) {
    // Both filters are optional; one that is not in the query is passed on to Log as none.
    auto device = call.query("device");
    auto kind = call.query("kind");
    return api.GuardedWorld().With([&](const World& w) { return w.Log(device, kind); });
}

// A media message carries its content as Base64: the largest the media store takes (64 MiB)
// is about 85.4 MiB so, and the rest of the call fits well into what is left.
constexpr std::size_t kMessagesBodyLimit = 96 * 1024 * 1024;

// The size has to grow with the table: too many rows do not compile, while too few would leave an
// empty route at the end. Rows that name no body limit take the default of Route.
constexpr std::array<ControlApi::Route, 20> kRoutes = {{
    {"POST", "/sandbox/accounts", accounts},
    {"GET", "/sandbox/accounts", accountsList},
    {"POST", "/sandbox/contacts", contacts},
    {"POST", "/sandbox/pictures", pictures},
    {"GET", "/sandbox/pairings", pairings},
    {"POST", "/sandbox/scan", scan},
    {"POST", "/sandbox/messages", messages, kMessagesBodyLimit},
    {"POST", "/sandbox/receipts", receipts},
    {"POST", "/sandbox/history", history},
    {"POST", "/sandbox/bootstrap", bootstrap},
    {"POST", "/sandbox/bootstrap/release", bootstrapRelease},
    {"POST", "/sandbox/groups", groups},
    {"GET", "/sandbox/groups", groupsList},
    {"POST", "/sandbox/groups/participants", groupParticipants},
    {"POST", "/sandbox/groups/subject", groupSubject},
    {"POST", "/sandbox/groups/admins", groupAdmins},
    {"POST", "/sandbox/events", events},
    {"POST", "/sandbox/faults", faults},
    {"GET", "/sandbox/devices", devicesList},
    {"GET", "/sandbox/log", activityLog},
}};

// The call a request makes; none after answering 400 for a POST body that is not an object.
std::optional<ControlCall> callOf(httpServer::Context& ctx) {
    ControlCall call;
    call.base = "http://" + ctx.GetHeader("Host").value_or("127.0.0.1");
    // Refers to the request's context, so the call must not be kept beyond the handler that serves
    // this request.
    call.query = [&ctx](std::string_view name) { return ctx.QueryValue(name); };
    // A GET keeps this empty object, so the body readers work on it as on a POST that sent no
    // members.
    call.body = json::object();
    if (ctx.Method() != "POST")
        return call;
    // With exceptions turned off, a text that is no JSON gives a discarded value. That is no
    // object either, so bad JSON and a bare array or string end in the same 400.
    call.body = json::parse(ctx.Body(), nullptr, false);
    if (!call.body.is_object()) {
        replyJson(ctx, 400, {{"error", "body must be a JSON object"}});
        return std::nullopt;
    }
    return call;
}

}  // namespace

ControlApi::ControlApi(base::Guarded<World>& world, IoThread& io, DeviceProtocol& devices,
                       MediaStore& media)
    : world_(world), io_(io), devices_(devices), media_(media) {}

std::span<const ControlApi::Route> ControlApi::Routes() {
    // The table has static storage, so the span stays valid for the whole run.
    return kRoutes;
}

std::vector<std::string_view> ControlApi::EventKinds() {
    std::vector<std::string_view> names;
    // The table is a std::map, so the names come out in sorted order, whatever the order of the
    // rows in its initializer.
    for (const auto& [name, kind] : eventKinds())
        names.push_back(name);
    return names;
}

// The frames were posted to the I/O thread in order; once a marker posted after them has run,
// they are on their connections' write queues.
void ControlApi::finish(Outbox& out) {
    deliver(out);
    io_.Drain(std::chrono::seconds(2));
}

void registerControlRoutes(httpServer::Server& server, std::shared_ptr<ControlApi> api) {
    for (const auto& route : ControlApi::Routes()) {
        // The lambda holds its own shared_ptr, so the ControlApi lives as long as the server keeps
        // the route. The handler pointer is copied as well, which leaves no reference to the loop
        // variable.
        server.Handle(
            std::string(route.method), std::string(route.path),
            [api, handle = route.handle](httpServer::Context& ctx) {
                auto call = callOf(ctx);
                // callOf has already answered the 400, so replying here would answer the request
                // twice.
                if (!call)
                    return;
                try {
                    replyJson(ctx, 200, handle(*api, *call));
                } catch (const ApiError& e) {
                    // The one place where a refusal becomes an HTTP answer, which is why the
                    // readers and handlers can throw from any depth.
                    replyJson(ctx, e.status, {{"error", e.text}});
                }
            },
            route.bodyLimit);
    }
}

}  // namespace sandbox
