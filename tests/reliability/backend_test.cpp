// The backend away, first unreachable (nothing listens where it was), then refusing every record
// (500), while messages arrive; then back: every queued task reaches it, and none twice once it
// was accepted. The sync jobs run at a fast pace, so that a short absence is many passes.
#include <gtest/gtest.h>

#include <map>

#include "forwarder.h"
#include "support/eventually.h"
#include "whole.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace reliability {
namespace {

const std::string kUpsert = "/whatsapp/whatsChatMessage/upsert";

class BackendAway : public Whole {
  protected:
    void SetUp() override {
        Whole::SetUp();
        backendUrl_ = "https://127.0.0.1:" + std::to_string(forwarder_.Port());
        start();
        pair();
    }

    // count texts from the contacts, in bursts; their IDs are noted.
    void arrive(const std::string& prefix, int count) {
        for (int sent = 0, n = 0; sent < count; ++n) {
            const int copies = std::min(10, count - sent);
            const std::string id = prefix + std::to_string(n);
            control("messages", {{"from", Contacts()[n % 3].phone},
                                 {"to", cid()},
                                 {"id", id},
                                 {"text", "while away " + id},
                                 {"repeat", copies}});
            for (int i = 0; i < copies; ++i)
                ids_.push_back(id + (i == 0 ? "" : "-" + std::to_string(i)));
            sent += copies;
        }
    }

    int upserts() { return static_cast<int>(json::parse(sandbox_.Requests(kUpsert)).size()); }

    Forwarder forwarder_{sandbox_.BackendPort()};
    std::vector<std::string> ids_;
};

TEST_F(BackendAway, EveryQueuedTaskIsDeliveredOnceItIsBack) {
    const Sizes& sizes = RunSizes();
    const int half = sizes.awayMessages / 2;
    FrontEnd front(std::move(st_), svc_->port(), cid(), {Contacts()[0].phone + "@s.whatsapp.net"});

    // Unreachable: the messages are stored and queued, every pass fails to connect.
    forwarder_.Down();
    arrive("U", half);
    EXPECT_TRUE(support::Eventually([&] { return queued().size() == ids_.size(); }, 60s))
        << queued().size() << " of " << ids_.size() << " queued";
    std::this_thread::sleep_for(sizes.away);
    EXPECT_EQ(upserts(), 0);

    // Reachable but refusing: every record is answered 500 and stays queued.
    sandbox_.AddRule(json{{"path", kUpsert}, {"status", 500}}.dump());
    forwarder_.Up();
    arrive("F", sizes.awayMessages - half);
    std::this_thread::sleep_for(sizes.away);
    const int refused = upserts();
    EXPECT_GT(refused, 0) << "the job never came back to the backend";
    EXPECT_EQ(queued().size(), ids_.size());

    // Back: the rule that answers as the backend does replaces the refusing one.
    sandbox_.AddRule(json{{"path", kUpsert}, {"status", 200}}.dump());
    const int backAt = upserts();
    const auto limit = sizes.pace * static_cast<int>(ids_.size()) * 20 + 60s;
    EXPECT_TRUE(support::Eventually([&] { return queued().empty(); }, limit))
        << queued().size() << " still queued";
    front.Stop();

    // What came after the backend was back was accepted: each record once, every one by then.
    const auto requests = json::parse(sandbox_.Requests(kUpsert));
    std::map<std::string, int> accepted, all;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        for (const auto& record : json::parse(requests[i].value("body", ""))) {
            ++all[record.value("msgId", "")];
            if (static_cast<int>(i) >= backAt)
                ++accepted[record.value("msgId", "")];
        }
    }
    for (const auto& id : ids_) {
        EXPECT_TRUE(all.contains(id)) << id << " never reached the backend";
        EXPECT_LE(accepted[id], 1) << id << " was sent again after the backend accepted it";
    }
    std::cout << ids_.size() << " messages, " << refused << " refused records, "
              << requests.size() - static_cast<std::size_t>(backAt)
              << " records after the backend was back" << std::endl;
}

}  // namespace
}  // namespace reliability
