#include "isqlLite/whatsReceiveEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"
#include "support/scriptedClient.h"
#include "wa/client.h"

namespace {

// An event of the kind the test names, with a fixed JSON form or a conversion that fails.
class FakeEvent : public isqlLite::JournalEvent {
  public:
    // Passing no JSON makes ToJson throw, which is how a test asks for a failed conversion.
    FakeEvent(std::string type, std::optional<std::string> json)
        : type_(std::move(type)), json_(std::move(json)) {}
    std::string TypeName() const override { return type_; }
    std::string ToJson() const override {
        if (!json_)
            throw std::runtime_error("json: unsupported value");
        return *json_;
    }

  private:
    std::string type_;
    std::optional<std::string> json_;
};

// A client paired as the given device, or not paired at all.
std::unique_ptr<support::ScriptedClient> clientOf(std::optional<wa::JID> jid) {
    auto c = std::make_unique<support::ScriptedClient>();
    c->loggedIn = jid.has_value();
    c->jid = std::move(jid);
    return c;
}

// A fresh database and log folder in a home of its own.
class EventJournal : public storetest::StoreTest {
  protected:
    struct JournalRow {
        std::string myJid, name, content;
        bool timesSet = false;
        bool operator==(const JournalRow&) const = default;
        friend void PrintTo(const JournalRow& r, std::ostream* os) {
            *os << "{" << r.myJid << ", " << r.name << ", " << r.content
                << (r.timesSet ? ", times set}" : ", times not set}");
        }
    };
    std::vector<JournalRow> rows() {
        std::vector<JournalRow> out;
        auto done = db_->Query(
            "select my_jid,name,content,created_time is not null and created_time=updated_time "
            "and deleted_time is null from whats_receive_event order by id",
            {}, [&](const isqlLite::Row& r) -> std::expected<void, isqlLite::Error> {
                out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Bool(3)});
                return {};
            });
        EXPECT_TRUE(done);
        return out;
    }
};

const wa::JID kDevice{"8613800000000", 0, 7, 0, "s.whatsapp.net"};

TEST_F(EventJournal, EveryEventBecomesOneRow) {
    const auto paired = clientOf(kDevice);
    const auto pairing = clientOf(std::nullopt);
    const FakeEvent message("Message", R"({"Info":{"ID":"3EB0"},"Text":"it's <b>"})");
    const FakeEvent qr("QR", R"({"Codes":["2@abc"]})");
    const FakeEvent connected("Connected", "{}");

    struct Case {
        const isqlLite::JournalEvent* evt;
        const wa::Client* client;
        JournalRow want;
    };
    const Case cases[] = {
        // The account is the device's short JID, without the device number.
        {&message,
         paired.get(),
         {"8613800000000@s.whatsapp.net", "Message", R"({"Info":{"ID":"3EB0"},"Text":"it's <b>"})",
          true}},
        // A QR pairing still running has no account yet.
        {&qr, pairing.get(), {"", "QR", R"({"Codes":["2@abc"]})", true}},
        {&connected, nullptr, {"", "Connected", "{}", true}},
        // An empty event is still journalled; the dispatch stops on it afterwards.
        {nullptr, paired.get(), {"8613800000000@s.whatsapp.net", "", "null", true}},
    };
    std::vector<JournalRow> want;
    for (const Case& c : cases) {
        isqlLite::SaveWhatsRecevieEvent(c.evt, c.client);
        want.push_back(c.want);
    }
    EXPECT_EQ(rows(), want);
    EXPECT_TRUE(logs().empty());
}

TEST_F(EventJournal, AnEventThatCannotBeConvertedIsLoggedAndSkipped) {
    const auto paired = clientOf(kDevice);
    const FakeEvent broken("HistorySync", std::nullopt);

    EXPECT_NO_THROW(isqlLite::SaveWhatsRecevieEvent(&broken, paired.get()));

    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(logs(), std::vector<std::string>{"保存whatsapp事件失败,json: unsupported value"});
}

TEST_F(EventJournal, AFailedInsertIsLogged) {
    ASSERT_TRUE(db_->Exec("drop table whats_receive_event", {}));
    const FakeEvent connected("Connected", "{}");

    EXPECT_NO_THROW(isqlLite::SaveWhatsRecevieEvent(&connected, nullptr));

    auto written = logs();
    ASSERT_EQ(written.size(), 1u);
    // Only the prefix is fixed. The rest comes from the database, so the test asks no more of it
    // than to name the table.
    EXPECT_TRUE(written[0].starts_with("插入接收的whatsapp事件失败")) << written[0];
    EXPECT_NE(written[0].find("whats_receive_event"), std::string::npos) << written[0];
}

}  // namespace
