// Accounts of the service end to end, for the session benchmarks: the sandbox network and the
// service as processes on one temporary home, devices paired through the network's QR scan, and
// histories sent as a phone sends them (conversations of 100 messages, 50 a batch).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/http.h"
#include "support/sandboxProcess.h"
#include "support/service.h"

namespace benchaccounts {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kChatsPerBatch = 50;
constexpr int64_t kAt = 1714557600;

struct World {
    World(std::string program, const char* homeName)
        : program(std::move(program)), home(homeName) {}

    std::string program;
    support::SandboxProcess sandbox{WA_SANDBOX_BIN};
    support::TempDir home;
    std::unique_ptr<support::ServiceProcess> service;

    // A service (again) on the same home; the one before ends first.
    void start() {
        service.reset();
        service = std::make_unique<support::ServiceProcess>(
            support::ServiceProcess::Options{.program = program,
                                             .env = {"KESTRUNE_WA_SERVER=" + sandbox.NetworkUrl(),
                                                     "KESTRUNE_BACKEND_URL=" + sandbox.BackendUrl(),
                                                     "KESTRUNE_CA_FILE=" + sandbox.CaFile()},
                                             .home = home.str()});
    }

    json post(const std::string& path, const json& body) {
        auto r = sandbox.Request("POST", path, body.dump());
        if (r.Status != 200)
            throw std::runtime_error(path + ": " + r.Body);
        return json::parse(r.Body);
    }
};

struct Account {
    std::string phone, device;
    std::unique_ptr<support::EventStream> stream;
};

// The contact of chat n of every account: its phone number and its JID.
inline std::string contactPhone(int n) {
    return "86136" + std::to_string(10000000 + n);
}
inline std::string contact(int n) {
    return contactPhone(n) + "@s.whatsapp.net";
}

// Pairs a device of a new account with its (empty) bootstrap through.
inline Account pair(World& w, const std::string& phone) {
    Account a{phone, "", std::make_unique<support::EventStream>(w.service->port(), "/api/connect")};
    w.post("/sandbox/accounts", {{"phone", a.phone}});
    w.post("/sandbox/bootstrap", {{"account", a.phone}, {"hold", true}});
    auto qr = a.stream->NextOrThrow(60s);
    a.device = w.post("/sandbox/scan", {{"phone", a.phone}, {"qr", qr.data}})["deviceJid"];
    a.stream->Until("loginSuccess", 60s);
    a.stream->Until("allUnReadCount", 60s);
    const int batches = w.post("/sandbox/bootstrap/release", {{"device", a.device}})["batches"];
    for (int i = 0; i < batches; ++i)
        a.stream->Until("allUnReadCount", 60s);
    return a;
}

// The account's stored device logs in again on a new stream.
inline void resume(World& w, Account& a) {
    a.stream =
        std::make_unique<support::EventStream>(w.service->port(), "/api/connect?jid=" + a.device);
    a.stream->Until("allUnReadCount", 60s);
}

// A history of chats conversations of perChat texts each (the last one shorter when messages
// does not fill it), in batches of kChatsPerBatch conversations as the phone sends them.
inline std::vector<json> historyBatches(int messages, int perChat) {
    std::vector<json> batches;
    const int chats = (messages + perChat - 1) / perChat;
    for (int c = 0; c < chats; ++c) {
        if (c % kChatsPerBatch == 0)
            batches.push_back(json::array());
        const std::string id = contact(c);
        json list = json::array();
        for (int m = 0; m < perChat && c * perChat + m < messages; ++m) {
            json info = {{"key",
                          {{"remoteJid", id},
                           {"fromMe", m % 3 == 0},
                           {"id", "H" + std::to_string(c) + "-" + std::to_string(m)}}},
                         {"message", {{"conversation", "a history message of an ordinary length"}}},
                         {"messageTimestamp", kAt - c * 1000 - m}};
            list.push_back({{"message", std::move(info)}});
        }
        batches.back().push_back({{"id", id},
                                  {"conversationTimestamp", kAt - c * 1000},
                                  {"unreadCount", c % 4},
                                  {"messages", std::move(list)}});
    }
    return batches;
}

// A bootstrap of chats conversations without messages, in batches of kChatsPerBatch: a chat list
// that leaves no sync tasks behind.
inline std::vector<json> chatBatches(int chats) {
    std::vector<json> batches;
    for (int c = 0; c < chats; ++c) {
        if (c % kChatsPerBatch == 0)
            batches.push_back(json::array());
        batches.back().push_back({{"id", contact(c)},
                                  {"conversationTimestamp", kAt - c * 1000},
                                  {"unreadCount", c % 4},
                                  {"messages", json::array()}});
    }
    return batches;
}

// Each account's history sent and stored, all accounts at once.
inline void fill(World& w, std::vector<Account>& accounts, const std::vector<json>& batches) {
    std::vector<std::jthread> threads;
    for (auto& a : accounts) {
        threads.emplace_back([&w, &a, &batches] {
            for (const auto& conversations : batches)
                w.post("/sandbox/history",
                       {{"device", a.device}, {"syncType", 0}, {"conversations", conversations}});
            for (std::size_t i = 0; i < batches.size(); ++i)
                a.stream->Until("allUnReadCount", 120s);
        });
    }
}

}  // namespace benchaccounts
