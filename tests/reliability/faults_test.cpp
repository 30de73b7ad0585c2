// Connections dropped at random during pairing, the bootstrap history and sends, sends the network
// refuses and uploads that fail: the session comes back each time, a send answers success exactly
// when the network took the message, and nothing is stored twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/eventually.h"
#include "support/http.h"
#include "whole.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace reliability {
namespace {

// The phones of the bootstrap's chats: people who wrote to the account before it was linked.
std::string historyPhone(int chat) {
    return "86137000" + std::to_string(10000 + chat);
}

class NetworkFaults : public Whole {
  protected:
    void event(const json& body) {
        json b = body;
        b["device"] = device_;
        control("events", b);
    }
    void drop() { event({{"kind", "disconnect"}}); }

    // Waits for the login that follows a dropped connection, passing what comes before it.
    void expectLoginAgain() {
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline;) {
            auto ev = e2e::NextEvent(*st_, 30s);
            ASSERT_TRUE(ev) << "no login after the drop:\n" << st_->RawBody();
            if (ev->name == "loginSuccess")
                return;
        }
        FAIL() << "no login after the drop";
    }

    // The copies of each message text the network took from the device.
    std::map<std::string, int> sentTexts() {
        std::map<std::string, int> out;
        auto r = sandbox_.Request("GET", "/sandbox/log?kind=message&device=" + device_);
        for (const auto& entry : json::parse(r.Body)) {
            const json& m = entry["message"];
            if (m.contains("conversation"))
                ++out[m["conversation"].get<std::string>()];
            else if (m.contains("imageMessage"))
                ++out[m["imageMessage"].value("caption", "")];
        }
        return out;
    }
    int storedWith(const std::string& text) {
        return std::stoi(
            sql("select count(*) from whats_chat_message where "
                "coalesce(json_extract(msg,'$.conversation'),"
                "json_extract(msg,'$.imageMessage.caption'))='" +
                text + "'"));
    }
};

TEST_F(NetworkFaults, DropsDuringPairingAndHistoryLoseNothingAndStoreNothingTwice) {
    const Sizes& sizes = RunSizes();
    start();
    // The phone's chats before the device is linked, ten messages each, one chat a batch.
    for (int c = 0; c < sizes.historyChats; ++c)
        control("messages", {{"from", historyPhone(c)},
                             {"to", cid()},
                             {"id", "H" + std::to_string(c)},
                             {"text", "earlier"},
                             {"repeat", 10}});
    control("bootstrap", {{"account", cid()}, {"hold", true}, {"chatsPerBatch", 1}});

    // Dropped right after the scan: the device was linked and logs in on its next connection.
    st_ = std::make_unique<e2e::EventStream>(svc_->port());
    device_ = e2e::ScanQr(sandbox_, *st_, cid().substr(0, cid().find('@')));
    ASSERT_FALSE(device_.empty());
    drop();
    expectLoginAgain();
    ASSERT_FALSE(HasFatalFailure());

    // Dropped while the batches come, at random moments.
    FrontEnd front(std::move(st_), svc_->port(), cid(), {historyPhone(0) + "@s.whatsapp.net"});
    control("bootstrap/release", {{"device", device_}});
    std::uniform_int_distribution<int> gap(0, 400);
    for (int i = 0; i < sizes.historyDrops; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random())));
        drop();
    }
    const int expected = sizes.historyChats * 10;
    const auto count = [&] {
        return std::stoi(sql("select count(*) from whats_chat_message where msg_id like 'H%'"));
    };
    EXPECT_TRUE(support::Eventually([&] { return count() == expected && pending() == 0; }, 120s))
        << count() << " of " << expected << " stored, " << pending() << " pending";
    front.Stop();
    EXPECT_EQ(sql("select count(*) from (select msg_id from whats_chat_message group by msg_id "
                  "having count(*)>1)"),
              "0\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_list where chat_jid like '86137%'"),
              std::to_string(sizes.historyChats) + "\n");
}

// The faults a send can meet; the answer must say what became of it.
enum class Fault { None, Refused, RefusedToTheEnd, Dropped, UploadFails };

TEST_F(NetworkFaults, SendsUnderFaultsAnswerWhatBecameOfThem) {
    const Sizes& sizes = RunSizes();
    start();
    pair();
    ASSERT_FALSE(HasFatalFailure());
    FrontEnd front(std::move(st_), svc_->port(), cid(), {Contacts()[0].phone + "@s.whatsapp.net"});
    support::TempDir files("reliability-send");
    const std::string picture = (files.path() / "p.jpg").string();
    std::ofstream(picture, std::ios::binary) << std::string(64 * 1024, 'p');
    const std::string to = Contacts()[0].phone + "@s.whatsapp.net";

    struct Outcome {
        std::string text;
        Fault fault;
        bool success;
        std::string id;
    };
    std::vector<Outcome> outcomes;
    // Each drop soon after a login doubles the client's pause before it connects again (up to 30
    // seconds), so the drops are counted out; the other faults share the remaining sends.
    std::vector<Fault> faults(static_cast<std::size_t>(sizes.sendDrops), Fault::Dropped);
    const Fault others[] = {Fault::None, Fault::Refused, Fault::RefusedToTheEnd,
                            Fault::UploadFails};
    while (static_cast<int>(faults.size()) < sizes.sends)
        faults.push_back(others[faults.size() % 4]);
    std::shuffle(faults.begin(), faults.end(), random());
    std::uniform_int_distribution<int> refusals(1, 19), moment(0, 30);
    for (int i = 0; i < sizes.sends; ++i) {
        const Fault fault = faults[static_cast<std::size_t>(i)];
        const std::string text = "send " + std::to_string(i);
        const bool image = fault == Fault::UploadFails || i % 3 == 0;
        if (fault == Fault::Refused || fault == Fault::RefusedToTheEnd)
            control("faults", {{"device", device_},
                               {"op", "send"},
                               {"count", fault == Fault::Refused ? refusals(random()) : 20}});
        if (fault == Fault::UploadFails)
            control("faults", {{"device", device_}, {"op", "upload"}, {"count", 1}});
        std::thread dropper;
        if (fault == Fault::Dropped) {
            dropper = std::thread([&, wait = moment(random())] {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                drop();
            });
        }
        const json body = {{"Jid", device_},
                           {"To_jid", to},
                           {"Type", image ? 3 : 1},
                           {"Text", text},
                           {"File_url", image ? picture : ""}};
        auto r = support::Request(svc_->port(), "POST", "/api/send", body.dump(), {}, 120s);
        if (dropper.joinable())
            dropper.join();
        const json answer = json::parse(r.Body, nullptr, false);
        const bool success = r.Status == 200 && answer.value("code", "") == "001";
        outcomes.push_back(
            {text, fault, success, success ? answer["data"].get<std::string>() : ""});
        if (fault == Fault::Dropped) {
            // The session comes back before the next send: drops soon after a login make the
            // client back off, up to 30 seconds before it tries again.
            EXPECT_TRUE(support::Eventually(
                [&] {
                    for (const auto& d :
                         json::parse(sandbox_.Request("GET", "/sandbox/devices").Body))
                        if (d.value("jid", "") == device_)
                            return d.value("online", false);
                    return false;
                },
                45s));
        }
    }
    front.Stop();

    const auto sent = sentTexts();
    std::map<Fault, int> failures;
    for (const auto& o : outcomes) {
        SCOPED_TRACE(o.text);
        const auto it = sent.find(o.text);
        const int copies = it == sent.end() ? 0 : it->second;
        failures[o.fault] += o.success ? 0 : 1;
        if (o.success) {
            EXPECT_GE(copies, 1) << "answered success, but the network never took it";
            EXPECT_EQ(sql("select count(*) from whats_chat_message where msg_id='" + o.id + "'"),
                      "1\n");
        } else {
            EXPECT_EQ(copies, 0) << "answered failure, but the network took it";
        }
        EXPECT_EQ(storedWith(o.text), o.success ? 1 : 0);
        if (o.fault == Fault::None || o.fault == Fault::Refused) {
            EXPECT_TRUE(o.success) << "fewer refusals than attempts must end in success";
        }
        if (o.fault == Fault::RefusedToTheEnd || o.fault == Fault::UploadFails) {
            EXPECT_FALSE(o.success);
        }
    }
    std::cout << outcomes.size() << " sends; failed: " << failures[Fault::RefusedToTheEnd]
              << " of those refused to the end, " << failures[Fault::UploadFails]
              << " with the upload failing, " << failures[Fault::Dropped]
              << " with the connection dropped" << std::endl;
}

}  // namespace
}  // namespace reliability
