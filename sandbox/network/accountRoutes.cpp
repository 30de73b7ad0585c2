// The accounts, their address books and pictures, pairing and the linked devices.
#include "sandbox/network/controlHandlers.h"

#include <algorithm>

#include "base/base64.h"
#include "sandbox/network/deviceProtocol.h"
#include "sandbox/network/support.h"
#include "sandbox/network/world.h"
#include "wa/types.h"

namespace sandbox::control {

namespace wire = wa::wire;
using json = nlohmann::json;

namespace {

// The key of a picture: the JID of its contact or group in short form.
std::string pictureKey(const std::string& jid) {
    auto parsed = wa::ParseJID(jid.find('@') == std::string::npos ? userJid(jid) : jid);
    if (!parsed)
        throw ApiError{400, "not a JID: " + jid};
    return parsed->ToNonAD().ShortString();
}

// How a picture's GET answers, as far as a call says; what it leaves out stays as it was.
struct PictureSettings {
    std::optional<int64_t> delayMs;
    std::optional<int64_t> failStatus;  // 0: answer the picture again
    std::optional<std::string> answerUrl, answerDirectPath;

    bool any() const { return delayMs || failStatus || answerUrl || answerDirectPath; }
};

PictureSettings pictureSettings(const json& body) {
    PictureSettings s;
    s.delayMs = whole(body, "delayMs", 0, kMaxDelayMs, "from 0 to 86400000 (a day)");
    constexpr const char* kStatuses = "from 400 to 599, or 0 for none";
    s.failStatus = whole(body, "failStatus", 0, 599, kStatuses);
    if (s.failStatus && *s.failStatus != 0 && *s.failStatus < 400)
        throw ApiError{400, std::string("failStatus must be a whole number ") + kStatuses};
    s.answerUrl = optionalStr(body, "answerUrl");
    s.answerDirectPath = optionalStr(body, "answerDirectPath");
    return s;
}

void applySettings(Picture& p, const PictureSettings& s) {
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
    auto jpeg = base::Base64Decode(str(body, "jpegBase64"));
    if (!jpeg)
        throw ApiError{400, "jpegBase64: " + jpeg.error()};
    return w.pictures[key] = Picture{randomHex(8), std::move(*jpeg)};
}

// Settings alone change the picture the JID has.
Picture& existingPicture(World& w, const std::string& key, const PictureSettings& s) {
    if (!s.any())
        throw ApiError{400, "missing jpegBase64"};
    auto p = w.pictures.find(key);
    if (p == w.pictures.end())
        throw ApiError{404, "no picture of " + key};
    return p->second;
}

// A device the phone has just linked: its connection and the frame that tells it so.
struct Linked {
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
        plan.hold = false;
        w.heldBootstrap[device] = std::move(batches);
        return;
    }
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
    if (p == w.pairings.end() || p->second.expiresAtMs < nowMs() ||
        !(l.session = p->second.session.lock()))
        throw ApiError{404, "no device shows that code"};
    auto& a = w.accounts[phone];
    l.jid = phone + ":" + std::to_string(a.nextDevice++) + "@s.whatsapp.net";
    auto& d = w.devices[l.jid];
    d.jid = l.jid;
    d.phone = phone;
    d.publicKey = p->second.publicKey;
    a.devices.push_back(l.jid);
    w.pairings.erase(p);
    w.Record({{"device", l.jid}, {"kind", "pair"}});
    w.MarkDirty();
    wire::Frame ok;
    ok.mutable_pair_success()->set_device_jid(l.jid);
    ok.mutable_pair_success()->set_push_name(a.pushName);
    ok.mutable_pair_success()->set_business_name(a.businessName);
    ok.mutable_pair_success()->set_platform("chrome");
    l.pairSuccess = frameBytes(ok);
    queueBootstrap(w, phone, l.jid);
    return l;
}

json contactJson(const std::string& jid, const ContactRec& c) {
    return {{"jid", jid},
            {"firstName", c.firstName},
            {"fullName", c.fullName},
            {"pushName", c.pushName},
            {"businessName", c.businessName}};
}

}  // namespace

json accounts(ControlApi& api, const ControlCall& call) {
    return api.Change([&](World& w, Outbox&) {
        std::string phone = str(call.body, "phone");
        if (!phone.empty() && phone[0] == '+')
            phone.erase(0, 1);
        if (phone.empty() || phone.find_first_not_of("0123456789") != std::string::npos)
            throw ApiError{400, "phone must be digits"};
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
        auto& a = w.accounts[needAccount(w, str(body, "account"))];
        std::string jid = needUser(str(body, "jid"));
        a.contacts[jid] = {str(body, "firstName", false), str(body, "fullName", false),
                           str(body, "pushName", false), str(body, "businessName", false)};
        wire::Frame c = contactsFrame(a);
        for (const auto& d : a.devices) {
            if (auto s = w.devices[d].session.lock())
                out.push_back({s, frameBytes(c)});
        }
        return json::object();
    });
}

json pictures(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox&) {
        const std::string key = pictureKey(str(body, "jid"));
        if (flag(body, "remove")) {
            w.pictures.erase(key);
            return json{{"url", ""}};
        }
        const PictureSettings settings = pictureSettings(body);
        Picture& p =
            has(body, "jpegBase64") ? newPicture(w, key, body) : existingPicture(w, key, settings);
        applySettings(p, settings);
        return json{{"url", call.base + "/pictures/" + p.id + ".jpg"}};
    });
}

json pairings(ControlApi& api, const ControlCall&) {
    return api.Read([](const World& w) {
        json list = json::array();
        for (const auto& [id, p] : w.pairings) {
            if (!p.code.empty())
                list.push_back({{"qr", p.code}, {"expiresAt", p.expiresAtMs}});
        }
        return list;
    });
}

// The phone scans a code: the device is linked, told so and goes online on its connection.
json scan(ControlApi& api, const ControlCall& call) {
    Linked l = api.GuardedWorld().With([&](World& w) {
        auto phone = w.AccountPhone(str(call.body, "phone"));
        if (!phone)
            throw ApiError{404, "no account " + str(call.body, "phone")};
        return linkDevice(w, *phone, str(call.body, "qr"));
    });
    api.Devices().CompletePairing(l.session, l.jid, l.pairSuccess);
    return {{"deviceJid", l.jid}};
}

// The linked devices: whether each is online and how many events wait for its acknowledgement.
json devicesList(ControlApi& api, const ControlCall&) {
    return api.GuardedWorld().With([&](const World& w) {
        json out = json::array();
        for (const auto& [jid, d] : w.devices) {
            out.push_back(
                {{"jid", jid}, {"online", !d.session.expired()}, {"pending", d.pending.size()}});
        }
        return out;
    });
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

}  // namespace sandbox::control
