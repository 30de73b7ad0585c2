// What the service could not store is not acknowledged to the network, so that it comes again at
// the next login and is stored then, once: a session that ended while its events waited (a
// stalled front end that closed its stream), and a data folder whose file system was full.
//
// KESTRUNE_RELIABILITY=full repeats the stalled-front-end round many times.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"

using namespace std::chrono_literals;
using e2e::NextEvent;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000091";
const std::string kCid = kPhone + "@s.whatsapp.net";
const std::string kBob = "8613900000092";
const std::string kBobJid = kBob + "@s.whatsapp.net";

bool fullRun() {
    const char* mode = std::getenv("KESTRUNE_RELIABILITY");
    return mode != nullptr && std::string_view(mode) == "full";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class Unstored : public e2e::PairedAccount {
  protected:
    Unstored() : PairedAccount({kPhone, "Alice"}, {{kBob, "Bob"}}) {}

    // The device's events that wait in the network for the acknowledgement.
    int pending() {
        auto r = sandbox_.Request("GET", "/sandbox/devices", "");
        auto devices = json::parse(r.Body, nullptr, false);
        for (const auto& d : devices) {
            if (d.value("jid", "") == device_)
                return d.value("pending", -1);
        }
        return -1;
    }

    // Ends the account's stream and opens it again for the device: the next login.
    void reopen() {
        st_->Close();
        st_.reset();
        ASSERT_TRUE(support::Eventually([&] { return pending() >= 0 && !deviceOnline(); }, 10s));
        st_ = std::make_unique<e2e::EventStream>(svc_->port(), "?jid=" + device_);
        auto login = NextEvent(*st_, 15s);
        ASSERT_TRUE(login && login->name == "loginSuccess") << st_->RawBody();
    }

    bool deviceOnline() {
        auto r = sandbox_.Request("GET", "/sandbox/devices", "");
        auto devices = json::parse(r.Body, nullptr, false);
        for (const auto& d : devices) {
            if (d.value("jid", "") == device_)
                return d.value("online", false);
        }
        return false;
    }

    // Reads the stream, as a front end does, until done holds or limit passed; whether it held.
    template <class Done>
    bool readUntil(Done done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            for (int i = 0; i < 50 && st_->Next(20ms); ++i) {
            }
        }
        return done();
    }

    // The sqlite3 shell's output for one command on the service's database.
    virtual std::string storeSql(const std::string& command) { return sql(command); }

    // "count|distinct ids|unread" of Bob's messages to the account.
    std::string bobsMessages() {
        return trimmed(
            storeSql("select count(*)||'|'||count(distinct msg_id)||'|'||(select "
                     "unread_count from whats_chat_list where chat_jid='" +
                     kBobJid + "') from whats_chat_message where sender_jid='" + kBobJid + "'"));
    }
};

KESTRUNE_BOTH_BUILDS(Unstored);

// A front end stops reading while large messages arrive, then closes its stream: the events that
// waited for the ended session are not acknowledged, and the next login brings them.
TEST_P(Unstored, EventsLeftByAStreamClosedWhileStalledComeAtTheNextLogin) {
    const int rounds = fullRun() ? 25 : 2;
    constexpr int kMessages = 200;
    const std::string text(30 * 1024, 'x');
    int total = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        control("messages", {{"from", kBob},
                             {"to", kPhone},
                             {"text", text},
                             {"id", "S" + std::to_string(round)},
                             {"repeat", kMessages}});
        total += kMessages;
        // Nobody reads: once the connection's buffers are full the stream's queue fills, and the
        // handler waits in the middle of the run (on a quick machine the buffers may take all).
        ASSERT_TRUE(support::Eventually([&] { return pending() < total; }, 10s));
        std::this_thread::sleep_for(300ms);
        ASSERT_NO_FATAL_FAILURE(reopen());
        const std::string want =
            std::to_string(total) + "|" + std::to_string(total) + "|" + std::to_string(total);
        EXPECT_TRUE(readUntil([&] { return bobsMessages() == want && pending() == 0; }, 30s))
            << bobsMessages() << ", " << pending() << " pending";
    }
    // Every message went through a handler: its event is in the journal.
    EXPECT_GE(std::stoi(sql("select count(*) from whats_receive_event where name='Message'")),
              total);
}

// The data folder on a file system of its own, small enough to fill. The service runs in a private
// mount namespace in which a tmpfs covers ~/brevant; the test reaches it through the service's
// /proc/<pid>/root.
class FullDisk : public Unstored {
  protected:
    void SetUp() override {
        if (!canMount())
            GTEST_SKIP()
                << "no private tmpfs can be mounted here (unshare -Urm, mount -t tmpfs, nsenter)";
        std::filesystem::create_directories(std::filesystem::path(home_dir_.str()) / "brevant");
        home_ = home_dir_.str();
        Unstored::SetUp();
    }

    std::string program() override {
        const auto script = std::filesystem::path(wrapper_dir_.str()) / "on-tmpfs.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "exec unshare -Urm sh -c 'mount -t tmpfs -o size=24m tmpfs "
                                 "\"$HOME/brevant\" && exec \"$0\"' '"
                              << GetParam() << "'\n";
        ::chmod(script.c_str(), 0700);
        return script.string();
    }

    static bool canMount() {
        support::TempDir probe("kestrune-tmpfs-probe");
        const std::string line =
            "command -v nsenter >/dev/null && unshare -Urm sh -c 'mount -t "
            "tmpfs -o size=1m tmpfs " +
            probe.str() + "' >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    // The data folder as the service sees it.
    std::filesystem::path data() const {
        return "/proc/" + std::to_string(svc_->pid()) + "/root" + svc_->home() + "/brevant";
    }

    // The shell runs in the service's namespaces: through /proc/<pid>/root SQLite would follow
    // the link to the folder outside.
    std::string storeSql(const std::string& command) override {
        return e2e::SqliteShell(
            svc_->home() + "/brevant/whatsAppV4.db", command,
            "nsenter -t " + std::to_string(svc_->pid()) + " -U -m --preserve-credentials");
    }

    // Takes the file system's last free byte.
    void fill() {
        std::ofstream out(data() / "filler", std::ios::binary);
        const std::string chunk(64 * 1024, '\0');
        while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
        }
    }
    void free() { std::filesystem::remove(data() / "filler"); }

    // The service goes before its home.
    void TearDown() override {
        st_.reset();
        svc_.reset();
    }

    support::TempDir home_dir_{"kestrune-full-disk"};
    support::TempDir wrapper_dir_{"kestrune-full-disk-run"};
};

KESTRUNE_BOTH_BUILDS(FullDisk);

TEST_P(FullDisk, WhatArrivedWhileTheDiskWasFullIsStoredOnceAfterTheNextLogin) {
    // The chat is known, and the account wrote twice to it from its phone.
    control("messages", {{"from", kBob}, {"to", kPhone}, {"text", "before"}});
    const std::string mine1 =
        control("messages", {{"from", kPhone}, {"to", kBob}, {"text", "mine 1"}}).value("id", "");
    const std::string mine2 =
        control("messages", {{"from", kPhone}, {"to", kBob}, {"text", "mine 2"}}).value("id", "");
    ASSERT_TRUE(readUntil([&] { return bobsMessages() == "1|1|1" && pending() == 0; }, 10s))
        << bobsMessages();

    fill();
    const std::string words(20 * 1024, 'w');
    for (int i = 0; i < 10; ++i)
        control("messages", {{"from", kBob}, {"to", kPhone}, {"text", words + std::to_string(i)}});
    for (int i = 0; i < 5; ++i) {
        const std::string bytes = "picture " + std::to_string(i) + std::string(30000, 'p');
        control("messages",
                {{"from", kBob},
                 {"to", kPhone},
                 {"media", {{"kind", "image"}, {"dataBase64", base::Base64Encode(bytes)}}}});
    }
    control("receipts",
            {{"from", kBob}, {"to", kPhone}, {"ids", {mine1, mine2}}, {"type", "read"}});
    // All of it reached the handler (the log's copy on standard error says so), and the store
    // could not keep it: it waits in the network.
    ASSERT_TRUE(readUntil(
        [&] {
            const std::string err = svc_->err();
            return err.find("监听到的事件类型为:Receipt") != std::string::npos;
        },
        20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(svc_->err().find("database or disk is full"), std::string::npos);
    EXPECT_GT(pending(), 0);

    free();
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_TRUE(readUntil([&] { return bobsMessages() == "16|16|16" && pending() == 0; }, 30s))
        << bobsMessages() << ", " << pending() << " pending";
    EXPECT_EQ(storeSql("select group_concat(status) from whats_chat_message where msg_id in ('" +
                       mine1 + "','" + mine2 + "')"),
              "4,4\n");
    // Every picture is kept, and every message is queued for the backend once.
    EXPECT_EQ(storeSql("select count(*) from whats_chat_message where msg_type='ImageMessage' and "
                       "file_url<>''"),
              "5\n");
    EXPECT_EQ(
        storeSql("select count(*)||'|'||count(distinct json_extract(task_code,'$.msgId')) from "
                 "whats_task_quene where task_type='newMessage'"),
        "18|18\n");
}

}  // namespace
