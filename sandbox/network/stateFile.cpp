#include "sandbox/network/stateFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "sandbox/jsonText.h"
#include "sandbox/network/ioThread.h"
#include "sandbox/network/support.h"
#include "wa/messageJson.h"
#include "wa/types.h"

namespace sandbox {

using json = nlohmann::json;

namespace {

constexpr const char* kStateFile = "world.json";
constexpr int kStateVersion = 1;

json b64(const std::string& bytes) {
    return wa::Base64Encode(bytes);
}

std::string unb64(const json& text, const char* what) {
    auto bytes = wa::Base64Decode(text.get<std::string>());
    if (!bytes)
        throw std::runtime_error(std::string(what) + ": " + bytes.error());
    return std::move(*bytes);
}

// ---- the world as JSON ----

json accountJson(const Account& a) {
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
        {"chats", std::move(chats)}};
}

json deviceJson(const DeviceRec& d) {
    json pending = json::array();
    for (const auto& q : d.pending)
        pending.push_back({{"seq", q.seq}, {"frame", b64(q.bytes)}});
    return {{"jid", d.jid},
            {"phone", d.phone},
            {"publicKey", b64(d.publicKey)},
            {"nextSeq", d.nextSeq},
            {"pending", std::move(pending)}};
}

json groupJson(const Group& g) {
    return {{"gid", g.gid},        {"subject", g.subject}, {"creator", g.creator},
            {"code", g.code},      {"members", g.members}, {"announce", g.announce},
            {"created", g.created}};
}

// ---- the world from JSON; each throws on what does not fit ----

Account accountFrom(const json& j) {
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
    for (const auto& [chat, list] : j.at("chats").items()) {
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
    if (!g.gid.ends_with("@g.us"))
        throw std::runtime_error("group \"" + g.gid + "\" is not a group JID");
    return g;
}

Picture pictureFrom(const json& p) {
    std::string id = p.at("id").get<std::string>();
    if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw std::runtime_error("picture id \"" + id + "\" is not hex");
    return {std::move(id), unb64(p.at("jpeg"), "jpeg")};
}

}  // namespace

json snapshotWorld(const World& world) {
    json out = {{"version", kStateVersion}};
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
    json& mediaMap = out["media"] = json::object();
    for (const auto& [path, bytes] : world.media)
        mediaMap[path] = b64(bytes);
    return out;
}

void restoreWorld(World& world, const json& state) {
    if (!state.is_object() || state.at("version").get<int>() != kStateVersion)
        throw std::runtime_error("unknown state version");
    std::map<std::string, Account> accounts;
    for (const auto& j : state.at("accounts")) {
        Account a = accountFrom(j);
        const std::string phone = a.phone;
        if (!accounts.emplace(phone, std::move(a)).second)
            throw std::runtime_error("account " + phone + " twice");
    }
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
    std::map<std::string, std::string> media;
    for (const auto& [path, bytes] : state.at("media").items()) {
        if (!path.starts_with("/media/") || path.find("..") != std::string::npos)
            throw std::runtime_error("media path \"" + path + "\" is outside /media/");
        media[path] = unb64(bytes, "media");
    }
    world.accounts = std::move(accounts);
    world.devices = std::move(devices);
    world.groups = std::move(groups);
    world.pictures = std::move(pictures);
    world.media = std::move(media);
}

std::expected<void, std::string> writeAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("cannot create " + temp + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected("cannot write " + temp + ": " + err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected("cannot write " + temp + ": " + std::strerror(errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(temp.c_str());
        return std::unexpected("cannot rename " + temp + ": " + err);
    }
    return {};
}

StateFile::StateFile(std::string dir, base::Guarded<World>& world, IoThread& io)
    : dir_(std::move(dir)), world_(world), io_(io) {
    if (!persistent())
        return;
    // Runs under the world lock: the write itself comes later, on the I/O thread.
    world_.With([this](World& w) {
        w.scheduleSave = [this] {
            if (stopped_)
                return false;
            io_.After(kSaveDelay, [this] {
                world_.With([](World& w) { w.saveScheduled = false; });
                Save();
            });
            return true;
        };
    });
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
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (ec)
            return std::unexpected("cannot read the state file " + file + ": " + ec.message());
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in)
        return std::unexpected("cannot read the state file " + file);
    try {
        json state = json::parse(text.str());
        world_.With([&](World& w) { restoreWorld(w, state); });
    } catch (const std::exception& e) {
        return std::unexpected("cannot read the state file " + file + ": " + e.what());
    }
    return {};
}

void StateFile::Save() {
    save(false);
}

void StateFile::SaveLast() {
    stopped_ = true;
    save(true);
}

void StateFile::save(bool last) {
    if (!persistent())
        return;
    std::lock_guard order(writeMu_);
    std::string text;
    const bool due = world_.With([&](World& w) {
        if (!w.dirty || (stopped_ && !last))
            return false;
        text = jsonText(snapshotWorld(w));
        w.dirty = false;
        return true;
    });
    if (!due)
        return;
    if (auto written = writeAtomically(path(), text); !written) {
        logLine("cannot keep the world: " + written.error());
        world_.With([](World& w) { w.dirty = true; });  // the next change or Stop tries again
    }
}

}  // namespace sandbox
