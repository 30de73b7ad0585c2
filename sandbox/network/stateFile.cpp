/*
 * Turns the kept part of the world into JSON and back, and runs the thread that writes it to disk.
 * A change raises the signal through the world's hook; the writer wakes, pauses, and calls save,
 * which copies the records under the world lock and writes them outside it. Loading goes the other
 * way: the text is parsed and checked into a separate world first, and the live one is replaced
 * after that has succeeded. The dirty flag, guarded by the world lock, decides whether a save has
 * anything to write, and SaveLast closes the file to later writes.
 */
#include "sandbox/network/stateFile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/base64.h"
#include "base/threadName.h"
#include "sandbox/jsonText.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/support.h"
#include "wa/types.h"

namespace sandbox {

using json = nlohmann::json;

namespace {

constexpr const char* kStateFile = "world.json";
// Version 1 kept the media inside the file; version 2 keeps them as files in media/.
constexpr int kStateVersion = 2;
// Accepted when reading; snapshotWorld writes kStateVersion whatever version was loaded.
constexpr int kLegacyVersion = 1;

// JSON strings must be UTF-8 and the library throws when it dumps other bytes, so binary fields
// pass through here.
json b64(const std::string& bytes) {
    return base::Base64Encode(bytes);
}

// Throws when text is not a string or not base64; what names the field in the message, as in
// "publicKey: ...".
std::string unb64(const json& text, const char* what) {
    auto bytes = base::Base64Decode(text.get<std::string>());
    if (!bytes)
        throw std::runtime_error(std::string(what) + ": " + bytes.error());
    return std::move(*bytes);
}

// ---- the world as JSON ----

json accountJson(const Account& a) {
    // The account's jid is not written, because accountFrom derives it from the phone.
    json contacts = json::object();
    for (const auto& [jid, c] : a.contacts) {
        contacts[jid] = {{"firstName", c.firstName},
                         {"fullName", c.fullName},
                         {"pushName", c.pushName},
                         {"businessName", c.businessName}};
    }
    json chats = json::object();
    for (const auto& [chat, msgs] : a.chats) {
        json list = json::array();
        for (const auto& m : msgs) {
            // The chat is left out of each record, being the key the list is stored under;
            // accountFrom puts it back.
            list.push_back({{"sender", m.sender},
                            {"fromMe", m.fromMe},
                            {"id", m.id},
                            {"timestamp", m.ts},
                            {"message", b64(m.bytes)}});
        }
        chats[chat] = std::move(list);
    }
    return {
        {"phone", a.phone},           {"pushName", a.pushName}, {"businessName", a.businessName},
        {"nextDevice", a.nextDevice}, {"devices", a.devices},   {"contacts", std::move(contacts)},
        {"chats", std::move(chats)},  {"unread", a.unread}};
}

json deviceJson(const DeviceRec& d) {
    json pending = json::array();
    // Each queued frame keeps its own seq beside the device's nextSeq, so numbering goes on after
    // a restart where it stopped.
    for (const auto& q : d.pending)
        pending.push_back({{"seq", q.seq}, {"frame", b64(q.bytes)}});
    return {{"jid", d.jid},
            {"phone", d.phone},
            {"publicKey", b64(d.publicKey)},
            {"nextSeq", d.nextSeq},
            {"pending", std::move(pending)}};
}

json groupJson(const Group& g) {
    return {{"gid", g.gid},
            {"subject", g.subject},
            {"creator", g.creator},
            {"code", g.code},
            {"members", g.members},
            {"announce", g.announce},
            {"created", g.created},
            {"admins", g.admins},
            {"subjectSetAt", g.subjectSetAt},
            {"subjectSetBy", g.subjectSetBy}};
}

// ---- the world from JSON; each throws on what does not fit ----

Account accountFrom(const json& j) {
    // at() throws on a missing key and get() on a value it cannot convert, so a required field
    // that is absent fails the whole load instead of getting a default.
    Account a;
    a.phone = j.at("phone").get<std::string>();
    if (a.phone.empty() || a.phone.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("account phone \"" + a.phone + "\" is not digits");
    a.jid = a.phone + "@s.whatsapp.net";
    a.pushName = j.at("pushName").get<std::string>();
    a.businessName = j.at("businessName").get<std::string>();
    a.nextDevice = j.at("nextDevice").get<int>();
    a.devices = j.at("devices").get<std::vector<std::string>>();
    for (const auto& [jid, c] : j.at("contacts").items()) {
        a.contacts[jid] = {c.at("firstName").get<std::string>(),
                           c.at("fullName").get<std::string>(), c.at("pushName").get<std::string>(),
                           c.at("businessName").get<std::string>()};
    }
    // Kept since the phone counts unread messages; a world kept before has none.
    if (j.contains("unread"))
        a.unread = j.at("unread").get<std::map<std::string, uint32_t>>();
    for (const auto& [chat, list] : j.at("chats").items()) {
        // Indexing creates the entry even when the list is empty, so a chat without messages
        // survives a save and a load. Messages are appended in file order.
        auto& msgs = a.chats[chat];
        for (const auto& m : list) {
            msgs.push_back({chat, m.at("sender").get<std::string>(), m.at("fromMe").get<bool>(),
                            m.at("id").get<std::string>(), m.at("timestamp").get<int64_t>(),
                            unb64(m.at("message"), "message")});
        }
    }
    return a;
}

// A device of one of accounts.
DeviceRec deviceFrom(const json& j, const std::map<std::string, Account>& accounts) {
    DeviceRec d;
    d.jid = j.at("jid").get<std::string>();
    d.phone = j.at("phone").get<std::string>();
    d.publicKey = unb64(j.at("publicKey"), "publicKey");
    d.nextSeq = j.at("nextSeq").get<uint64_t>();
    // The JID has to come back from the parser unchanged, because it becomes the key in the
    // devices map and a second spelling of it would not be found. The phone must belong to an
    // account already read, and the key's length is checked after decoding.
    auto parsed = wa::ParseJID(d.jid);
    if (!parsed || parsed->String() != d.jid || !accounts.count(d.phone) ||
        d.publicKey.size() != 32)
        throw std::runtime_error("device \"" + d.jid + "\" is not a linked device");
    for (const auto& q : j.at("pending"))
        d.pending.push_back({q.at("seq").get<uint64_t>(), unb64(q.at("frame"), "frame")});
    return d;
}

// Every device an account lists is a device of that account.
void checkDevicesOfAccounts(const std::map<std::string, Account>& accounts,
                            const std::map<std::string, DeviceRec>& devices) {
    for (const auto& [phone, a] : accounts) {
        for (const auto& dev : a.devices) {
            // The phone is compared too, so an account cannot list a device that exists but
            // belongs to another account.
            auto d = devices.find(dev);
            if (d == devices.end() || d->second.phone != phone)
                throw std::runtime_error("account " + phone + " lists an unknown device " + dev);
        }
    }
}

Group groupFrom(const json& j) {
    Group g;
    g.gid = j.at("gid").get<std::string>();
    g.subject = j.at("subject").get<std::string>();
    g.creator = j.at("creator").get<std::string>();
    g.code = j.at("code").get<std::string>();
    g.members = j.at("members").get<std::vector<std::string>>();
    g.announce = j.at("announce").get<bool>();
    g.created = j.at("created").get<int64_t>();
    // Kept since groups have admins and can be renamed; a group kept before has neither.
    g.admins = j.value("admins", std::vector<std::string>{});
    // value() falls back to the default only when the key is absent; a key that is present with
    // the wrong type still throws.
    g.subjectSetAt = j.value("subjectSetAt", int64_t{0});
    g.subjectSetBy = j.value("subjectSetBy", std::string());
    if (!g.gid.ends_with("@g.us"))
        throw std::runtime_error("group \"" + g.gid + "\" is not a group JID");
    return g;
}

Picture pictureFrom(const json& p) {
    std::string id = p.at("id").get<std::string>();
    // Lowercase hex only: "0a1f" passes, "0A1F" and an empty id throw.
    if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw std::runtime_error("picture id \"" + id + "\" is not hex");
    return {std::move(id), unb64(p.at("jpeg"), "jpeg")};
}

// Media of a state of version 1, kept inside the file; checked like every other part.
LegacyMedia legacyMediaFrom(const json& state) {
    LegacyMedia media;
    for (const auto& [path, bytes] : state.at("media").items()) {
        // Load hands these paths to the media store to write at, so each one is checked before its
        // bytes are taken.
        if (!MediaStore::IsDirectPath(path))
            throw std::runtime_error("media path \"" + path + "\" is not one of /media/");
        media[path] = unb64(bytes, "media");
    }
    return media;
}

}  // namespace

json snapshotWorld(const World& world) {
    json out = {{"version", kStateVersion}};
    // Accounts, devices and groups are arrays, since each record carries its own key. Pictures are
    // an object by JID, because their entries hold just the id and the image.
    json& accountList = out["accounts"] = json::array();
    for (const auto& [phone, a] : world.accounts)
        accountList.push_back(accountJson(a));
    json& deviceList = out["devices"] = json::array();
    for (const auto& [jid, d] : world.devices)
        deviceList.push_back(deviceJson(d));
    json& groupList = out["groups"] = json::array();
    for (const auto& [gid, g] : world.groups)
        groupList.push_back(groupJson(g));
    json& pictureMap = out["pictures"] = json::object();
    for (const auto& [jid, p] : world.pictures)
        pictureMap[jid] = {{"id", p.id}, {"jpeg", b64(p.jpeg)}};
    return out;
}

LegacyMedia restoreWorld(World& world, const json& state) {
    if (!state.is_object())
        throw std::runtime_error("not a JSON object");
    const int version = state.at("version").get<int>();
    if (version != kStateVersion && version != kLegacyVersion)
        throw std::runtime_error("unknown state version " + std::to_string(version));
    // Everything is built in locals, since any step up to the moves at the end may throw and world
    // must then be unchanged.
    std::map<std::string, Account> accounts;
    for (const auto& j : state.at("accounts")) {
        Account a = accountFrom(j);
        // Copied out first: the record is moved into the map, and the message for a duplicate
        // still needs the phone.
        const std::string phone = a.phone;
        if (!accounts.emplace(phone, std::move(a)).second)
            throw std::runtime_error("account " + phone + " twice");
    }
    // Devices come after the accounts because deviceFrom looks up their phone there; the check in
    // the other direction needs both maps complete.
    std::map<std::string, DeviceRec> devices;
    for (const auto& j : state.at("devices")) {
        DeviceRec d = deviceFrom(j, accounts);
        const std::string jid = d.jid;
        devices.emplace(jid, std::move(d));
    }
    checkDevicesOfAccounts(accounts, devices);
    std::map<std::string, Group> groups;
    for (const auto& j : state.at("groups")) {
        Group g = groupFrom(j);
        const std::string gid = g.gid;
        groups.emplace(gid, std::move(g));
    }
    std::map<std::string, Picture> pictures;
    for (const auto& [jid, p] : state.at("pictures").items())
        pictures[jid] = pictureFrom(p);
    LegacyMedia media = version == kLegacyVersion ? legacyMediaFrom(state) : LegacyMedia{};
    // First change to world. Only these four maps are replaced; its hook, sessions and dirty flag
    // are left to the caller.
    world.accounts = std::move(accounts);
    world.devices = std::move(devices);
    world.groups = std::move(groups);
    world.pictures = std::move(pictures);
    return media;
}

void ChangeSignal::Raise() {
    {
        // Set under the mutex, so that a waiter that has just found the flag down cannot go to
        // sleep and miss the notification.
        std::lock_guard lock(mu_);
        raised_ = true;
    }
    cv_.notify_one();
}

bool ChangeSignal::Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [this] { return raised_; });
    // The flag is lowered on every return, and a raise that coincides with a stop request gives
    // false, which ends the writer's loop.
    const bool raised = raised_;
    raised_ = false;
    return raised && !stop.stop_requested();
}

void ChangeSignal::Pause(std::stop_token stop, std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    // The predicate is never true, so a Raise during the pause does not cut it short; it stays
    // recorded in raised_ for the next Wait.
    cv_.wait_for(lock, stop, delay, [] { return false; });
}

StateFile::StateFile(std::string dir, base::Guarded<World>& world, MediaStore& media)
    : dir_(std::move(dir)), world_(world), media_(media) {
    // Without a folder there is neither hook nor thread, and stopWriter later finds nothing to
    // join.
    if (!persistent())
        return;
    // Runs under the world lock, so it only wakes the writer.
    world_.With([this](World& w) { w.changed = [this] { changes_.Raise(); }; });
    // Started in the body, when the signal and mutex it uses have been constructed.
    writer_ = std::jthread([this](std::stop_token stop) {
        base::NameThisThread("sbx-state");
        writeChanges(stop);
    });
}

// The world may outlive its state file: it no longer wakes a writer that is gone.
StateFile::~StateFile() {
    // The hook captures this, so it has to be cleared before changes_ is destroyed.
    stopWriter();
    if (persistent())
        world_.With([](World& w) { w.changed = nullptr; });
}

std::string StateFile::path() const {
    return (std::filesystem::path(dir_) / kStateFile).string();
}

// Starting with an empty world instead of a damaged file would silently lose it at the next
// write.
std::expected<void, std::string> StateFile::Load() {
    if (!persistent())
        return {};
    const std::string file = path();
    auto text = readState(file);
    if (!text)
        return std::unexpected("cannot read the state file " + file + ": " + text.error());
    // Empty text can only mean that there is no file, as readState reports a file of zero bytes as
    // an error.
    if (text->empty())
        return {};
    LegacyMedia media;
    World loaded;
    try {
        media = restoreWorld(loaded, json::parse(*text));
    } catch (const std::exception& e) {
        return std::unexpected("cannot read the state file " + file + ": " + e.what());
    }
    // The media go to their folder before the world is replaced and the file rewritten. If one
    // fails, the version 1 file still holds them all and the world is untouched.
    for (const auto& [directPath, bytes] : media) {
        if (auto kept = media_.PutAt(directPath, bytes); !kept)
            return std::unexpected("cannot move the media of " + file + ": " + kept.error());
    }
    // The maps are moved one by one instead of assigning the whole World, which would also
    // overwrite the changed hook set by the constructor.
    world_.With([&](World& w) {
        w.accounts = std::move(loaded.accounts);
        w.devices = std::move(loaded.devices);
        w.groups = std::move(loaded.groups);
        w.pictures = std::move(loaded.pictures);
        // True only when media were moved out of the file; otherwise the save below finds nothing
        // due and leaves the file alone.
        w.dirty = !media.empty();
    });
    save(false);  // a file of version 1 is rewritten without its media, now in their folder
    return {};
}

// The text of the state file; empty when there is none (a fresh start).
std::expected<std::string, std::string> StateFile::readState(const std::string& file) {
    std::error_code ec;
    // A missing file leaves ec clear, so ec tells "not there" from "could not be checked".
    if (!std::filesystem::exists(file, ec))
        return ec ? std::unexpected(ec.message()) : std::expected<std::string, std::string>("");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in)
        return std::unexpected(std::string("read error"));
    if (text.str().empty())
        return std::unexpected(std::string("the file is empty"));
    return std::move(text).str();
}

void StateFile::Save() {
    save(false);
}

void StateFile::SaveLast() {
    // Set before the writer is joined, so that a Save still waiting for writeMu_ gives up once it
    // gets the lock. A write already under way finishes first, and save(true) then writes what
    // remains.
    stopped_ = true;
    stopWriter();
    save(true);
}

void StateFile::stopWriter() {
    // Not joinable when no thread was started or an earlier call joined it, so SaveLast followed
    // by the destructor is fine.
    if (!writer_.joinable())
        return;
    // The stop request also ends a Wait or Pause in progress, so the join does not sit out the
    // delay.
    writer_.request_stop();
    writer_.join();
}

// A burst of changes (acks, a control call's events) costs one write: the writer waits a little
// after the first before it takes the world.
void StateFile::writeChanges(std::stop_token stop) {
    while (changes_.Wait(stop)) {
        // With changes at 0, 50 and 100 ms, the write starts at about 200 ms and holds all three.
        // The later raises cause one more round, in which save finds the world not dirty and
        // writes nothing.
        changes_.Pause(stop, kSaveDelay);
        if (stop.stop_requested())
            return;  // SaveLast writes what is left
        save(false);
    }
}

// Under the world lock only the kept records are copied; the JSON and the write come after, so
// that neither control calls nor device connections wait for the disk.
void StateFile::save(bool last) {
    if (!persistent())
        return;
    // Held from the copy to the end of the write, so that an older copy cannot replace a newer one
    // on disk. stopped_ is read after the lock is taken, to catch a SaveLast that began during the
    // wait.
    std::lock_guard order(writeMu_);
    if (stopped_ && !last)
        return;
    World kept;
    const bool due = world_.With([&](World& w) {
        if (!w.dirty)
            return false;
        kept.accounts = w.accounts;
        kept.devices = w.devices;
        kept.groups = w.groups;
        kept.pictures = w.pictures;
        // Lowered under the same lock as the copy: a change made during the write raises it again
        // and is picked up by the next save.
        w.dirty = false;
        return true;
    });
    if (!due)
        return;
    if (auto written = writeAtomically(path(), jsonText(snapshotWorld(kept))); !written) {
        logLine("cannot keep the world: " + written.error());
        world_.With([](World& w) { w.dirty = true; });  // tried again at the next change
    }
}

}  // namespace sandbox
