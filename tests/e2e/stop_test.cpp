// The service as an operator meets it: the line that says it is ready and where, colour only on a
// terminal, one start-up line for what of the backend and the object store is not set, and the
// orderly stop on SIGTERM and SIGINT (streams ended whole, what was handled acknowledged, exit
// status 0), with a second signal that ends it at once; nothing is lost either way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pty.h>
#endif

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/freePort.h"
#include "support/http.h"
#include "support/logReader.h"
#include "support/process.h"

extern char** environ;

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000071";
const std::string kBob = "8613900000072";
const std::string kBobJid = kBob + "@s.whatsapp.net";

std::string programName(const std::string& program) {
    return program.substr(program.rfind('/') + 1);
}

// The line of text that starts with prefix, without its line end; none when there is none.
std::optional<std::string> lineStartingWith(const std::string& text, const std::string& prefix) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with(prefix))
            return line;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return std::nullopt;
}

// A port that takes connections and never answers on them.
class SilentServer {
  public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    continue;
                std::lock_guard lock(mu_);
                accepted_.push_back(fd);
            }
        });
    }
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        for (int fd : accepted_)
            ::close(fd);
        ::close(listener_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int Port() const { return port_; }
    std::size_t Accepted() {
        std::lock_guard lock(mu_);
        return accepted_.size();
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> accepted_;
    std::thread thread_;
};

class Output : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Builds, Output,
                         testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()),
                         [](const auto& info) {
                             return info.param.ends_with("-legacy") ? std::string("Legacy")
                                                                    : std::string("Current");
                         });

// The line comes once the port is bound: a connection made as soon as it shows is taken. It names
// the local API and the network the service was given.
TEST_P(Output, TheReadyLineComesOnceThePortTakesConnectionsAndNamesWhere) {
    e2e::Service svc({.waitForPort = false, .program = GetParam()});
    const std::string prefix = programName(GetParam()) + " ready: ";
    std::optional<std::string> line;
    ASSERT_TRUE(support::Eventually(
        [&] { return (line = lineStartingWith(svc.out(), prefix)).has_value(); }, 15s))
        << svc.out() << svc.err();
    EXPECT_NO_THROW(support::Connection{svc.port()}) << "the port did not take a connection";
    EXPECT_EQ(*line, prefix + "local API http://127.0.0.1:" + std::to_string(svc.port()) +
                         ", WhatsApp network " + e2e::SharedSandbox().NetworkUrl());
    // Said once.
    EXPECT_EQ(svc.out().find(prefix), svc.out().rfind(prefix));
}

// Standard output in a file, as under launchd or systemd, gets no escapes; a terminal gets the
// client library's colours unless NO_COLOR is set to something.
TEST_P(Output, ColourOnlyOnATerminal) {
    const std::string tag = "[Database DEBUG]";
    {
        e2e::Service svc({.program = GetParam()});
        ASSERT_TRUE(
            support::Eventually([&] { return svc.out().find(tag) != std::string::npos; }, 10s))
            << svc.out();
        EXPECT_EQ(svc.out().find('\x1b'), std::string::npos) << svc.out();
    }
#if !defined(__linux__)
    GTEST_SKIP() << "the terminal is made with Linux's openpty";
#else
    struct Case {
        const char* name;
        std::optional<std::string> noColor;
        bool colour;
    };
    const Case cases[] = {
        {"NO_COLOR unset", std::nullopt, true},
        {"NO_COLOR empty", "", true},
        {"NO_COLOR set", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1, slave = -1;
        char slaveName[256] = {};
        // The slave stays open here too: without it, reading the master fails until the child
        // has opened its side.
        ASSERT_EQ(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        support::TempDir home("kestrune-colour");
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("HOME=") && !entry.starts_with("KESTRUNE_") &&
                !entry.starts_with("NO_COLOR="))
                env.push_back(entry);
        }
        env.push_back("HOME=" + home.str());
        env.push_back("KESTRUNE_PORT=" + std::to_string(support::FreePort()));
        env.push_back(std::string("KESTRUNE_WA_SERVER=") + e2e::ClosedNetwork);
        if (c.noColor)
            env.push_back("NO_COLOR=" + *c.noColor);
        support::ChildProcess child({.argv = {GetParam()},
                                     .env = env,
                                     .outFile = slaveName,
                                     .errFile = home.str() + "/stderr.txt"});
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (seen.find(" ready: ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const auto n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_NE(seen.find(tag), std::string::npos) << seen;
        EXPECT_EQ(seen.find("\x1b[36m" + tag + "\x1b[0m") != std::string::npos, c.colour) << seen;
        if (!c.colour) {
            EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
        }
        EXPECT_EQ(child.Stop(10s), 0);
        ::close(slave);
        ::close(master);
    }
#endif
}

// ---- one paired account ----

class Operated : public e2e::PairedAccount {
  protected:
    Operated() : PairedAccount({kPhone, "Alice"}, {{kBob, "Bob"}}) {}

    // A home of the test's own, so that the service can be started again on it.
    void SetUp() override {
        home_ = homeDir_.str();
        PairedAccount::SetUp();
    }
    // The service goes before its home.
    void TearDown() override {
        st_.reset();
        svc_.reset();
    }

    // The device's events that wait in the network for the acknowledgement.
    int pending() {
        auto devices =
            json::parse(sandbox_.Request("GET", "/sandbox/devices", "").Body, nullptr, false);
        for (const auto& d : devices) {
            if (d.value("jid", "") == device_)
                return d.value("pending", -1);
        }
        return -1;
    }
    bool deviceOnline() {
        auto devices =
            json::parse(sandbox_.Request("GET", "/sandbox/devices", "").Body, nullptr, false);
        for (const auto& d : devices) {
            if (d.value("jid", "") == device_)
                return d.value("online", false);
        }
        return false;
    }

    void signal(int number) { ASSERT_EQ(::kill(svc_->pid(), number), 0); }

    int storedFromBob() {
        return std::stoi(
            sql("select count(*) from whats_chat_message where sender_jid='" + kBobJid + "'"));
    }
    // "count|distinct ids|unread" of Bob's messages to the account.
    std::string bobsMessages() {
        std::string text =
            sql("select count(*)||'|'||count(distinct msg_id)||'|'||(select unread_count from "
                "whats_chat_list where chat_jid='" +
                kBobJid + "') from whats_chat_message where sender_jid='" + kBobJid + "'");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // The service started again on the same home, and the device's next login on it.
    void startAgain() {
        st_.reset();
        ASSERT_TRUE(support::Eventually([&] { return !deviceOnline(); }, 10s));
        svc_ = std::make_unique<e2e::Service>(
            e2e::Service::Options{.env = {"KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl()},
                                  .home = home_,
                                  .program = GetParam()});
        st_ = std::make_unique<e2e::EventStream>(svc_->port(), "?jid=" + device_);
        auto login = e2e::NextEvent(*st_, 15s);
        ASSERT_TRUE(login && login->name == "loginSuccess") << st_->RawBody();
    }

    // Reads the stream, as a front end does, until every one of Bob's `total` messages is stored
    // once, counted once as unread, and none waits in the network.
    bool allStoredOnce(int total) {
        const std::string want =
            std::to_string(total) + "|" + std::to_string(total) + "|" + std::to_string(total);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (bobsMessages() == want && pending() == 0)
                return true;
            for (int i = 0; i < 50 && st_->Next(20ms); ++i) {
            }
        }
        return bobsMessages() == want && pending() == 0;
    }

    support::TempDir homeDir_{"kestrune-operated"};
};

KESTRUNE_BOTH_BUILDS(Operated);

// SIGTERM while the front end reads its stream and messages are being handled: the stream's body
// ends with its chunked end, the stop is logged, the process exits with 0, and every message it
// stored was acknowledged, so that the network holds exactly the others; the next login brings
// those, and every message is then stored once.
TEST_P(Operated, SigtermEndsTheStreamWholeAcknowledgesWhatWasStoredAndExitsWithZero) {
    constexpr int kMessages = 300;
    control("messages",
            {{"from", kBob}, {"to", kPhone}, {"text", "hi"}, {"id", "T"}, {"repeat", kMessages}});
    int announced = 0;
    while (announced < 20) {
        auto ev = st_->Next(5s);
        ASSERT_TRUE(ev.has_value()) << st_->RawBody();
        if (ev->name == "message" || ev->name == "newChat")
            ++announced;
    }
    signal(SIGTERM);
    while (st_->Next(1s)) {
    }
    EXPECT_TRUE(st_->EndedWhole())
        << "the stream was cut short: " << st_->RawBody().substr(st_->RawBody().size() - 200);
    const auto status = svc_->WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << svc_->err();
    EXPECT_EQ(logged("收到SIGTERM信号,开始停止服务").size(), 1u);
    EXPECT_EQ(logged("服务已停止").size(), 1u);
    // The write-ahead log went back into the database file.
    const auto wal = std::filesystem::path(home_) / "brevant/whatsAppV4.db-wal";
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
    EXPECT_TRUE(logged("停止时写回数据库日志失败").empty());

    const int stored = storedFromBob();
    EXPECT_GE(stored, 20);
    EXPECT_TRUE(support::Eventually([&] { return pending() == kMessages - stored; }, 5s))
        << pending() << " wait in the network, " << stored << " of " << kMessages << " stored";

    ASSERT_NO_FATAL_FAILURE(startAgain());
    EXPECT_TRUE(allStoredOnce(kMessages)) << bobsMessages() << ", " << pending() << " pending";
}

// A request the stop waits for (a send whose file never comes) holds the stop; a second SIGINT
// then ends the process at once, and the next start loses none of the messages that were
// arriving.
TEST_P(Operated, ASecondSignalEndsTheStopAtOnceAndNothingIsLost) {
    // Takes the connection and never answers.
    SilentServer silent;
    constexpr int kMessages = 100;
    control("messages",
            {{"from", kBob}, {"to", kPhone}, {"text", "hi"}, {"id", "N"}, {"repeat", kMessages}});
    std::thread send([&] {
        // No answer comes: the process ends under the request.
        try {
            support::Post(svc_->port(), "/api/send",
                          json{{"Jid", device_},
                               {"To_jid", kBobJid},
                               {"Type", 3},
                               {"File_url", "http://127.0.0.1:" + std::to_string(silent.Port()) +
                                                "/picture.jpg"}}
                              .dump());
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(support::Eventually([&] { return silent.Accepted() > 0; }, 10s));
    ASSERT_TRUE(support::Eventually([&] { return storedFromBob() > 0; }, 10s));

    signal(SIGINT);
    EXPECT_FALSE(svc_->WaitExit(1s).has_value()) << "the stop did not wait for the send";
    const auto second = std::chrono::steady_clock::now();
    signal(SIGINT);
    const auto status = svc_->WaitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
    EXPECT_EQ(*status, 128 + SIGINT);
    EXPECT_EQ(logged("收到SIGINT信号,开始停止服务").size(), 1u);
    EXPECT_EQ(logged("再次收到SIGINT信号,立即退出").size(), 1u);
    send.join();

    ASSERT_NO_FATAL_FAILURE(startAgain());
    EXPECT_TRUE(allStoredOnce(kMessages)) << bobsMessages() << ", " << pending() << " pending";
}

// Without a backend and an object store (the default), start-up says so once; a media message
// then logs nothing about the store's naming rules, and the sync jobs try nothing pass after
// pass: the task waits in the queue.
class Unset : public Operated {
  protected:
    std::vector<std::string> settings() override { return {"KESTRUNE_SYNC_PAUSE_MS=20"}; }
};

KESTRUNE_BOTH_BUILDS(Unset);

TEST_P(Unset, StartUpSaysOnceWhatIsNotSetAndMediaWaitWithoutANamingError) {
    EXPECT_EQ(
        logged("未设置"),
        (std::vector<std::string>{"未设置后端(KESTRUNE_BACKEND_URL)和对象存储(KESTRUNE_OSS_BUCKET, "
                                  "KESTRUNE_OSS_ACCESS_KEY_ID, KESTRUNE_OSS_ACCESS_KEY_SECRET, "
                                  "KESTRUNE_MEDIA_BASE_URL):消息和账号信息的同步任务留在队列中等待,"
                                  "设置后端并重新启动后发送"}));
    control("messages", {{"from", kBob},
                         {"to", kPhone},
                         {"id", "IMG1"},
                         {"media", {{"kind", "image"}, {"dataBase64", "aW1hZ2UgYnl0ZXM="}}}});
    const json message = e2e::NextMessage(*st_);
    EXPECT_EQ(message.value("msgId", ""), "IMG1") << message;
    // Many passes of both jobs.
    std::this_thread::sleep_for(500ms);
    for (const auto& entry : support::LogEntries(svc_->home())) {
        const std::string text = entry.dump();
        EXPECT_EQ(text.find("bucket"), std::string::npos) << text;
        EXPECT_EQ(text.find("当前的请求的url为"), std::string::npos) << text;
    }
    EXPECT_EQ(sql("select status from whats_task_quene where task_type='newMessage'"), "0\n")
        << "the task waits, untried";
}

}  // namespace
