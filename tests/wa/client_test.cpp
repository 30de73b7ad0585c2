// The client library against a real network server in the test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "networkHarness.h"
#include "wa/schema.h"
#include "wa/send.h"

namespace watest {
namespace {

using wa::events::Connected;
using wa::events::Disconnected;
using wa::events::LoggedOut;
using wa::events::Message;
using wa::events::OfflineSyncCompleted;
using wa::events::Receipt;
using wa::events::StreamError;

// Digits only, as they appear in a JID's User. The tests add "+" for number lookups and
// "@s.whatsapp.net" for a full JID.
constexpr const char* kPhone = "8613800000001";
constexpr const char* kContact = "8613900000002";

// An event without a message body gives an empty text, so a comparison fails normally instead of
// following a null pointer.
std::string text(const Message& m) {
    return m.Message ? m.Message->conversation() : "";
}

TEST_F(NetworkTest, PairingStoresTheDeviceAndLogsIn) {
    // Declared before the client, here and in the other tests, so that it is destroyed after the
    // client it was handed to.
    Recorder rec;
    auto client = Pair(kPhone, rec);
    ASSERT_TRUE(client->IsLoggedIn());
    auto jid = client->DeviceJID();
    ASSERT_TRUE(jid);
    EXPECT_EQ(jid->User, kPhone);
    // Device 0 would be the phone itself; a linked device has a number of its own.
    EXPECT_NE(jid->Device, 0);

    // The result has two layers: the outer one tells whether the store could be read, the inner
    // one whether the device was found. Both need a check before the device is used.
    auto stored = store_->GetDevice(*jid);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(*stored) << "a paired device is in the store";
    EXPECT_EQ((*stored)->PushName(), std::string("P") + kPhone);
    EXPECT_TRUE(rec.Next<wa::events::HistorySync>()) << "a new device gets its bootstrap batch";
}

// A history larger than a frame (here 20 MB in one chat) reaches a new device in several
// batches on the connection it logged in on.
TEST_F(NetworkTest, AHistoryLargerThanAFrameArrivesInBatches) {
    Control("accounts", {{"phone", kPhone}});
    // Sent before any device is paired, so these messages can reach the new device only as
    // history: 50 times 400000 bytes make the 20 MB.
    auto sent = Control(
        "messages",
        {{"from", kContact}, {"to", kPhone}, {"text", std::string(400000, 'h')}, {"repeat", 50}});
    ASSERT_EQ(sent.status, 200) << sent.body.dump();
    Recorder rec;
    auto client = Pair(kPhone, rec);
    int messages = 0;
    // How the messages are split is left open; only their sum counts. A missing batch ends the
    // test after 10 seconds and tells how far the history got.
    while (messages < 50) {
        auto batch = rec.Next<wa::events::HistorySync>(10s);
        ASSERT_TRUE(batch) << "history stopped after " << messages << " messages";
        for (const auto& conversation : batch->Data->conversations())
            messages += conversation.messages_size();
    }
    EXPECT_EQ(messages, 50);
    // The total alone would not show whether the client lost its connection midway and fetched the
    // rest on another one, so the recorded event names are searched as well.
    const auto seen = rec.Pending();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Disconnected"), 0) << "no reconnect";
}

class QrTimingTest : public NetworkTest {
  protected:
    sandbox::NetworkOptions NetOptions() override {
        // Starts from the harness's options, so that only the timing and number of the codes
        // differ from the other tests.
        auto o = NetworkTest::NetOptions();
        o.QrFirstSeconds = 0.3;
        o.QrNextSeconds = 0.15;
        // Three codes lasting 0.3, 0.15 and 0.15 seconds run out after about 0.6 seconds, far
        // inside the 5 seconds the test allows for each item.
        o.QrCodes = 3;
        return o;
    }
};

TEST_F(QrTimingTest, NewCodeAfterEachExpiryThenTimeout) {
    Recorder rec;
    auto client = NewClient(store_->NewDevice(), rec, Options());
    // The channel is asked for before Connect, so that the first code cannot be missed.
    auto qr = client->GetQRChannel();
    ASSERT_TRUE(qr);
    ASSERT_TRUE(client->Connect());
    std::vector<std::string> codes;
    std::optional<wa::QRChannelItem> item;
    // The loop ends on the first item that is no code or when nothing comes in 5 seconds. The
    // assertion on item after it tells these two apart.
    while ((item = (*qr)->NextFor(5s)) && item->Event == "code")
        codes.push_back(item->Code);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Event, "timeout");
    EXPECT_EQ(codes.size(), 3u);
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 3u) << "codes differ";
    EXPECT_FALSE((*qr)->Next()) << "the channel closes after the timeout";
    EXPECT_FALSE(client->DeviceJID());
    // An expired code can no longer be scanned.
    Control("accounts", {{"phone", kPhone}});
    // The account was created just before, so the refusal is about the expired code and not about
    // an unknown phone.
    EXPECT_EQ(Control("scan", {{"phone", kPhone}, {"qr", codes.front()}}).status, 404);
}

TEST_F(NetworkTest, QrChannelOnlyBeforeConnectingAnUnpairedDevice) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    // This client is already paired and logged in, so there is nothing to scan. The unpaired case,
    // with the channel requested ahead of Connect, is what the QR timing test goes through.
    EXPECT_FALSE(client->GetQRChannel()) << "paired device";
}

TEST_F(NetworkTest, StoredDeviceResumesWithItsKeyAndAWrongKeyIsRefused) {
    // Kept outside the blocks because the JID is all that passes from one client to the next. Each
    // client is destroyed at the end of its block, and the later one must find the device in the
    // store.
    wa::JID jid;
    {
        Recorder rec;
        auto client = Pair(kPhone, rec);
        jid = *client->DeviceJID();
        // Disconnected before the device is resumed, since a second connection of the same device
        // would replace this one with a conflict.
        client->Disconnect();
    }
    {
        Recorder rec;
        auto client = Resume(jid, rec);
        ASSERT_TRUE(client);
        client->Disconnect();
    }
    // Another store claims the same JID with a key of its own.
    auto other = OpenStore("other.db");
    auto impostor = other->NewDevice();
    ASSERT_TRUE(impostor->SetPaired(jid, "", "", ""));
    Recorder rec;
    auto client = NewClient(impostor, rec, Options());
    // Connecting itself succeeds, as the connection opens before the login is decided. The refusal
    // comes afterwards as an event.
    ASSERT_TRUE(client->Connect());
    auto out = rec.Next<LoggedOut>();
    ASSERT_TRUE(out);
    // OnConnect tells a refused login from an unlinking during a running connection, which gives
    // false in the unlink test.
    EXPECT_TRUE(out->OnConnect);
    EXPECT_FALSE(client->IsLoggedIn());
    auto gone = other->GetDevice(jid);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << "a refused device leaves the store";
    // Both stores hold the same JID, so this shows that the removal went to the refused client's
    // own store.
    auto still = store_->GetDevice(jid);
    EXPECT_TRUE(still && *still) << "the real device is untouched";
}

TEST_F(NetworkTest, ConnectFailsWhenNoServerListens) {
    Recorder rec;
    auto opts = Options();
    // Nothing is expected to listen on port 1, so the connection is refused and Connect itself
    // must return the error.
    opts.ServerURL = "ws://127.0.0.1:1/ws";
    auto client = NewClient(store_->NewDevice(), rec, opts);
    auto r = client->Connect();
    EXPECT_FALSE(r);
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(NetworkTest, MessagesReachTheDeviceAndFromMeCopiesTheOtherDevice) {
    Recorder a, b;
    auto first = Pair(kPhone, a);
    auto second = Pair(kPhone, b);
    ASSERT_NE(first->DeviceJID()->Device, second->DeviceJID()->Device);

    auto sent = Control("messages", {{"from", kContact}, {"to", kPhone}, {"text", "hello"}});
    ASSERT_EQ(sent.status, 200) << sent.body.dump();
    // Both devices belong to one account, and each must get its own copy with the same message ID.
    for (Recorder* r : {&a, &b}) {
        auto m = r->Next<Message>();
        ASSERT_TRUE(m);
        EXPECT_EQ(text(*m), "hello");
        EXPECT_FALSE(m->Info.IsFromMe);
        EXPECT_EQ(m->Info.Chat.ShortString(), std::string(kContact) + "@s.whatsapp.net");
        EXPECT_EQ(m->Info.ID, sent.body["id"].get<std::string>());
    }

    waproto::Message out;
    out.set_conversation("reply");
    auto to = *wa::ParseJID(std::string(kContact) + "@s.whatsapp.net");
    // The last argument sets the message ID. Getting the same one back shows that the client did
    // not generate another.
    auto res = wa::SendMessage(*first, to, out, {"MYID1"});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->ID, "MYID1");
    EXPECT_GT(res->Timestamp, 0);
    // Read from the second device's recorder: the sending device knows its own message, the
    // account's other one learns of it through this copy. Its chat is the contact, not the account
    // that sent it.
    auto copy = b.Next<Message>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->Info.IsFromMe);
    EXPECT_EQ(copy->Info.Chat, to);
    EXPECT_EQ(text(*copy), "reply");

    auto log = Http("GET", Base() + "/sandbox/log?kind=message");
    // One entry, although two messages went through: the log lists what clients sent, and the
    // first message was put in through Control.
    ASSERT_EQ(log.body.size(), 1u);
    EXPECT_EQ(log.body[0]["message"]["conversation"], "reply");
    EXPECT_EQ(log.body[0]["to"], to.String());
}

// WhatsApp carries whatever bytes a text holds: one that is not valid UTF-8 reaches its
// recipient as sent, the sender keeps its connection, and the activity log (JSON) shows
// replacement characters where the bytes were.
TEST_F(NetworkTest, ATextThatIsNotUtf8IsDeliveredAndTheSenderStaysConnected) {
    Recorder a, b;
    auto sender = Pair(kPhone, a);
    auto receiver = Pair(kContact, b);
    const auto to = *wa::ParseJID(std::string(kContact) + "@s.whatsapp.net");
    // The byte c3 opens a two-byte character, but a space follows, and ff occurs nowhere in UTF-8.
    // The log therefore shows two replacement characters with the space between them intact.
    const std::string bytes = "caf\xc3 \xff!";
    waproto::Message bad;
    bad.set_conversation(bytes);
    auto sent = wa::SendMessage(*sender, to, bad, {"BAD1"});
    ASSERT_TRUE(sent) << sent.error();
    auto got = b.Next<Message>();
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), bytes);

    waproto::Message fine;
    fine.set_conversation("still here");
    // A second message on the same client shows that the first one did not cost it the connection.
    // The event check below also rules out a quick reconnect in between.
    EXPECT_TRUE(wa::SendMessage(*sender, to, fine, {"OK1"})) << "the connection survived";
    const auto seen = a.Pending();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Disconnected"), 0) << "no reconnect";

    auto log = Http("GET", Base() + "/sandbox/log?kind=message");
    ASSERT_EQ(log.body.size(), 2u) << log.body.dump();
    EXPECT_EQ(log.body[0]["message"]["conversation"], std::string("caf\uFFFD \uFFFD!"));
}

TEST_F(NetworkTest, EventsWhileAwayArriveAfterReconnectInOrder) {
    wa::JID jid;
    {
        Recorder rec;
        auto client = Pair(kPhone, rec);
        jid = *client->DeviceJID();
        // The device has to be away before the two messages are sent, or they would be delivered
        // live and nothing would be queued.
        client->Disconnect();
        EXPECT_FALSE(client->IsConnected());
    }
    for (const char* t : {"one", "two"})
        ASSERT_EQ(Control("messages", {{"from", kContact}, {"to", kPhone}, {"text", t}}).status,
                  200);
    Recorder rec;
    auto client = NewClient(*store_->GetDevice(jid), rec, Options());
    ASSERT_TRUE(client->Connect());
    auto one = rec.Next<Message>();
    auto two = rec.Next<Message>();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(text(*one), "one");
    EXPECT_EQ(text(*two), "two");
    auto done = rec.Next<OfflineSyncCompleted>();
    ASSERT_TRUE(done);
    // At least two, for the two messages; the test leaves room for other events in the queue.
    EXPECT_GE(done->Count, 2);
    // Ends this connection before the third client logs in as the same device, so that the last
    // part sees an ordinary reconnect and no conflict.
    client->Disconnect();

    // Acknowledged events are not delivered again.
    Recorder again;
    auto third = NewClient(*store_->GetDevice(jid), again, Options());
    ASSERT_TRUE(third->Connect());
    auto next = again.Next<OfflineSyncCompleted>();
    ASSERT_TRUE(next);
    // Zero is exact here: both messages were taken by the previous connection, so the completion
    // event must report an empty queue.
    EXPECT_EQ(next->Count, 0);
}

TEST_F(NetworkTest, ReceiptsCarryTypeAndIds) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    // Each receipt is awaited before the next is sent, so a type that arrives changed is reported
    // in its own round.
    for (const char* type : {"", "read", "played"}) {
        ASSERT_EQ(Control("receipts", {{"from", kContact},
                                       {"to", kPhone},
                                       {"chat", kContact},
                                       {"ids", {"A1", "A2"}},
                                       {"type", type}})
                      .status,
                  200);
        auto r = rec.Next<Receipt>();
        ASSERT_TRUE(r) << type;
        EXPECT_EQ(r->Type, type);
        EXPECT_EQ(r->MessageIDs, (std::vector<std::string>{"A1", "A2"}));
        EXPECT_EQ(r->Sender.User, kContact);
    }
}

TEST_F(NetworkTest, DroppedConnectionReconnectsAndConnectsAgain) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    client->EnableAutoReconnect(true);
    auto jid = client->DeviceJID()->String();
    // Drops the connection from the network's side. A call to Disconnect on the client would
    // instead end its reconnecting, as the wait test shows.
    ASSERT_EQ(Control("events", {{"device", jid}, {"kind", "disconnect"}}).status, 200);
    EXPECT_TRUE(rec.Next<Disconnected>());
    EXPECT_TRUE(rec.Next<Connected>()) << "reconnected by itself";
    EXPECT_TRUE(client->IsLoggedIn());

    // Without automatic reconnection the client stays away.
    client->EnableAutoReconnect(false);
    ASSERT_EQ(Control("events", {{"device", jid}, {"kind", "disconnect"}}).status, 200);
    EXPECT_TRUE(rec.Next<Disconnected>());
    // Absence can only be shown for a span of time: half a second without a login is taken as
    // staying away.
    EXPECT_FALSE(rec.Next<Connected>(500ms));
}

// A caller whose request failed for want of a connection waits for the client's own reconnection;
// every such wait ends at its deadline, at a Disconnect, or at once when nothing reconnects.
TEST_F(NetworkTest, AWaitForTheConnectionEndsWithTheLoginOrADisconnect) {
    using Clock = std::chrono::steady_clock;
    Recorder rec;
    auto client = Pair(kPhone, rec);
    client->EnableAutoReconnect(true);
    EXPECT_EQ(client->RequestTimeout(), Options().RequestTimeout);
    // The deadline has already come, so this can be true only when the answer is given from the
    // present state.
    EXPECT_TRUE(client->WaitConnected(Clock::now())) << "connected: no wait";
    const auto jid = client->DeviceJID()->String();

    // The login is refused for a while: the client keeps trying, and the wait with it.
    ASSERT_EQ(Control("faults", {{"device", jid}, {"op", "connect"}, {"count", 3}}).status, 200);
    ASSERT_EQ(Control("events", {{"device", jid}, {"kind", "disconnect"}}).status, 200);
    ASSERT_TRUE(rec.Next<Disconnected>());
    // The device is offline while its logins are refused, so the request fails. The same request
    // succeeds after the wait, which is how a caller is meant to combine the two.
    EXPECT_FALSE(client->IsOnWhatsApp({"+" + std::string(kContact)}));
    EXPECT_TRUE(client->WaitConnected(Clock::now() + 10s));
    EXPECT_TRUE(client->IsLoggedIn());
    EXPECT_TRUE(client->IsOnWhatsApp({"+" + std::string(kContact)}));

    // A login that does not come: the wait ends at its deadline, or at a Disconnect.
    ASSERT_EQ(Control("faults", {{"device", jid}, {"op", "connect"}, {"count", 1000}}).status, 200);
    ASSERT_EQ(Control("events", {{"device", jid}, {"kind", "disconnect"}}).status, 200);
    ASSERT_TRUE(rec.Next<Disconnected>());
    // A thousand refused logins outlast the test, so no login can end this wait and 100 ms later
    // it must give up by itself.
    EXPECT_FALSE(client->WaitConnected(Clock::now() + 100ms));
    const auto began = Clock::now();
    // The wait blocks the test's own thread, so the Disconnect has to come from another one. The
    // 200 ms let the wait begin first.
    std::thread disconnect([&] {
        std::this_thread::sleep_for(200ms);
        client->Disconnect();
    });
    EXPECT_FALSE(client->WaitConnected(began + 60s));
    // The deadline is 60 seconds away, so a return within 30 cannot be the time-out. The wide
    // margin keeps a slow machine from failing the test.
    EXPECT_LT(Clock::now() - began, 30s) << "the Disconnect ended the wait";
    // Destroying a thread that is still joinable ends the program. The join also makes sure that
    // Disconnect is finished before the next wait is tried.
    disconnect.join();
    // Nothing reconnects now: no wait at all.
    EXPECT_FALSE(client->WaitConnected(Clock::now() + 60s));

    // Neither does an unpaired device.
    Recorder other;
    auto unpaired = NewClient(store_->NewDevice(), other, Options());
    EXPECT_FALSE(unpaired->WaitConnected(Clock::now() + 60s));
}

TEST_F(NetworkTest, ASecondConnectionOfTheDeviceReplacesTheFirstForGood) {
    Recorder first;
    auto client = Pair(kPhone, first);
    // Both clients reconnect by themselves, the hard case: if a replaced client did so after a
    // conflict, the two would push each other out again and again.
    client->EnableAutoReconnect(true);
    Recorder second;
    auto other = Resume(*client->DeviceJID(), second);
    ASSERT_TRUE(other);
    other->EnableAutoReconnect(true);

    auto error = first.Next<StreamError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Code, "conflict");
    EXPECT_TRUE(first.Next<Disconnected>());
    // Silence for 2.5 seconds counts as giving up. The checks that follow make sure the second
    // client was the one that stayed.
    EXPECT_FALSE(first.Next<Connected>(2500ms)) << "the replaced client does not fight back";
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(other->IsLoggedIn());
    EXPECT_FALSE(second.Next<Disconnected>(100ms));
}

TEST_F(NetworkTest, UnlinkFromThePhoneLogsOutAndForgetsTheDevice) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    client->EnableAutoReconnect(true);
    // A copy, taken while the device is still linked, to look it up in the store afterwards.
    auto jid = *client->DeviceJID();
    ASSERT_EQ(Control("events", {{"device", jid.String()}, {"kind", "logout"}}).status, 200);
    auto out = rec.Next<LoggedOut>();
    ASSERT_TRUE(out);
    // The unlinking reached a client that was already logged in, unlike the refused login in the
    // wrong-key test.
    EXPECT_FALSE(out->OnConnect);
    auto stored = store_->GetDevice(jid);
    ASSERT_TRUE(stored);
    // The lookup works but finds no device: unlinking must remove the stored entry, not just end
    // the connection.
    EXPECT_FALSE(*stored);
    EXPECT_EQ(client->DeviceJID(), jid) << "the handler can still name the unlinked device";
    EXPECT_FALSE(client->IsLoggedIn());
    EXPECT_FALSE(rec.Next<Connected>(400ms)) << "an unlinked device does not reconnect";
}

TEST_F(NetworkTest, LogoutUnlinksAndRemovesFromTheStore) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    auto jid = *client->DeviceJID();
    // Here the client starts the unlinking itself, so the call returns only its own success and
    // the test then checks three places: the connection, the store and the network's log.
    ASSERT_TRUE(client->Logout());
    EXPECT_FALSE(client->IsConnected());
    auto stored = store_->GetDevice(jid);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    // The entry under this device's JID shows that the network was told, and that the device was
    // not merely deleted locally.
    auto log = Http("GET", Base() + "/sandbox/log?kind=logout&device=" + jid.String());
    EXPECT_EQ(log.body.size(), 1u);
}

TEST_F(NetworkTest, UnansweredRequestTimesOutAndInjectedFaultsFail) {
    Recorder rec;
    auto opts = Options();
    opts.RequestTimeout = 300ms;
    auto client = Pair(kPhone, rec, opts);
    auto to = *wa::ParseJID(std::string(kContact) + "@s.whatsapp.net");
    // With drop set, the request is swallowed and gets no error back, so the shortened
    // RequestTimeout of 300 ms is what ends it.
    ASSERT_EQ(Control("faults", {{"op", "send"}, {"count", 1}, {"drop", true}}).status, 200);
    auto r = client->SendMessageBytes(to, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "request timed out");

    ASSERT_EQ(Control("faults", {{"op", "isOnWhatsApp"}, {"count", 2}, {"error", "boom"}}).status,
              200);
    // The fault was armed for two requests. Both must fail with its text, and the third, after the
    // loop, must go through.
    for (int i = 0; i < 2; ++i) {
        auto f = client->IsOnWhatsApp({"+" + std::string(kContact)});
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), "boom");
    }
    EXPECT_TRUE(client->IsOnWhatsApp({"+" + std::string(kContact)})) << "count used up";
    // Sends again after one time-out and two errors: none of them may have broken the connection.
    EXPECT_TRUE(client->SendMessageBytes(to, "", "")) << "the connection survived";
}

TEST_F(NetworkTest, RequestsFailAtOnceWhenNotConnected) {
    Recorder rec;
    auto client = NewClient(store_->NewDevice(), rec, Options());
    auto r = client->IsOnWhatsApp({"1"});
    ASSERT_FALSE(r);
}

// The network ends a connection that sends a request before its login; such a request never
// goes out.
TEST_F(NetworkTest, ARequestWhilePairingFailsAtOnceAndThePairingGoesOn) {
    Recorder rec;
    // The account must exist before its phone can scan the code further down.
    Control("accounts", {{"phone", kPhone}});
    auto client = NewClient(store_->NewDevice(), rec, Options());
    auto qr = client->GetQRChannel();
    ASSERT_TRUE(qr);
    ASSERT_TRUE(client->Connect());
    auto code = (*qr)->NextFor(5s);
    // Waiting for a code makes sure that the connection is open and the pairing under way, so the
    // request is refused for the missing login and not for a missing connection.
    ASSERT_TRUE(code && code->Event == "code");
    auto r = client->IsOnWhatsApp({"+" + std::string(kContact)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not logged in: the device is not paired yet");
    ASSERT_EQ(Control("scan", {{"phone", kPhone}, {"qr", code->Code}}).status, 200)
        << "the code is still shown";
    // The same code still works and the pairing finishes, which it could not if the early request
    // had reached the network and ended the connection.
    EXPECT_TRUE(rec.Next<wa::events::PairSuccess>());
    EXPECT_TRUE(rec.Next<Connected>());
}

TEST_F(NetworkTest, ARequestRightAfterConnectingWaitsForTheLogin) {
    wa::JID jid;
    {
        Recorder rec;
        // The client is a temporary and is gone after this statement. What remains is a paired
        // device in the store, ready for a fresh connection.
        jid = *Pair(kPhone, rec)->DeviceJID();
    }
    Recorder rec;
    auto client = NewClient(*store_->GetDevice(jid), rec, Options());
    ASSERT_TRUE(client->Connect());
    // Connect returns once the connection is open; the login takes another round trip.
    auto r = client->IsOnWhatsApp({"+" + std::string(kContact)});
    // Success means that the request was held back until the login was through. Sent earlier, it
    // would have made the network end the connection, which the check for Disconnected rules out.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(rec.Next<Connected>());
    EXPECT_FALSE(rec.Next<Disconnected>(300ms));
    EXPECT_TRUE(client->IsLoggedIn());
}

TEST_F(NetworkTest, AHandlerThatThrowsDoesNotStopDelivery) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    int calls = 0;
    client->AddEventHandler([&](const wa::Event& e) {
        // Throws on the first message only, so the second shows whether delivery goes on after a
        // failed handler. The recorder has to see both.
        if (std::holds_alternative<Message>(e) && ++calls == 1)
            throw std::runtime_error("handler fault");
    });
    for (const char* t : {"one", "two"})
        Control("messages", {{"from", kContact}, {"to", kPhone}, {"text", t}});
    auto one = rec.Next<Message>();
    auto two = rec.Next<Message>();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(text(*two), "two");
}

TEST_F(NetworkTest, AccountQueriesGroupsAndPictures) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    Control("accounts", {{"phone", kContact}});
    Control("contacts", {{"account", kPhone}, {"jid", kContact}, {"fullName", "Ann Lee"}});

    // The second number has no account, and the answers are expected in the order of the numbers
    // asked.
    auto on = client->IsOnWhatsApp({"+" + std::string(kContact), "+1999"});
    ASSERT_TRUE(on);
    ASSERT_EQ(on->size(), 2u);
    EXPECT_EQ((*on)[0].Query, "+" + std::string(kContact));
    EXPECT_TRUE((*on)[0].IsIn);
    EXPECT_EQ((*on)[0].Jid.User, kContact);
    EXPECT_FALSE((*on)[1].IsIn);

    auto contactJid = *wa::ParseJID(std::string(kContact) + "@s.whatsapp.net");
    // The address book reaches the device's contact store.
    std::optional<wa::ContactInfo> found;
    // The contact arrives on its own some time after the Control call, so the store is asked up to
    // 50 times, 20 ms apart, about a second in all. If it never comes, the name comparison below
    // fails.
    for (int i = 0; i < 50 && !(found && found->Found); ++i) {
        std::this_thread::sleep_for(20ms);
        auto c = client->Contacts()->GetContact(contactJid);
        ASSERT_TRUE(c);
        found = *c;
    }
    EXPECT_EQ(found->FullName, "Ann Lee");

    // Asked before a picture exists, to see that this is an error with its own text and not an
    // empty result.
    auto none = client->GetProfilePictureInfo(contactJid, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "not set");
    auto set = Control("pictures", {{"jid", kContact}, {"jpegBase64", "/9j/AA=="}});
    ASSERT_EQ(set.status, 200);
    auto pic = client->GetProfilePictureInfo(contactJid, {});
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_EQ(pic->URL, set.body["url"].get<std::string>());
    EXPECT_EQ(Http("GET", pic->URL).status, 200);

    auto group = Control("groups", {{"creator", kContact},
                                    {"subject", "Team"},
                                    {"participants", json::array()},
                                    {"announce", true}});
    ASSERT_EQ(group.status, 200);
    auto joined = client->JoinGroupWithLink(group.body["inviteLink"].get<std::string>());
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->String(), group.body["gid"].get<std::string>());
    auto ev = rec.Next<wa::events::JoinedGroup>();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Info.Name, "Team");
    auto info = client->GetGroupInfo(*joined);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsAnnounce);
    EXPECT_EQ(info->OwnerJid.User, kContact);
    // The group was created without participants, so the two are its creator and the account that
    // joined by the link.
    EXPECT_EQ(info->Participants.size(), 2u);
    auto groups = client->GetJoinedGroups();
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->size(), 1u);
    EXPECT_FALSE(client->JoinGroupWithLink("https://chat.whatsapp.com/nope"));

    // The account leaving shows in the group-info event.
    Control("groups/participants", {{"gid", group.body["gid"]}, {"remove", {kPhone}}});
    auto left = rec.Next<wa::events::GroupInfo>();
    ASSERT_TRUE(left);
    // The removal was requested through Control, yet it reaches the removed device as a leave that
    // names its own account.
    ASSERT_EQ(left->Leave.size(), 1u);
    EXPECT_EQ(left->Leave[0].User, kPhone);
}

TEST_F(NetworkTest, MediaRoundTripAndTamperedChecksFail) {
    Recorder rec;
    auto client = Pair(kPhone, rec);
    const std::string content = "a small picture, pretending to be JPEG";
    auto up = client->Upload(content, wa::MediaType::Image);
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->FileLength, content.size());
    EXPECT_FALSE(up->DirectPath.empty());

    // The message carries everything a recipient needs for the download: where the file lies, the
    // key, and the hashes of its encrypted and plain form.
    waproto::Message m;
    auto* img = m.mutable_imagemessage();
    img->set_url(up->URL);
    img->set_directpath(up->DirectPath);
    img->set_mediakey(up->MediaKey);
    img->set_fileencsha256(up->FileEncSHA256);
    img->set_filesha256(up->FileSHA256);
    auto down = wa::DownloadAny(*client, m);
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(*down, content);

    auto wrongKey = m;
    std::string key = up->MediaKey;
    // Flipping one bit gives a key that surely differs but keeps its length, so the download fails
    // over the content and not over a malformed key.
    key[0] ^= 1;
    wrongKey.mutable_imagemessage()->set_mediakey(key);
    EXPECT_FALSE(wa::DownloadAny(*client, wrongKey));
    auto missing = m;
    // The URL in this copy is still the right one, so the failure also shows that the download
    // goes by the direct path.
    missing.mutable_imagemessage()->set_directpath("/media/image/none.enc");
    EXPECT_FALSE(wa::DownloadAny(*client, missing));
    EXPECT_FALSE(wa::DownloadAny(*client, waproto::Message{})) << "no media member";
}

TEST_F(NetworkTest, ReadMarksReachTheSendersDevices) {
    Recorder a1, a2, b;
    auto first = Pair(kPhone, a1);
    auto second = Pair(kPhone, a2);
    // Noted while the device is connected. It is then away when the message is read, and gets the
    // receipt only after its reconnect further down.
    auto wa2 = *second->DeviceJID();
    second->Disconnect();
    auto reader = Pair(kContact, b);
    const auto aJid = *wa::ParseJID(std::string(kPhone) + "@s.whatsapp.net");
    const auto bJid = *wa::ParseJID(std::string(kContact) + "@s.whatsapp.net");

    waproto::Message hi;
    hi.set_conversation("hi");
    ASSERT_TRUE(wa::SendMessage(*first, bJid, hi, {"R1"}));
    auto got = b.Next<Message>();
    ASSERT_TRUE(got);
    // The read time is a fixed number, so that every receipt derived from this call can be
    // compared with it exactly.
    ASSERT_TRUE(reader->MarkRead({"R1"}, 1700000000, got->Info.Chat, got->Info.Sender));

    // A failed ASSERT in here leaves only the lambda, so the test itself goes on with its next
    // step.
    auto check = [&](Recorder& rec, const wa::JID& chat, const wa::JID& by) {
        auto r = rec.Next<Receipt>();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Type, "read");
        EXPECT_EQ(r->Chat, chat);
        EXPECT_EQ(r->Sender, by);
        EXPECT_EQ(r->MessageIDs, std::vector<std::string>{"R1"});
        EXPECT_EQ(r->Timestamp, 1700000000);
    };
    // In the chat of two, the sender sees the receipt in its chat with the reader.
    check(a1, bJid, bJid);
    auto log = Http("GET", Base() + "/sandbox/log?kind=read");
    ASSERT_EQ(log.body.size(), 1u);
    EXPECT_EQ(log.body[0]["device"], reader->DeviceJID()->String());
    EXPECT_EQ(log.body[0]["ids"], json::array({"R1"}));

    // A device that was away gets it on reconnect, after the from-me copy of the message.
    Recorder back;
    auto again = NewClient(*store_->GetDevice(wa2), back, Options());
    ASSERT_TRUE(again->Connect());
    // The device's own copy of the sent message is taken first, and the receipt has to come after
    // it.
    ASSERT_TRUE(back.Next<Message>());
    check(back, bJid, bJid);

    // Marking the account's own messages read tells its other devices, not the reader itself;
    // a receipt sent after it shows which receipt came first on each device.
    ASSERT_TRUE(again->MarkRead({"R1"}, 1700000000, bJid, aJid));
    // The same chat as before, but the reader is now the account itself, so Sender is its own JID.
    check(a1, bJid, aJid);
    // The "played" receipt from a third number is a marker. If one of these devices had wrongly
    // been sent the read receipt, that one would lie ahead of the marker and Next would return it
    // first.
    for (Recorder* r : {&back, &b}) {
        Control("receipts", {{"from", "8613700000003"},
                             {"to", r == &b ? kContact : kPhone},
                             {"ids", {"X"}},
                             {"type", "played"}});
        auto next = r->Next<Receipt>();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Type, "played") << "no read receipt for the reader's own device";
    }

    auto group = *wa::ParseJID("120363000000000001@g.us");
    // Giving the group as its own sender names no member, and the call has to say so instead of
    // reporting success.
    auto bad = reader->MarkRead({"R1"}, 1700000000, group, group);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "a group's read receipt needs the sender of the messages");
}

// The devices name themselves on media requests, so a fault can be armed for one of them.
TEST_F(NetworkTest, MediaFaultsOfOneDeviceOrOfAny) {
    Recorder ra, rb;
    auto a = Pair(kPhone, ra);
    auto b = Pair(kContact, rb);
    const std::string aJid = a->DeviceJID()->String();
    auto up = a->Upload("content", wa::MediaType::Document);
    ASSERT_TRUE(up) << up.error();

    using Transfer = std::function<std::expected<void, std::string>(wa::Client&)>;
    // Upload and DownloadMedia return different types. Only success or the error text matters
    // here, so this lets both share one loop.
    auto result = [](const auto& r) -> std::expected<void, std::string> {
        if (!r)
            return std::unexpected(r.error());
        return {};
    };
    const std::vector<std::pair<std::string, Transfer>> ops = {
        {"upload",
         [&](wa::Client& c) { return result(c.Upload("more", wa::MediaType::Document)); }},
        {"download",
         [&](wa::Client& c) {
             return result(c.DownloadMedia(up->DirectPath, up->MediaKey, up->FileEncSHA256,
                                           up->FileSHA256, wa::MediaType::Document));
         }},
    };
    for (const auto& [op, transfer] : ops) {
        SCOPED_TRACE(op);
        ASSERT_EQ(Control("faults", {{"device", aJid}, {"op", op}, {"count", 1}}).status, 200);
        // The other device goes first while the fault is armed. If it used up the fault, the next
        // transfer would succeed and the test would notice.
        EXPECT_TRUE(transfer(*b)) << "another device's transfer";
        auto failed = transfer(*a);
        ASSERT_FALSE(failed);
        // A failed upload passes on the server's explanation, a failed download reports the status
        // alone.
        EXPECT_EQ(failed.error(), op + " failed with status 500" +
                                      (op == "upload" ? ": injected upload failure" : ""));
        EXPECT_TRUE(transfer(*a)) << "count used up";

        ASSERT_EQ(Control("faults", {{"op", op}, {"count", 1}}).status, 200);
        EXPECT_FALSE(transfer(*b)) << "a fault without device hits any device";
        EXPECT_TRUE(transfer(*a));
        auto log = Http("GET", Base() + "/sandbox/log?kind=" + op + "&device=" + aJid);
        // Only this device's successful transfers are logged: for uploads the first one plus two
        // in this round make 3, for downloads the two in this round make 2. The injected failure
        // leaves no entry.
        EXPECT_EQ(log.body.size(), op == "upload" ? 3u : 2u) << log.body.dump();
    }

    // A request that claims the device without its key's signature is no device's: the fault
    // armed for the device stays for the device's own next upload.
    ASSERT_EQ(Control("faults", {{"device", aJid}, {"op", "upload"}, {"count", 1}}).status, 200);
    const std::string now = std::to_string(std::time(nullptr));
    auto forged = Http("POST", Base() + "/media/upload?kind=image", "x",
                       {"X-WA-Device: " + aJid, "X-WA-Time: " + now,
                        "X-WA-Signature: " + std::string(86, 'A') + "=="});
    // The upload is still accepted, but the log entry names no device, so it cannot have used up
    // the fault armed for one.
    EXPECT_EQ(forged.status, 200) << forged.body.dump();
    auto log = Http("GET", Base() + "/sandbox/log?kind=upload");
    ASSERT_FALSE(log.body.empty());
    EXPECT_EQ(log.body.back()["device"], "");
    // The fault is still waiting and strikes the device's own upload.
    EXPECT_FALSE(a->Upload("again", wa::MediaType::Image));
}

}  // namespace
}  // namespace watest
