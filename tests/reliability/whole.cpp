#include "whole.h"

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "support/eventually.h"
#include "support/http.h"
#include "support/json.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace reliability {

namespace {

const std::string kPhone = "8613800000071";
const std::string kKeyId = "LTAI5tReliabilityKeyIdAb";           // 24 characters
const std::string kSecret = "ReliabilitySecretQ7Wm2Kd9Lx4Rb8T";  // 32 characters

// The short sizes. Messages are split over kills + 1 rounds, so 300 make four rounds of 75. The
// drops are part of sends: 16 with 2 drops leave 14 for the other faults.
const Sizes kSmall = {.kills = 3,
                      .messages = 300,
                      .mediaPercent = 30,
                      .away = 1s,
                      .awayMessages = 60,
                      .pace = 10ms,
                      .historyChats = 6,
                      .historyDrops = 3,
                      .sends = 16,
                      .sendDrops = 2};
// The long sizes; the backend stays away for 10 minutes in all (5 unreachable, 5 refusing) at a
// pace of 50 ms: 12,000 passes, as many as 16 hours at the service's own pace.
const Sizes kFull = {.kills = 20,
                     .messages = 10000,
                     .mediaPercent = 30,
                     .away = 5min,
                     .awayMessages = 1000,
                     .pace = 50ms,
                     .historyChats = 60,
                     .historyDrops = 20,
                     .sends = 200,
                     .sendDrops = 40};

// A given seed repeats the random draws, not the timing of the threads. Text that is no number
// gives seed 0, not an error.
unsigned runSeed() {
    if (const char* given = std::getenv("KESTRUNE_RELIABILITY_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

}  // namespace

bool FullRun() {
    const char* mode = std::getenv("KESTRUNE_RELIABILITY");
    return mode != nullptr && std::string_view(mode) == "full";
}

const Sizes& RunSizes() {
    return FullRun() ? kFull : kSmall;
}

// The tests pick contacts by index, up to the third, so the list needs at least three.
const std::vector<Contact>& Whole::Contacts() {
    static const std::vector<Contact> contacts = {
        {"8613900000072", "Ann"}, {"8613900000073", "Ben"}, {"8613900000074", "Cat"}};
    return contacts;
}

Whole::Whole() : seed_(runSeed()), random_(seed_) {
    // The seed goes to the output and into the test's record, so that a failure can be replayed.
    std::cout << "random seed " << seed_ << " (KESTRUNE_RELIABILITY_SEED=" << seed_
              << " replays it)" << std::endl;
    RecordProperty("seed", std::to_string(seed_));
}

void Whole::SetUp() {
    control("accounts", {{"phone", kPhone}, {"pushName", "Alice"}});
    for (const auto& c : Contacts()) {
        control("accounts", {{"phone", c.phone}, {"pushName", c.pushName}});
        control("contacts", {{"account", kPhone}, {"jid", c.phone}, {"pushName", c.pushName}});
    }
    // start() hands the same pair to the service, so the two places must agree.
    control("oss/keys", {{"accessKeyId", kKeyId}, {"accessKeySecret", kSecret}});
}

void Whole::start() {
    const std::string backendPort = std::to_string(sandbox_.BackendPort());
    // The variable takes milliseconds and count() drops the unit, so pace must stay a duration in
    // milliseconds.
    const auto pause = std::to_string(RunSizes().pace.count());
    std::vector<std::string> env = {
        "KESTRUNE_WA_SERVER=" + sandbox_.NetworkUrl(),
        "KESTRUNE_BACKEND_URL=" + (backendUrl_.empty() ? sandbox_.BackendUrl() : backendUrl_),
        "KESTRUNE_CA_FILE=" + sandbox_.CaFile(),
        "KESTRUNE_OSS_ENDPOINT=127.0.0.1:" + backendPort,
        "KESTRUNE_OSS_BUCKET=kestrune-media",
        "KESTRUNE_OSS_ACCESS_KEY_ID=" + kKeyId,
        "KESTRUNE_OSS_ACCESS_KEY_SECRET=" + kSecret,
        "KESTRUNE_MEDIA_BASE_URL=https://media.example.com/",
        "KESTRUNE_SYNC_PAUSE_MS=" + pause};
    svc_ = std::make_unique<e2e::Service>(e2e::Service::Options{.env = env, .home = home_.str()});
}

// The home folder outlives the process, so the next start() finds the files as the kill left them.
// Until then svc_ is null and its port cannot be asked for.
void Whole::kill() {
    ASSERT_EQ(::kill(svc_->pid(), SIGKILL), 0);
    // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(svc_->WaitExit(10s), 128 + SIGKILL);
    svc_.reset();
}

void Whole::pair() {
    st_ = std::make_unique<e2e::EventStream>(svc_->port());
    device_ = e2e::PairDevice(sandbox_, *st_, kPhone, "Alice");
    // A failed ASSERT leaves only this function; the test itself goes on unless it checks
    // HasFatalFailure.
    ASSERT_FALSE(device_.empty());
}

void Whole::resume() {
    st_ = std::make_unique<e2e::EventStream>(svc_->port(), "?jid=" + device_);
    // Messages that waited in the network may come before the login's own events end; the login
    // itself comes first.
    auto login = e2e::NextEvent(*st_, 20s);
    ASSERT_TRUE(login && login->name == "loginSuccess") << st_->RawBody();
}

std::string Whole::cid() const {
    return kPhone + "@s.whatsapp.net";
}

json Whole::control(const std::string& route, const json& body) {
    auto r = sandbox_.Request("POST", "/sandbox/" + route, body.dump(), 60s);
    EXPECT_EQ(r.Status, 200) << route << " " << r.Body;
    return support::ParseJson(r.Body);
}

std::string Whole::sql(const std::string& command) {
    // Each row of the output ends in a newline, which is why callers compare with "ok\n" or "0\n".
    return e2e::SqliteShell(home_.str() + "/brevant/whatsAppV4.db", command);
}

int Whole::pending() {
    for (const auto& d : support::ParseJson(sandbox_.Request("GET", "/sandbox/devices").Body)) {
        if (d.value("jid", "") == device_)
            return d.value("pending", -1);
    }
    return -1;
}

std::multiset<std::string> Whole::delivered() {
    std::multiset<std::string> ids;
    const auto requests =
        support::ParseJson(sandbox_.Requests("/whatsapp/whatsChatMessage/upsert"));
    for (const auto& request : requests) {
        for (const auto& record : support::ParseJson(request.value("body", "")))
            ids.insert(record.value("msgId", ""));
    }
    return ids;
}

std::set<std::string> Whole::queued() {
    std::set<std::string> ids;
    std::string out =
        sql("select json_extract(task_code,'$.msgId') from whats_task_quene where "
            "task_type='newMessage'");
    // For "A1\nB2\n" start goes 0, 3, 6 and the loop ends at the size, with no empty ID after the
    // last newline. A last row without a newline is taken whole.
    for (std::size_t start = 0; start < out.size();) {
        const auto end = out.find('\n', start);
        ids.insert(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return ids;
}

FrontEnd::FrontEnd(std::unique_ptr<e2e::EventStream> stream, int port, std::string cid,
                   std::vector<std::string> chats)
    : stream_(std::move(stream)) {
    // Without a stream this thread ends at once. The short wait lets it look at stop_ again when
    // no events come.
    reader_ = std::thread([this] {
        while (stream_ && !stop_ && !stream_->Ended())
            stream_->Next(200ms);
    });
    // The thread owns its copies of the arguments, so it does not depend on the constructor's
    // parameters. It keeps asking the same port even after the service is killed.
    asker_ = std::thread([this, port, cid = std::move(cid), chats = std::move(chats)] {
        for (std::size_t i = 0; !stop_; ++i) {
            // Even passes ask for the chat list, odd ones for the next chat's messages: with four
            // chats, passes 1, 3, 5 and 7 take chats 0 to 3 and pass 9 starts over. The list must
            // not be empty, or the remainder divides by zero.
            const json body =
                i % 2 == 0
                    ? json{{"Jid", cid}}
                    : json{{"Jid", cid}, {"ChatJid", chats[i / 2 % chats.size()]}, {"Num", 20}};
            const char* path = i % 2 == 0 ? "/api/chatList" : "/api/chatMessages";
            try {
                if (support::Post(port, path, body.dump()).Status == 200)
                    ++answers_;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(20ms);  // the service is gone for now
            }
        }
    });
}

FrontEnd::~FrontEnd() {
    // A test left early by an ASSERT still joins here; destroying a joinable std::thread would
    // terminate the process.
    Stop();
}

// May be called again, as the destructor does, because joined threads are skipped. It waits for a
// request under way, so the count of answers is final once it returns.
void FrontEnd::Stop() {
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (asker_.joinable())
        asker_.join();
}

}  // namespace reliability
