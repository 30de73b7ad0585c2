// The whole service under crashes, an absent backend and a failing network: the service program
// of the current build against a sandbox process of the test's own, which plays the network, the
// contacts' phones, the backend and the object store.
//
// Sizes: small enough for every run of the suite by default; KESTRUNE_RELIABILITY=full runs the
// long sizes (20 kills over 10,000 messages, the backend away for 10 minutes, ...). Every test
// prints its random seed; KESTRUNE_RELIABILITY_SEED=<seed> replays a run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "support/files.h"

namespace reliability {

struct Sizes {
    int kills;                       // crash: kill -9 of the service, at random moments
    int messages;                    // crash: messages from the contacts and the group
    int mediaPercent;                // crash: the part of them with a picture
    std::chrono::milliseconds away;  // backend: how long it is unreachable, then as long refusing
    int awayMessages;                // backend: messages that arrive while it is away
    std::chrono::milliseconds pace;  // the sync jobs' pause after every pass
    int historyChats;                // faults: chats of the bootstrap, 10 messages each
    int historyDrops;                // faults: connections dropped while it comes
    int sends;                       // faults: sends through the local API, each under a fault
    int sendDrops;                   // faults: the sends among them with a dropped connection
};

// The sizes of this run: KESTRUNE_RELIABILITY=full or the small ones.
const Sizes& RunSizes();
bool FullRun();

// The contacts who write to the account: accounts of the network with names.
struct Contact {
    std::string phone, pushName;
};

// A service of its own home on a sandbox of its own, with the account made and its contacts in
// the network; the service can be killed and started again on the same home.
class Whole : public testing::Test {
  protected:
    Whole();
    void SetUp() override;

    // Starts the service on the home; the backend as backendUrl says (the sandbox's when empty).
    void start();
    // SIGKILL, and the end of the process waited for.
    void kill();
    // Pairs a new device on a stream of its own, through its bootstrap; kept as device_.
    void pair();
    // Opens the account's stream again (?jid=<device>) and waits for the login.
    void resume();

    std::string cid() const;
    // POST /sandbox/<route> with the body, which must answer 200; its answer.
    nlohmann::json control(const std::string& route, const nlohmann::json& body);
    // The sqlite3 shell's output for one command on the service's database.
    std::string sql(const std::string& command);
    // The device's events that wait for its acknowledgement in the network; -1 for no device.
    int pending();
    // The message IDs of every record the backend received so far, once per request.
    std::multiset<std::string> delivered();
    // The "newMessage" tasks waiting in the queue, by the message ID of their record.
    std::set<std::string> queued();
    // The test's random generator, seeded with the printed seed.
    std::mt19937& random() { return random_; }

    static const std::vector<Contact>& Contacts();

    unsigned seed_;
    std::mt19937 random_;
    e2e::SandboxProcess sandbox_;
    support::TempDir home_{"kestrune-reliability"};
    std::string backendUrl_;
    std::unique_ptr<e2e::Service> svc_;
    std::unique_ptr<e2e::EventStream> st_;
    std::string device_;
};

// What a front end does while messages arrive: reads the stream to its end and asks for the chat
// list and pages of messages, again and again, until stopped. A service that is gone meanwhile
// only makes the requests fail.
class FrontEnd {
  public:
    FrontEnd(std::unique_ptr<e2e::EventStream> stream, int port, std::string cid,
             std::vector<std::string> chats);
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;
    // Ends both threads.
    void Stop();
    // The number of answers that came.
    int Answers() const { return answers_; }

  private:
    std::unique_ptr<e2e::EventStream> stream_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::thread reader_;
    std::thread asker_;
};

}  // namespace reliability
