// A network in the test process and clients talking to it: control calls over HTTP, a device
// store in a temporary folder, and an event recorder per client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/network/network.h"
#include "support/files.h"
#include "support/http.h"
#include "wa/client.h"
#include "wa/events.h"
#include "wa/store.h"

namespace watest {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The events of one client, in the order they were delivered.
class Recorder {
  public:
    void Attach(wa::Client& client) {
        client.AddEventHandler([this](const wa::Event& e) {
            {
                std::lock_guard lock(mu_);
                events_.push_back(e);
            }
            cv_.notify_all();
        });
    }

    // Waits for the next event of kind T, dropping the events before it; none after timeout.
    template <class T>
    std::optional<T> Next(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!events_.empty()) {
                wa::Event e = std::move(events_.front());
                events_.pop_front();
                if (auto* t = std::get_if<T>(&e))
                    return *t;
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty())
                return std::nullopt;
        }
    }

    // The kinds seen so far that are still unread.
    std::vector<std::string> Pending() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            out.push_back(wa::TypeName(e));
        return out;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<wa::Event> events_;
};

struct HttpReply {
    long status = 0;
    json body;
};

// One request to an http:// address; status 0 when no answer came.
inline HttpReply Http(const std::string& method, const std::string& url,
                      const std::string& body = "",
                      const std::vector<std::string>& extraHeaders = {}) {
    HttpReply r;
    try {
        auto res = support::RequestUrl(method, url, body, extraHeaders);
        r.status = res.Status;
        r.body = json::parse(res.Body, nullptr, false);
    } catch (const std::runtime_error&) {
    }
    return r;
}

// A fresh network and device store per test.
class NetworkTest : public ::testing::Test {
  protected:
    virtual sandbox::NetworkOptions NetOptions() {
        sandbox::NetworkOptions o;
        o.QrFirstSeconds = 5;
        o.QrNextSeconds = 5;
        o.QrCodes = 2;
        o.IdleTimeout = 5s;
        return o;
    }

    void SetUp() override {
        tempDir_.emplace("wa-test");
        dir_ = tempDir_->path();
        auto net = sandbox::StartInProcess(0, NetOptions());
        ASSERT_TRUE(net) << net.error();
        net_ = std::move(*net);
        store_ = OpenStore("store.db");
    }

    void TearDown() override {
        net_.reset();
        tempDir_.reset();
    }

    std::shared_ptr<wa::Container> OpenStore(const std::string& name) {
        auto c = wa::Container::Open("sqlite3",
                                     (dir_ / name).string() + "?_foreign_keys=on&_journal_mode=WAL",
                                     wa::NoopLogger());
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return c ? *c : nullptr;
    }

    wa::ClientOptions Options() {
        wa::ClientOptions o;
        o.ServerURL = net_->URL();
        o.RequestTimeout = 3s;
        o.IdleTimeout = 5s;
        o.ReconnectMin = 50ms;
        o.ReconnectMax = 200ms;
        return o;
    }

    std::string Base() { return "http://127.0.0.1:" + std::to_string(net_->Port()); }

    HttpReply Control(const std::string& route, const json& body) {
        return Http("POST", Base() + "/sandbox/" + route, body.dump());
    }

    std::shared_ptr<wa::Client> NewClient(std::shared_ptr<wa::Device> device, Recorder& rec,
                                          wa::ClientOptions opts) {
        auto client = wa::NewClient(std::move(device), wa::NoopLogger(), std::move(opts));
        rec.Attach(*client);
        return client;
    }

    // Pairs a new device of the account (made when missing) and waits until it is logged in.
    std::shared_ptr<wa::Client> Pair(const std::string& phone, Recorder& rec,
                                     std::optional<wa::ClientOptions> opts = std::nullopt) {
        Control("accounts", {{"phone", phone}, {"pushName", "P" + phone}});
        auto client = NewClient(store_->NewDevice(), rec, opts.value_or(Options()));
        auto qr = client->GetQRChannel();
        EXPECT_TRUE(qr);
        EXPECT_TRUE(client->Connect());
        auto code = (*qr)->NextFor(5s);
        EXPECT_TRUE(code && code->Event == "code");
        if (!code)
            return client;
        auto scan = Control("scan", {{"phone", phone}, {"qr", code->Code}});
        EXPECT_EQ(scan.status, 200) << scan.body.dump();
        EXPECT_TRUE(rec.Next<wa::events::PairSuccess>());
        EXPECT_TRUE(rec.Next<wa::events::Connected>());
        return client;
    }

    // A new client of the device stored under jid, connected and logged in.
    std::shared_ptr<wa::Client> Resume(const wa::JID& jid, Recorder& rec) {
        auto stored = store_->GetDevice(jid);
        EXPECT_TRUE(stored && *stored) << jid.String();
        if (!stored || !*stored)
            return nullptr;
        auto client = NewClient(*stored, rec, Options());
        EXPECT_TRUE(client->Connect());
        EXPECT_TRUE(rec.Next<wa::events::Connected>());
        EXPECT_TRUE(client->IsLoggedIn());
        return client;
    }

    std::optional<support::TempDir> tempDir_;
    std::filesystem::path dir_;
    std::unique_ptr<sandbox::InProcessNetwork> net_;
    std::shared_ptr<wa::Container> store_;
};

}  // namespace watest
