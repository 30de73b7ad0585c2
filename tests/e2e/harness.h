// The service as the end-to-end tests run it: either build, a temporary home and a free port, the
// program's shared sandbox network unless told otherwise, and its event stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "support/http.h"
#include "support/sandboxProcess.h"
#include "support/service.h"

namespace e2e {

// The two builds of the service: against the current and the earlier client generation.
std::string CurrentProgram();
std::string LegacyProgram();

// A network address on which nothing listens: clients pointed at it fail to connect.
inline constexpr const char* ClosedNetwork = "ws://127.0.0.1:9/ws";

// The network that services of this test program use unless told otherwise: one sandbox process,
// started on first use and kept until the program ends.
support::SandboxProcess& SharedSandbox();

// A sandbox process of this program's build.
class SandboxProcess : public support::SandboxProcess {
  public:
    explicit SandboxProcess(std::vector<std::string> extraArgs = {});
};

class Service : public support::ServiceProcess {
  public:
    struct Options {
        std::vector<std::string> env = {};  // extra NAME=VALUE entries
        std::optional<int> port = {};       // default: a free port
        bool waitForPort = true;
        std::string home = {};  // default: a new temporary folder
        // Without a KESTRUNE_WA_SERVER entry in env the service is pointed at SharedSandbox(), so
        // that the many services the tests run at once do not all try to run their own network
        // on its fixed port; true leaves the variable out, and the service runs its own.
        bool builtInNetwork = false;
        std::string program = {};  // default: the service built against the current schema
    };

    explicit Service(Options options);
    Service() : Service(Options{}) {}
};

// The service's event stream, GET /api/connect with the query ("?jid=...", or none).
class EventStream : public support::EventStream {
  public:
    explicit EventStream(int port, const std::string& query = "")
        : support::EventStream(port, "/api/connect" + query) {}
};

// ---- reading a stream ----
// The next event that is not a pong; none when none came within limit.
std::optional<EventStream::Event> NextEvent(
    EventStream& st, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The names of the next events but pongs are names, in order; each must come within limit.
void ExpectEvents(EventStream& st, const std::vector<std::string>& names,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
// Nothing but pongs for span, and the stream is still open.
void ExpectQuiet(EventStream& st, std::chrono::milliseconds span);
// The message announced next ("lastMessage" of a "newChat", or a "message"), once the
// "allUnReadCount" after it came too; each event must come within limit. An empty object (and a
// failure) when none came.
nlohmann::json NextMessage(EventStream& st,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when the stream ends within limit.
bool StreamEnds(EventStream& st, std::chrono::milliseconds limit);

// ---- pairing ----
// Scans the next QR code of the stream with the phone's account; the new device's JID.
std::string ScanQr(support::SandboxProcess& sandbox, EventStream& st, const std::string& phone);
// The login events of a device of the account <phone>@s.whatsapp.net named pushName.
void ExpectLogin(EventStream& st, const std::string& device, const std::string& phone,
                 const std::string& pushName, const std::string& firstLogin);
// Pairs a new device of the phone's account on the stream, through its first login and the
// "allUnReadCount" that each batch of its bootstrap history brings; its JID.
std::string PairDevice(support::SandboxProcess& sandbox, EventStream& st, const std::string& phone,
                       const std::string& pushName);
// The same through the first login, with the bootstrap held back by the network until
// ReleaseBootstrap.
std::string PairDeviceHeld(support::SandboxProcess& sandbox, EventStream& st,
                           const std::string& phone, const std::string& pushName);
// Has the network send the device's held bootstrap; the number of its batches (0 on failure).
int ReleaseBootstrap(support::SandboxProcess& sandbox, const std::string& device);

// ---- one paired account ----
// The fixture of the tests that act as the front end of one account: a sandbox network of the
// test's own with the account (and the other accounts named) created, a service of the build
// under test (the test's parameter) on it, and the account's stream, paired through its first
// login.
class PairedAccount : public testing::TestWithParam<std::string> {
  protected:
    struct Account {
        std::string phone, pushName;
    };
    explicit PairedAccount(Account account, std::vector<Account> others = {});
    void SetUp() override;
    // The service's settings beyond the network's address (NAME=VALUE), read once the sandbox runs.
    virtual std::vector<std::string> settings() { return {}; }
    // Runs before the service starts, with the accounts made (for example to set up the sandbox).
    virtual void beforeStart() {}
    // The program started as the service: the build under test, or something that runs it.
    virtual std::string program() { return GetParam(); }

    bool current() const { return GetParam() == CurrentProgram(); }
    std::string cid() const { return account_.phone + "@s.whatsapp.net"; }
    // POST /sandbox/<route> with the body, which must answer 200; its answer.
    nlohmann::json control(const std::string& route, const nlohmann::json& body);
    // The next event but pongs, which must have this name; its data.
    std::string expect(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The sqlite3 shell's output for one command on the service's database.
    std::string sql(const std::string& command);
    // The messages of the service's log entries that start with prefix, in order.
    std::vector<std::string> logged(const std::string& prefix);

    Account account_;
    std::vector<Account> others_;
    // The service's home; empty for a new temporary folder. Set before SetUp.
    std::string home_;
    SandboxProcess sandbox_;
    std::unique_ptr<Service> svc_;
    std::unique_ptr<EventStream> st_;
    std::string device_;
};

// The instantiation of a PairedAccount test over both builds, named "Current" and "Legacy".
#define KESTRUNE_BOTH_BUILDS(Suite)                                                  \
    INSTANTIATE_TEST_SUITE_P(                                                        \
        Builds, Suite, testing::Values(e2e::CurrentProgram(), e2e::LegacyProgram()), \
        [](const auto& info) { return info.index == 0 ? "Current" : "Legacy"; })

// Runs the sqlite3 shell on the database file with one command; what it printed, errors included.
// runner: words put before the shell's command line (a namespace to run it in, ...).
std::string SqliteShell(const std::string& file, const std::string& command,
                        const std::string& runner = "");

}  // namespace e2e
