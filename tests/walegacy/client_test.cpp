// The earlier generation's client against a real network server in the test process: the network
// speaks the current schema, the client decodes with the earlier one and sends with the earlier
// send shape.
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "wa/messageJson.h"
#include "wa/networkHarness.h"
#include "wa/schema.h"
#include "wa/send.h"

namespace watest {
namespace {

// The member names and unknown-field expectations below hold under the earlier schema alone, so a
// build against the current one stops here instead of failing later in scattered checks.
static_assert(wa::LegacySchema, "this program must build against the earlier schema");

using wa::events::Connected;
using wa::events::Disconnected;
using wa::events::LoggedOut;
using wa::events::Message;
using wa::events::Receipt;

constexpr const char* kPhone = "8613800000001";
constexpr const char* kContact = "8613900000002";

// The parse result is dereferenced unchecked, so phone must be a plain number that makes a valid
// JID.
wa::JID user(const std::string& phone) {
    return *wa::ParseJID(phone + "@s.whatsapp.net");
}

// Compact text without spaces, so a whole message can be compared with a single literal and an
// extra member would show.
std::string jsonOf(const Message& m) {
    return wa::MessageToJson(*m.Message).dump();
}

TEST_F(NetworkTest, LegacyPairsByQrAndResumesTheStoredDevice) {
    wa::JID jid;
    {
        // The inner block ends the first client and its recorder before the resume. Just the JID
        // is carried out, so the second client has to find its identity in the store.
        Recorder rec;
        auto client = Pair(kPhone, rec);
        ASSERT_TRUE(client->IsLoggedIn());
        jid = *client->DeviceJID();
        EXPECT_EQ(jid.User, kPhone);
        EXPECT_TRUE(rec.Next<wa::events::HistorySync>()) << "the bootstrap batch decodes";
        client->Disconnect();
    }
    Recorder rec;
    auto client = Resume(jid, rec);
    ASSERT_TRUE(client);
    // This asks the network's own log rather than the client: exactly one connect entry is filed
    // under this device, and it went through.
    auto log = Http("GET", Base() + "/sandbox/log?kind=connect&device=" + jid.String());
    ASSERT_EQ(log.body.size(), 1u);
    EXPECT_EQ(log.body[0]["ok"], true);
}

// What the network hands to the device, and what the earlier client makes of it.
struct Incoming {
    // Labels the failing case in the trace.
    const char* name;
    const char* route;
    json body;
    // Runs after the route has answered 200 and takes the resulting event from the shared
    // recorder. A case that left its event behind would hand it to the next case.
    std::function<void(Recorder&)> check;
};

TEST_F(NetworkTest, LegacyDecodesWhatTheNetworkSends) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const std::vector<Incoming> cases = {
        {"text",
         "messages",
         {{"from", kContact}, {"to", kPhone}, {"text", "hello"}, {"id", "T1"}},
         [](Recorder& r) {
             auto m = r.Next<Message>();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->Info.ID, "T1");
             // The network was given a bare phone number; the event carries the full JID built
             // from it.
             EXPECT_EQ(m->Info.Sender, user(kContact));
             EXPECT_FALSE(m->Info.IsFromMe);
             EXPECT_EQ(jsonOf(*m), R"({"conversation":"hello"})");
         }},
        {"current-only member",
         "messages",
         {{"from", kContact},
          {"to", kPhone},
          {"message",
           {{"conversation", "see poll"},
            {"pollCreationMessageV3",
             {{"name", "Lunch?"}, {"options", {{{"optionName", "A"}}}}}}}}},
         [](Recorder& r) {
             auto m = r.Next<Message>();
             ASSERT_TRUE(m);
             EXPECT_EQ(m->Message->conversation(), "see poll");
             EXPECT_EQ(wa::FirstPresentMember(*m->Message), "conversation");
             // Protobuf keeps fields its schema does not know in a separate set, which is
             // reachable through reflection and not through the generated accessors.
             const auto& unknown = m->Message->GetReflection()->GetUnknownFields(*m->Message);
             ASSERT_EQ(unknown.field_count(), 1);
             EXPECT_EQ(unknown.field(0).number(), 54) << "kept as an unknown member";
             // The JSON is built from known members, so the poll is missing here although the
             // decoded message still holds it.
             EXPECT_EQ(jsonOf(*m), R"({"conversation":"see poll"})");
         }},
        {"receipt",
         "receipts",
         {{"from", kContact}, {"to", kPhone}, {"ids", {"T1"}}, {"type", "read"}},
         [](Recorder& r) {
             auto e = r.Next<Receipt>();
             ASSERT_TRUE(e);
             EXPECT_EQ(e->Type, "read");
             EXPECT_EQ(e->Chat, user(kContact));
             EXPECT_EQ(e->MessageIDs, std::vector<std::string>{"T1"});
         }},
    };
    // The cases run in order on one client. An ASSERT inside a check returns from that lambda
    // alone, so the loop still goes on to the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = Control(c.route, c.body);
        ASSERT_EQ(sent.status, 200) << sent.body.dump();
        c.check(rec);
    }
}

TEST_F(NetworkTest, LegacySendShapeReachesTheContact) {
    Recorder mine, theirs;
    auto client = Pair(kPhone, mine);
    auto contact = Pair(kContact, theirs);
    waproto::Message out;
    out.set_conversation("from the earlier client");
    // An ID given by the caller is used as it stands and must come back in the result and on the
    // contact's side.
    auto res = wa::SendMessage(*client, user(kContact), "LEG1", out);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->ID, "LEG1");
    auto got = theirs.Next<Message>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Info.ID, "LEG1");
    // In the contact's view the chat is named after the sender, so it is kPhone here and not
    // kContact.
    EXPECT_EQ(got->Info.Chat, user(kPhone));
    EXPECT_EQ(got->Message->conversation(), "from the earlier client");
    auto generated = wa::SendMessage(*client, user(kContact), "", out);
    ASSERT_TRUE(generated);
    EXPECT_FALSE(generated->ID.empty()) << "an empty ID is generated";
}

TEST_F(NetworkTest, LegacyMediaRoundTripWithEarlierFieldNames) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const std::string content = "a picture of the earlier generation";
    auto up = client->Upload(content, wa::MediaType::Image);
    ASSERT_TRUE(up) << up.error();

    // The network writes the current generation's names; the earlier client reads its own.
    auto sent = Control("messages", {{"from", kContact},
                                     {"to", kPhone},
                                     {"message",
                                      {{"imageMessage",
                                        {{"URL", up->URL},
                                         {"directPath", up->DirectPath},
                                         {"mediaKey", base::Base64Encode(up->MediaKey)},
                                         {"fileSHA256", base::Base64Encode(up->FileSHA256)},
                                         {"fileEncSHA256", base::Base64Encode(up->FileEncSHA256)},
                                         {"fileLength", up->FileLength}}}}}});
    ASSERT_EQ(sent.status, 200) << sent.body.dump();
    auto m = rec.Next<Message>();
    ASSERT_TRUE(m);
    const auto& img = m->Message->imagemessage();
    EXPECT_EQ(img.url(), up->URL);
    EXPECT_EQ(img.filesha256(), up->FileSHA256);
    auto record = wa::MessageToJson(*m->Message)["imageMessage"];
    EXPECT_EQ(record["url"], up->URL);
    EXPECT_EQ(record["fileSha256"], base::Base64Encode(up->FileSHA256));
    EXPECT_EQ(record["fileEncSha256"], base::Base64Encode(up->FileEncSHA256));
    auto down = wa::DownloadAny(*client, *m->Message);
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(*down, content);
}

TEST_F(NetworkTest, LegacyReconnectsAfterADropAndLogsOutWhenUnlinked) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    // Has to be switched on before the drop below, or nothing would bring the connection back.
    client->EnableAutoReconnect(true);
    auto jid = *client->DeviceJID();
    ASSERT_EQ(Control("events", {{"device", jid.String()}, {"kind", "disconnect"}}).status, 200);
    EXPECT_TRUE(rec.Next<Disconnected>());
    EXPECT_TRUE(rec.Next<Connected>()) << "reconnected by itself";

    ASSERT_EQ(Control("events", {{"device", jid.String()}, {"kind", "logout"}}).status, 200);
    auto out = rec.Next<LoggedOut>();
    ASSERT_TRUE(out);
    // The logout arrived on a running connection, not as the answer to a connect attempt.
    EXPECT_FALSE(out->OnConnect);
    EXPECT_FALSE(client->IsLoggedIn());
    auto stored = store_->GetDevice(jid);
    // Two levels: the outer result says that the lookup itself worked, the inner one whether a
    // device was found. A failing store must not pass for a removed device.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << "the unlinked device leaves the store";
}

}  // namespace
}  // namespace watest
