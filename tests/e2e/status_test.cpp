// The operator's view of a running service, GET /api/status and GET /metrics, against each build:
// what the status says after a pairing, a message and a send; that the counters move by exactly
// what happened; and that both stay behind the doors of the rest of the API and tell no secret.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/http.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000071";
const std::string kBob = "8613900000072";
const std::string kBobJid = kBob + "@s.whatsapp.net";

json status(int port) {
    auto r = support::Request(port, "GET", "/api/status");
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    return json::parse(r.Body, nullptr, false);
}

// The samples of /metrics: the series (name and labels as written) and its value.
using Samples = std::map<std::string, double>;

Samples metrics(int port) {
    auto r = support::Request(port, "GET", "/metrics");
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_TRUE(r.Header("Content-Type").value_or("").starts_with("text/plain; version=0.0.4"));
    Samples out;
    std::size_t at = 0;
    while (at < r.Body.size()) {
        const std::size_t end = r.Body.find('\n', at);
        const std::string line = r.Body.substr(at, end - at);
        at = end == std::string::npos ? r.Body.size() : end + 1;
        if (line.empty() || line.starts_with('#'))
            continue;
        const std::size_t space = line.rfind(' ');
        EXPECT_FALSE(out.contains(line.substr(0, space))) << "a series twice: " << line;
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// How far each series moved from before to after; series that did not move are left out.
Samples moved(const Samples& before, const Samples& after) {
    Samples out;
    for (const auto& [series, value] : after) {
        auto it = before.find(series);
        const double delta = value - (it == before.end() ? 0 : it->second);
        if (delta != 0)
            out[series] = delta;
    }
    return out;
}

const std::string kUpsertOk = R"(kestrune_backend_calls_total{call="saveNewMessage",outcome="ok"})";

// Waits until the backend has taken `delivered` more messages than `before` counted and no
// message task waits or failed any more; false when that did not come within 15 seconds.
bool delivered(int port, const Samples& before, double count) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Samples now = metrics(port);
        const auto waiting = now.find(R"(kestrune_sync_tasks{type="newMessage",status="waiting"})");
        const auto failed = now.find(R"(kestrune_sync_tasks{type="newMessage",status="failed"})");
        if (now.at(kUpsertOk) - before.at(kUpsertOk) >= count && waiting != now.end() &&
            waiting->second == 0 && failed != now.end() && failed->second == 0)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class Operator : public e2e::PairedAccount {
  protected:
    Operator() : PairedAccount({kPhone, "Alice"}, {{kBob, "Bob"}}) {}

    // The fake backend accepts every call; the sync jobs pass quickly.
    std::vector<std::string> settings() override {
        return {"KESTRUNE_BACKEND_URL=" + sandbox_.BackendUrl(),
                "KESTRUNE_CA_FILE=" + sandbox_.CaFile(), "KESTRUNE_SYNC_PAUSE_MS=50"};
    }

    // Bob writes; the stream tells of it.
    void messageFromBob(const std::string& text) {
        control("messages", {{"from", kBob}, {"to", kPhone}, {"text", text}});
        EXPECT_FALSE(e2e::NextMessage(*st_).empty());
    }

    support::Response send(int type, const std::string& text, const std::string& file = "") {
        json body = {{"Jid", device_}, {"To_jid", kBobJid}, {"Type", type}, {"Text", text}};
        if (!file.empty())
            body["File_url"] = file;
        return support::Post(svc_->port(), "/api/send", body.dump());
    }
};

KESTRUNE_BOTH_BUILDS(Operator);

TEST_P(Operator, TheStatusTellsTheSessionTheQueueAndTheLastOutcomes) {
    json s = status(svc_->port());
    ASSERT_TRUE(s.is_object());
    EXPECT_TRUE(std::regex_match(s.value("version", ""), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    EXPECT_EQ(s["generation"], current() ? "current" : "earlier");
    EXPECT_GE(s["uptimeSeconds"].get<int64_t>(), 0);
    ASSERT_EQ(s["sessions"].size(), 1u) << s.dump();
    const json session = s["sessions"][0];
    EXPECT_EQ(session["jid"], device_);
    EXPECT_EQ(session["account"], cid());
    EXPECT_EQ(session["state"], "loggedIn");
    EXPECT_TRUE(session["lastEventAt"].is_string()) << session.dump();
    ASSERT_EQ(s["syncQueue"].size(), 2u);
    EXPECT_EQ(s["syncQueue"][0]["taskType"], "newMessage");
    EXPECT_EQ(s["syncQueue"][1]["taskType"], "accountProfile");
    EXPECT_GT(s["database"]["sizeBytes"].get<int64_t>(), 0);
    // The login was told to the backend.
    ASSERT_TRUE(s["backend"].is_object()) << s.dump();
    EXPECT_EQ(s["backend"]["outcome"], "ok");
    EXPECT_EQ(s["backend"]["httpStatus"], 200);
    EXPECT_TRUE(s["objectStore"].is_null());

    // A message and a send: both go to the backend through the queue, which drains.
    const Samples counted = metrics(svc_->port());
    std::this_thread::sleep_for(1100ms);  // the event's time must be able to move on
    messageFromBob("hi Alice");
    auto sent = send(1, "hello Bob");
    EXPECT_EQ(sent.Status, 200) << sent.Body;
    ASSERT_TRUE(delivered(svc_->port(), counted, 2));
    s = status(svc_->port());
    EXPECT_GT(s["sessions"][0]["lastEventAt"].get<std::string>(),
              session["lastEventAt"].get<std::string>());
    EXPECT_EQ(s["sessions"][0]["queuedEvents"], 0) << "the stream is read";
    for (const auto& q : s["syncQueue"])
        EXPECT_TRUE(q["oldestWaitingSeconds"].is_null()) << q.dump();
    EXPECT_EQ(s["backend"]["outcome"], "ok");

    // A second stream pairs a new device: its session shows QR codes, without a JID yet.
    {
        e2e::EventStream pairing(svc_->port());
        auto qr = pairing.NextNotPong(10s);
        ASSERT_TRUE(qr && qr->name == "qrcode") << pairing.RawBody();
        s = status(svc_->port());
        ASSERT_EQ(s["sessions"].size(), 2u) << s.dump();
        std::map<std::string, json> byState;
        for (const auto& one : s["sessions"])
            byState[one["state"].get<std::string>()] = one;
        ASSERT_TRUE(byState.contains("pairing")) << s.dump();
        EXPECT_EQ(byState["pairing"]["jid"], "");
        EXPECT_EQ(byState["pairing"]["account"], "");
        EXPECT_TRUE(byState["pairing"]["queuedEvents"].is_number_unsigned());
        EXPECT_EQ(byState["loggedIn"]["jid"], device_);
    }
    // Its end takes it out of the registry.
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < gone && status(svc_->port())["sessions"].size() != 1)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(svc_->port())["sessions"].size(), 1u);

    // A backend that refuses: the task stays, failed, and the status says so.
    sandbox_.AddRule(json{{"path", "/whatsapp/whatsChatMessage/upsert"}, {"status", 503}}.dump());
    messageFromBob("are you there?");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline &&
           status(svc_->port())["syncQueue"][0]["failed"] != 1)
        std::this_thread::sleep_for(50ms);
    s = status(svc_->port());
    EXPECT_EQ(s["syncQueue"][0]["failed"], 1) << s.dump();
    EXPECT_EQ(s["syncQueue"][0]["waiting"], 0) << s.dump();
    EXPECT_TRUE(s["syncQueue"][0]["oldestWaitingSeconds"].is_null());
}

TEST_P(Operator, TheCountersMoveByExactlyWhatHappened) {
    // The login's calls and events are over once its history came; what follows is this test's.
    const Samples before = metrics(svc_->port());
    // Every family is there from the start, at zero where nothing happened.
    for (const char* series :
         {"kestrune_events_left_total{kind=\"Picture\"}", "kestrune_sends_total{kind=\"video\"}",
          "kestrune_uploads_total{outcome=\"ok\"}",
          "kestrune_stream_writes_refused_total{reason=\"writeFailed\"}",
          "kestrune_backend_calls_total{call=\"queryOssUrl\",outcome=\"notSent\"}"})
        EXPECT_TRUE(before.contains(series)) << series;
    EXPECT_EQ(before.at("kestrune_sessions{state=\"loggedIn\"}"), 1);

    // The first upsert of the backend fails: the task is offered again and then taken.
    sandbox_.AddRule(
        json{{"path", "/whatsapp/whatsChatMessage/upsert"}, {"status", 500}, {"count", 1}}.dump());
    messageFromBob("one message");
    EXPECT_EQ(send(1, "one text").Status, 200);
    EXPECT_EQ(send(2, "", "/nonexistent/report.pdf").Status, 500);
    ASSERT_TRUE(delivered(svc_->port(), before, 2));
    const Samples after = metrics(svc_->port());
    const Samples delta = moved(before, after);

    auto change = [&](const std::string& series) {
        auto it = delta.find(series);
        return it == delta.end() ? 0.0 : it->second;
    };
    EXPECT_EQ(change("kestrune_events_handled_total{kind=\"Message\"}"), 1);
    EXPECT_EQ(change("kestrune_messages_stored_total"), 2);
    EXPECT_EQ(change("kestrune_sends_total{kind=\"text\"}"), 1);
    EXPECT_EQ(change("kestrune_sends_total{kind=\"document\"}"), 1);
    EXPECT_EQ(change("kestrune_send_failures_total{kind=\"text\"}"), 0);
    EXPECT_EQ(change("kestrune_send_failures_total{kind=\"document\"}"), 1);
    EXPECT_EQ(change("kestrune_backend_calls_total{call=\"saveNewMessage\",outcome=\"httpError\"}"),
              1);
    EXPECT_EQ(change(kUpsertOk), 2);
    // Nothing else went wrong, and nothing was uploaded: no message had a file.
    for (const auto& [series, by] : delta) {
        for (const char* family : {"kestrune_events_left_total", "kestrune_uploads_total",
                                   "kestrune_stream_writes_refused_total"})
            EXPECT_FALSE(series.starts_with(family)) << series << " moved by " << by;
    }
    // The status says the same as the gauges.
    const json s = status(svc_->port());
    EXPECT_GT(after.at("kestrune_database_size_bytes"), 0);
    EXPECT_EQ(s["syncQueue"][0]["waiting"], 0);
    EXPECT_EQ(after.at("kestrune_sync_tasks{type=\"newMessage\",status=\"waiting\"}"), 0);
    EXPECT_EQ(after.at("kestrune_session_queued_events{jid=\"" + device_ + "\"}"), 0);
}

// The doors of the rest of the API: the Host and Origin checks and the optional token; and no
// secret in what either route says, neither the API token nor the backend's, nor the password of
// the backend's URL.
TEST(OperatorDoors, AreTheOnesOfTheRestOfTheApiAndNothingSecretPassesThem) {
    const std::string token = "api-token-4f1c9a07";
    const std::string backendToken = "backend-token-77d0e2";
    const std::string password = "url-password-9d2e71";
    e2e::Service svc({.env = {"KESTRUNE_WA_SERVER=" + std::string(e2e::ClosedNetwork),
                              "KESTRUNE_API_TOKEN=" + token,
                              "KESTRUNE_BACKEND_URL=https://ops:" + password + "@127.0.0.1:9"}});
    auto set = support::Request(svc.port(), "POST", "/api/token",
                                json{{"Token", backendToken}}.dump(), {"X-Token: " + token});
    ASSERT_EQ(set.Status, 200);

    struct Case {
        std::vector<std::string> headers;
        std::string query;
        int status;
    };
    const std::string withToken = "X-Token: " + token;
    const std::vector<Case> cases = {
        {{}, "", 403},
        {{"X-Token: wrong"}, "", 403},
        {{}, "?token=wrong", 403},
        {{withToken}, "", 200},
        {{}, "?token=" + token, 200},
        {{withToken, "Origin: https://evil.example"}, "", 403},
        {{withToken, "Origin: null"}, "", 403},
        {{withToken, "Sec-Fetch-Site: cross-site"}, "", 403},
        {{withToken, "Host: evil.example"}, "", 403},
        {{withToken, "Host: 127.0.0.1.evil.example:23115"}, "", 403},
        {{withToken, "Origin: http://127.0.0.1:5173"}, "", 200},
        {{withToken, "Host: localhost:23115"}, "", 200},
    };
    for (const char* path : {"/api/status", "/metrics"}) {
        for (const auto& c : cases) {
            std::string trace = std::string(path) + c.query;
            for (const auto& h : c.headers)
                trace += " | " + h;
            SCOPED_TRACE(trace);
            auto r = support::Request(svc.port(), "GET", path + c.query, "", c.headers);
            EXPECT_EQ(r.Status, c.status) << r.Body;
            if (c.status == 403) {
                EXPECT_EQ(r.Body, "");
            }
            for (const auto& secret : {token, backendToken, password})
                EXPECT_EQ(r.Body.find(secret), std::string::npos) << secret << " in " << r.Body;
        }
    }
    // A POST to either is no route.
    EXPECT_EQ(support::Request(svc.port(), "POST", "/api/status", "{}", {withToken}).Status, 404);
}

}  // namespace
