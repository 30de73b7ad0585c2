// What each kind of frame from the network leads to: the replies, the events, the QR items, the
// login state, whether and how the connection ends, and what stays in the device store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frameHandler.h"
#include "sandbox/network/support.h"
#include "wa/loginAuth.h"
#include "wa/mediaAuth.h"
#include "wa/store.h"

namespace {

using wa::internal::AfterEnd;
using F = wa::wire::Frame;

// The one identity all cases share: SetUp pairs the device under it, PairSuccessStoresTheDevice
// sends it as text, and stored() looks it up. That last row therefore passes only if the handler
// parses the text back to this same JID before storing.
const wa::JID kDevice{"8613800000000", 0, 3, 0, "s.whatsapp.net"};

// The defaults describe a frame that a paired device takes without any effect, and a row names
// only what differs from that. Outcome compares every expectation, so a field left out of a row
// still asserts that nothing of that sort happened. Designated initializers must follow the
// declaration order, so a new field's place here fixes its place in the rows.
struct Case {
    const char* name;
    F (*frame)();
    bool paired = true;  // the device is paired and stored before the frame comes
    std::vector<F::PayloadCase> replies = {};
    std::vector<std::string> events = {};  // their type names
    std::vector<std::string> qrItems = {};
    bool closesQR = false;
    // Empty means the handler says nothing about the login state, which is not the same as false:
    // a logout pushed while connected expects false, a 401 at login expects empty.
    std::optional<bool> loggedIn = {};
    // Empty means the connection goes on.
    std::optional<AfterEnd> end = {};
    bool storedAfter = true;               // the device is in the store afterwards
    std::optional<uint64_t> answers = {};  // the request the frame answers
    // The push's sequence number, acknowledged only once its event has been handled.
    uint64_t acksAfterHandling = 0;
    std::size_t contacts = 0;  // the address book the frame brings, stored off the I/O thread
};

// Calling a mutable_ accessor is enough to select the payload, so a fill that sets no field, such
// as the one for ping, still makes a frame of that kind.
template <class Fill>
F frameWith(Fill fill) {
    F f;
    fill(f);
    return f;
}

// The text a media request for "/ab" at that time signs: exactly the size of a nonce.
const std::string kMediaTextOfNonceSize = wa::mediaauth::SigningText("GET", "/ab", 1700000000);
// The path "/ab" was picked to give a text of this size. With another nonce size the
// ChallengeIsSigned row would be testing a refusal, so the build stops here instead.
static_assert(wa::loginauth::NonceSize == 32);

F challenge(const std::string& nonce) {
    return frameWith([&](F& f) { f.mutable_challenge()->set_nonce(nonce); });
}

// The reason text is the same for every code, so rows differ only by code and by whether the
// device is paired. For example, 405 raises ClientOutdated in both states but yields a QR item
// only while pairing, and 500 raises no event and reconnects.
F failure(int code) {
    return frameWith([&](F& f) {
        f.mutable_failure()->set_code(code);
        f.mutable_failure()->set_reason("why");
    });
}

// Takes text rather than a JID so that a row can send one that has a server but no user, which
// must end pairing with nothing stored.
F pairedAs(const std::string& jid) {
    return frameWith([&](F& f) {
        f.mutable_pair_success()->set_device_jid(jid);
        f.mutable_pair_success()->set_push_name("Me");
    });
}

// A push with its sequence number, to be acknowledged.
template <class Fill>
F push(Fill fill) {
    // The number is nonzero because 0 in acksAfterHandling stands for nothing left to acknowledge.
    // mutable_event() selects the event payload even if fill does nothing, which is how a row gets
    // a push of no known kind.
    return frameWith([&](F& f) {
        f.set_seq(7);
        fill(*f.mutable_event());
    });
}

F streamError(const std::string& code) {
    return push([&](wa::wire::Event& e) { e.mutable_stream_error()->set_code(code); });
}

// Each name also becomes part of the test's name and of its directory, so it must be unique and
// made of letters, digits or underscores. The lambdas capture nothing, as a plain function pointer
// requires, and build their frame only when the test runs.
const Case kCases[] = {
    // Signed under the login's first line, so not a media request's signature though it reads
    // like one (and is of the nonce's size).
    {.name = "ChallengeIsSigned",
     .frame = [] { return challenge(kMediaTextOfNonceSize); },
     .replies = {F::kChallengeResponse}},
    {.name = "ShortChallengeIsRefused",
     .frame = [] { return challenge("nonce"); },
     .end = AfterEnd::Stay},
    {.name = "MediaRequestTextAsChallengeIsRefused",
     .frame = [] { return challenge(wa::mediaauth::SigningText("GET", "/media/x", 1700000000)); },
     .end = AfterEnd::Stay},
    {.name = "QrTimeoutEndsPairing",
     .frame = [] { return frameWith([](F& f) { f.mutable_qr_timeout(); }); },
     .paired = false,
     .qrItems = {"timeout"},
     .closesQR = true,
     .end = AfterEnd::Stay,
     .storedAfter = false},
    {.name = "PairErrorEndsPairing",
     .frame = [] { return frameWith([](F& f) { f.mutable_pair_error()->set_error("no"); }); },
     .paired = false,
     .events = {"PairError"},
     .qrItems = {"error"},
     .closesQR = true,
     .end = AfterEnd::Stay,
     .storedAfter = false},
    {.name = "PairSuccessStoresTheDevice",
     .frame = [] { return pairedAs(kDevice.String()); },
     .paired = false,
     .events = {"PairSuccess"},
     .qrItems = {"success"},
     .closesQR = true},
    {.name = "PairSuccessWithoutUserEndsPairing",
     .frame = [] { return pairedAs("s.whatsapp.net"); },
     .paired = false,
     .events = {"PairError"},
     .qrItems = {"error"},
     .closesQR = true,
     .end = AfterEnd::Stay,
     .storedAfter = false},
    {.name = "OutdatedWhilePairing",
     .frame = [] { return failure(405); },
     .paired = false,
     .events = {"ClientOutdated"},
     .qrItems = {"err-client-outdated"},
     .closesQR = true,
     .end = AfterEnd::Stay,
     .storedAfter = false},
    {.name = "OutdatedPushWhilePairing",
     .frame = [] { return push([](wa::wire::Event& e) { e.mutable_client_outdated(); }); },
     .paired = false,
     .events = {"ClientOutdated"},
     .qrItems = {"err-client-outdated"},
     .closesQR = true,
     .end = AfterEnd::Stay,
     .storedAfter = false,
     .acksAfterHandling = 7},
    {.name = "PassingFailureWhilePairing",
     .frame = [] { return failure(500); },
     .paired = false,
     .qrItems = {"error"},
     .closesQR = true,
     .end = AfterEnd::Reconnect,
     .storedAfter = false},
    {.name = "ConnectedLogsIn",
     .frame = [] { return frameWith([](F& f) { f.mutable_connected()->set_push_name("Me"); }); },
     .events = {"Connected"},
     .loggedIn = true},
    {.name = "UnlinkedAtLoginForgetsTheDevice",
     .frame = [] { return failure(401); },
     .events = {"LoggedOut"},
     .end = AfterEnd::Stay,
     .storedAfter = false},
    {.name = "BannedAtLogin",
     .frame = [] { return failure(403); },
     .events = {"TemporaryBan"},
     .end = AfterEnd::Stay},
    {.name = "OutdatedAtLogin",
     .frame = [] { return failure(405); },
     .events = {"ClientOutdated"},
     .end = AfterEnd::Stay},
    {.name = "PassingLoginFailureReconnects",
     .frame = [] { return failure(500); },
     .end = AfterEnd::Reconnect},
    {.name = "UnlinkedWhileConnectedLogsOutFirst",
     .frame = [] { return push([](wa::wire::Event& e) { e.mutable_logged_out(); }); },
     .events = {"LoggedOut"},
     .loggedIn = false,
     .end = AfterEnd::Stay,
     .storedAfter = false,
     .acksAfterHandling = 7},
    {.name = "ConflictMeansReplaced",
     .frame = [] { return streamError("conflict"); },
     .events = {"StreamError"},
     .end = AfterEnd::Replaced,
     .acksAfterHandling = 7},
    {.name = "OtherStreamErrorReconnects",
     .frame = [] { return streamError("xml-not-well-formed"); },
     .events = {"StreamError"},
     .end = AfterEnd::Reconnect,
     .acksAfterHandling = 7},
    {.name = "MessageIsAcknowledgedOnlyOnceHandled",
     .frame =
         [] {
             // The row lists no replies, so an acknowledgement sent straight away would fail it;
             // the number 7 has to come back in Seq instead.
             return push([](wa::wire::Event& e) {
                 auto* m = e.mutable_message();
                 m->set_chat("8613900000000@s.whatsapp.net");
                 m->set_sender("8613900000000@s.whatsapp.net");
                 m->set_id("M1");
             });
         },
     .events = {"Message"},
     .acksAfterHandling = 7},
    {.name = "PushNobodyCanHandleIsAcknowledgedAtOnce",
     .frame = [] { return push([](wa::wire::Event&) {}); },
     .replies = {F::kAck}},
    {.name = "AddressBookIsLeftToTheEventThread",
     .frame =
         [] {
             // Of the three entries 2 are expected: the one with the dotted user is to be dropped
             // without costing its neighbours. The first entry is the contact Outcome later looks
             // up in the store.
             return frameWith([](F& f) {
                 auto* book = f.mutable_contacts();
                 for (const char* jid : {"8613900000001@s.whatsapp.net", "a.b.c@s.whatsapp.net",
                                         "8613900000002@s.whatsapp.net"})
                     book->add_contacts()->set_jid(jid);
             });
         },
     .contacts = 2},
    {.name = "PingIsAnswered",
     .frame = [] { return frameWith([](F& f) { f.mutable_ping(); }); },
     .replies = {F::kPong}},
    {.name = "ResponseAnswersItsRequest",
     .frame =
         [] {
             // The request is matched by the frame's own id, 42, not by the message id "m1" inside
             // the response.
             return frameWith([](F& f) {
                 f.set_id(42);
                 f.mutable_response()->mutable_send_message()->set_id("m1");
             });
         },
     .answers = 42},
    {.name = "ClientKindFromTheNetworkEndsTheConnection",
     .frame = [] { return frameWith([](F& f) { f.mutable_hello(); }); },
     .end = AfterEnd::Reconnect},
};

class FrameHandlerTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        // Process ID and case name keep test processes running side by side out of each other's
        // database.
        dir_ = std::filesystem::temp_directory_path() /
               ("wa-frames-" + std::to_string(::getpid()) + "-" + GetParam().name);
        // An earlier process with the same ID may have left its files; a device still stored there
        // would break the rows that expect none.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        auto store = wa::Container::Open(
            "sqlite3", (dir_ / "s.db").string() + "?_foreign_keys=on&_journal_mode=WAL",
            wa::NoopLogger());
        ASSERT_TRUE(store) << store.error();
        store_ = *store;
        device_ = store_->NewDevice();
        // A device fresh from NewDevice() is not found under kDevice; SetPaired both gives it that
        // JID and stores it. The pairing rows start without this step.
        if (GetParam().paired) {
            ASSERT_TRUE(device_->SetPaired(kDevice, "Me", "", "chrome"));
        }
    }
    // store_ and device_ are released only later, with the fixture; POSIX lets files be removed
    // while still open.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    bool stored() {
        // The first test is whether the lookup worked, the second whether it found a device; a
        // failed lookup also counts as not stored.
        auto found = store_->GetDevice(kDevice);
        return found && *found;
    }

    std::filesystem::path dir_;
    std::shared_ptr<wa::Container> store_;
    std::shared_ptr<wa::Device> device_;
};

TEST_P(FrameHandlerTest, Outcome) {
    const Case& c = GetParam();
    auto log = wa::NoopLogger();
    wa::internal::FrameHandler handler(*device_, *log);
    F frame = c.frame();
    // Handle gets a frame it may change or move from, so the later checks read the sequence number
    // and nonce from this copy.
    const F sent = frame;
    auto out = handler.Handle(frame);

    std::vector<F::PayloadCase> replies;
    for (const auto& r : out.Replies) {
        replies.push_back(r.payload_case());
        if (r.has_ack()) {
            EXPECT_EQ(r.ack().seq(), sent.seq()) << "the push's own sequence number";
        }
        if (r.has_challenge_response()) {
            const auto& nonce = sent.challenge().nonce();
            const auto& signature = r.challenge_response().signature();
            // In ChallengeIsSigned the nonce reads like a media request, so a signature over the
            // bare nonce would also pass as that request's signature. Both checks are needed: the
            // signature fits the login text and does not fit the nonce alone.
            EXPECT_TRUE(sandbox::verifyEd25519(device_->IdentityPublicKey(),
                                               wa::loginauth::ChallengeSigningText(nonce),
                                               signature));
            EXPECT_FALSE(sandbox::verifyEd25519(device_->IdentityPublicKey(), nonce, signature))
                << "the nonce itself is never signed";
        }
    }
    // Compared as a list, so order and number count too. For the refused challenges the empty list
    // proves that no signature leaves the device.
    EXPECT_EQ(replies, c.replies);
    std::vector<std::string> events;
    for (const auto& e : out.Events)
        events.push_back(wa::TypeName(e));
    EXPECT_EQ(events, c.events);
    std::vector<std::string> qr;
    for (const auto& item : out.QRItems)
        qr.push_back(item.Event);
    EXPECT_EQ(qr, c.qrItems);
    EXPECT_EQ(out.CloseQR, c.closesQR);
    EXPECT_EQ(out.LoggedIn, c.loggedIn);
    // Fatal on a mismatch because the block below dereferences both; past this line, an End in the
    // outcome means the row has one too.
    ASSERT_EQ(out.End.has_value(), c.end.has_value()) << (out.End ? out.End->Reason : "");
    if (out.End) {
        EXPECT_EQ(out.End->Then, *c.end) << out.End->Reason;
        EXPECT_FALSE(out.End->Reason.empty());
    }
    EXPECT_EQ(out.Answer ? std::optional(out.Answer->Id) : std::nullopt, c.answers);
    // A push acknowledged at once must give 0 here, or it would be acknowledged a second time
    // after handling.
    EXPECT_EQ(out.Seq, c.acksAfterHandling);
    EXPECT_EQ(out.Contacts ? out.Contacts->size() : 0u, c.contacts);
    // Asks the store rather than device_, so it shows what a later start would find.
    EXPECT_EQ(stored(), c.storedAfter);
    // The contact is the first one in the address book row, so a handler that wrote the book
    // itself would be caught here. The lookup must succeed and yet find nothing.
    if (c.paired) {
        auto known = device_->Contacts()->GetContact(*wa::ParseJID("8613900000001@s.whatsapp.net"));
        ASSERT_TRUE(known);
        EXPECT_FALSE(known->Found) << "nothing of the address book is written on the I/O thread";
    }
}

// Names tests after their row instead of a number, as in
// Frames/FrameHandlerTest.Outcome/PingIsAnswered, so adding a row leaves the other names and any
// filters on them unchanged.
INSTANTIATE_TEST_SUITE_P(Frames, FrameHandlerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
