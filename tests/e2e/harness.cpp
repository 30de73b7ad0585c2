#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/logReader.h"

#ifndef KESTRUNE_BIN
#error "KESTRUNE_BIN must name the service program"
#endif
#ifndef WA_SANDBOX_BIN
#error "WA_SANDBOX_BIN must name the sandbox program"
#endif

namespace e2e {

std::string CurrentProgram() {
    return KESTRUNE_BIN;
}

std::string LegacyProgram() {
    return support::LegacyProgramBeside(KESTRUNE_BIN);
}

// Started by the first call and then shared, so accounts and devices created in it remain for
// later tests of the same program. A test that brings its own network never starts it.
support::SandboxProcess& SharedSandbox() {
    // Ended when the test program exits.
    static SandboxProcess sandbox;
    return sandbox;
}

SandboxProcess::SandboxProcess(std::vector<std::string> extraArgs)
    : support::SandboxProcess(WA_SANDBOX_BIN, std::move(extraArgs)) {}

namespace {

// Adds the shared sandbox as the network unless the caller named one or asked for the built-in
// one. The check comes before the call to SharedSandbox, which would otherwise start a process
// nobody uses.
support::ServiceProcess::Options processOptions(Service::Options options) {
    bool networkGiven = false;
    for (const auto& e : options.env)
        networkGiven = networkGiven || e.starts_with("KESTRUNE_WA_SERVER=");
    if (!networkGiven && !options.builtInNetwork)
        options.env.push_back("KESTRUNE_WA_SERVER=" + SharedSandbox().NetworkUrl());
    return {.program = options.program.empty() ? CurrentProgram() : options.program,
            .env = std::move(options.env),
            .port = options.port,
            .waitForPort = options.waitForPort,
            .home = std::move(options.home)};
}

// The text as one single-quoted shell word.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    // Within single quotes the shell takes every character literally except the quote itself. Each
    // quote therefore closes the word, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

Service::Service(Options options) : support::ServiceProcess(processOptions(std::move(options))) {}

// Skips pongs, which come about every second, so expectations do not depend on how long a step
// takes.
std::optional<EventStream::Event> NextEvent(EventStream& st, std::chrono::milliseconds limit) {
    return st.NextNotPong(limit);
}

// The names must be the very next events, in this order. The limit applies to each event, so three
// names may take three times as long. A failure ends only this function; a caller that must stop
// has to check for it.
void ExpectEvents(EventStream& st, const std::vector<std::string>& names,
                  std::chrono::milliseconds limit) {
    for (const auto& name : names) {
        auto ev = NextEvent(st, limit);
        ASSERT_TRUE(ev.has_value()) << "no " << name << " came; so far:\n" << st.RawBody();
        ASSERT_EQ(ev->name, name) << ev->data << "\n" << st.RawBody();
    }
}

void ExpectQuiet(EventStream& st, std::chrono::milliseconds span) {
    auto ev = NextEvent(st, span);
    EXPECT_FALSE(ev.has_value()) << ev->name << " " << ev->data;
    // A closed stream is silent as well, so silence alone would not show that the session is still
    // alive.
    EXPECT_FALSE(st.Ended());
}

nlohmann::json NextMessage(EventStream& st, std::chrono::milliseconds limit) {
    nlohmann::json message;
    while (auto ev = NextEvent(st, limit)) {
        if (ev->name == "newChat")
            message = nlohmann::json::parse(ev->data, nullptr, false)["lastMessage"];
        else if (ev->name == "message")
            message = nlohmann::json::parse(ev->data, nullptr, false);
        else if (ev->name == "allUnReadCount" && !message.is_null())
            break;
    }
    EXPECT_FALSE(message.is_null()) << st.RawBody();
    return message.is_null() ? nlohmann::json::object() : message;
}

bool StreamEnds(EventStream& st, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Next returns nothing both on silence and at the end, so Ended has to decide. Events that
        // still arrive are read and dropped, and the short waits let the deadline be checked
        // between them.
        if (!st.Next(std::chrono::milliseconds(100)) && st.Ended())
            return true;
    }
    return false;
}

// Hands the code from the stream to the sandbox, which answers with the new device's JID. The
// result is empty when no event came.
std::string ScanQr(support::SandboxProcess& sandbox, EventStream& st, const std::string& phone) {
    auto qr = NextEvent(st);
    EXPECT_TRUE(qr && qr->name == "qrcode") << st.RawBody();
    if (!qr)
        return "";
    auto scanned = sandbox.Request("POST", "/sandbox/scan",
                                   nlohmann::json{{"phone", phone}, {"qr", qr->data}}.dump());
    EXPECT_EQ(scanned.Status, 200) << scanned.Body;
    return nlohmann::json::parse(scanned.Body, nullptr, false).value("deviceJid", "");
}

// The data is compared as text; nlohmann::json writes object keys in alphabetical order, so the
// service must send them in that order too. firstLogin is "1" right after pairing and "0" when a
// known device connects again.
void ExpectLogin(EventStream& st, const std::string& device, const std::string& phone,
                 const std::string& pushName, const std::string& firstLogin) {
    auto login = NextEvent(st);
    ASSERT_TRUE(login && login->name == "loginSuccess") << st.RawBody();
    EXPECT_EQ(login->data, nlohmann::json({{"businessName", ""},
                                           {"cid", phone + "@s.whatsapp.net"},
                                           {"isFirstLogin", firstLogin},
                                           {"jid", device},
                                           {"pushName", pushName}})
                               .dump());
    ExpectEvents(st, {"chatList", "allUnReadCount"});
}

std::string PairDevice(support::SandboxProcess& sandbox, EventStream& st, const std::string& phone,
                       const std::string& pushName) {
    std::string device = PairDeviceHeld(sandbox, st, phone, pushName);
    const int batches = ReleaseBootstrap(sandbox, device);
    // With zero batches the next check would expect no events and pass without testing anything.
    EXPECT_GT(batches, 0);
    // Each released batch makes the service announce the unread count once, so 3 batches mean
    // three events.
    ExpectEvents(st, std::vector<std::string>(static_cast<std::size_t>(batches), "allUnReadCount"));
    // The client acknowledges an event once it is handled, just after its last event went out;
    // a connection dropped before the acknowledgement arrives gets the batch again.
    const auto pending = [&] {
        // A device without a count reads as -1 and an unlisted one as "no device", so neither
        // passes for one with nothing pending.
        auto list =
            nlohmann::json::parse(sandbox.Request("GET", "/sandbox/devices").Body, nullptr, false);
        for (const auto& d : list) {
            if (d.value("jid", "") == device)
                return std::to_string(d.value("pending", -1));
        }
        return std::string("no device");
    };
    EXPECT_TRUE(support::EventuallyHolds(pending, "0", std::chrono::seconds(10)));
    return device;
}

// Lets the batches held by PairDeviceHeld go and returns how many there were, which tells the
// caller how many events to read.
int ReleaseBootstrap(support::SandboxProcess& sandbox, const std::string& device) {
    auto released = sandbox.Request("POST", "/sandbox/bootstrap/release",
                                    nlohmann::json{{"device", device}}.dump());
    EXPECT_EQ(released.Status, 200) << released.Body;
    return nlohmann::json::parse(released.Body, nullptr, false).value("batches", 0);
}

std::string PairDeviceHeld(support::SandboxProcess& sandbox, EventStream& st,
                           const std::string& phone, const std::string& pushName) {
    // The hold must be in place before the scan; otherwise bootstrap events could mix with the
    // login events checked below. It stays until ReleaseBootstrap is called.
    auto held = sandbox.Request("POST", "/sandbox/bootstrap",
                                nlohmann::json{{"account", phone}, {"hold", true}}.dump());
    EXPECT_EQ(held.Status, 200) << held.Body;
    std::string device = ScanQr(sandbox, st, phone);
    auto paired = NextEvent(st);
    EXPECT_TRUE(paired && paired->name == "pairSuccess") << st.RawBody();
    EXPECT_EQ(paired ? paired->data : "", device);
    ExpectLogin(st, device, phone, pushName, "1");
    return device;
}

PairedAccount::PairedAccount(Account account, std::vector<Account> others)
    : account_(std::move(account)), others_(std::move(others)) {}

void PairedAccount::SetUp() {
    std::vector<Account> all = others_;
    all.insert(all.begin(), account_);
    for (const auto& a : all)
        control("accounts", {{"phone", a.phone}, {"pushName", a.pushName}});
    beforeStart();
    std::vector<std::string> env = settings();
    env.push_back("KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl());
    svc_ = std::make_unique<Service>(
        Service::Options{.env = env, .home = home_, .program = program()});
    st_ = std::make_unique<EventStream>(svc_->port());
    device_ = PairDevice(sandbox_, *st_, account_.phone, account_.pushName);
    ASSERT_FALSE(device_.empty());
}

nlohmann::json PairedAccount::control(const std::string& route, const nlohmann::json& body) {
    auto r = sandbox_.Request("POST", "/sandbox/" + route, body.dump());
    EXPECT_EQ(r.Status, 200) << route << " " << r.Body;
    // Text that is not JSON gives a discarded value instead of an exception at this point.
    return nlohmann::json::parse(r.Body, nullptr, false);
}

// Takes the next event whatever its name is and returns its data even on a mismatch. The failure
// is not fatal, so the test goes on with the stream one event further.
std::string PairedAccount::expect(const std::string& name, std::chrono::milliseconds limit) {
    auto ev = NextEvent(*st_, limit);
    EXPECT_TRUE(ev && ev->name == name)
        << "wanted " << name << ", got " << (ev ? ev->name + " " + ev->data : "nothing") << "\n"
        << st_->RawBody();
    return ev ? ev->data : "";
}

// Reads the database from a second process while the service runs, so only committed changes are
// visible.
std::string PairedAccount::sql(const std::string& command) {
    return SqliteShell(svc_->home() + "/brevant/whatsAppV4.db", command);
}

// Searches the whole log, so entries from earlier steps of the same test count as well.
std::vector<std::string> PairedAccount::logged(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : support::LogEntries(svc_->home())) {
        const std::string m = entry.value("@message", "");
        if (m.starts_with(prefix))
            out.push_back(m);
    }
    return out;
}

std::string SqliteShell(const std::string& file, const std::string& command,
                        const std::string& runner) {
    std::string line = runner + " sqlite3 " + shellWord(file) + " " + shellWord(command) + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace e2e
