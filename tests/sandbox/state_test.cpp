// The sandbox program on a state folder: the world outlives a restart, uploads are files of its
// media folder, a state folder of the earlier layout loads, a damaged state file stops the start,
// and pairing durations below a second take effect. A new device's bootstrap can be held back.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "proto/wire.pb.h"
#include "sandbox/schema.h"
#include "support/files.h"
#include "support/sandboxProcess.h"
#include "wa/loginAuth.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace wire = wa::wire;
using json = nlohmann::json;
using F = wire::Frame;

constexpr const char* kPhone = "8613800000000";
constexpr const char* kFriend = "8613900000000";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An Ed25519 identity, as a device keeps it.
struct Identity {
    std::shared_ptr<EVP_PKEY> key;
    Identity() {
        EVP_PKEY* k = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        key.reset(k, EVP_PKEY_free);
    }
    std::string Public() const {
        std::string out(32, '\0');
        std::size_t len = out.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
        return out;
    }
    std::string Sign(const std::string& data) const {
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

// A device connection speaking the wire protocol directly. Every read gives up after 5 seconds
// (the socket's receive time-out), so a frame that never comes fails the test instead of hanging.
class Device {
  public:
    explicit Device(int port) {
        net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
        ws_.next_layer().connect(at);
        timeval limit{5, 0};
        setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws_.binary(true);
    }

    void Send(const F& f) { ws_.write(net::buffer(f.SerializeAsString())); }

    // The next frame but pings; events are acknowledged.
    F Next() {
        for (;;) {
            beast::flat_buffer buffer;
            ws_.read(buffer);
            F f;
            if (!f.ParseFromString(beast::buffers_to_string(buffer.data())))
                throw std::runtime_error("frame does not decode");
            if (f.has_ping())
                continue;
            if (f.seq() != 0) {
                F ack;
                ack.mutable_ack()->set_seq(f.seq());
                Send(ack);
            }
            return f;
        }
    }

    // Frames up to and including the first of that kind.
    std::vector<F> Until(F::PayloadCase kind) {
        std::vector<F> seen;
        for (int i = 0; i < 100; ++i) {
            seen.push_back(Next());
            if (seen.back().payload_case() == kind)
                return seen;
        }
        throw std::runtime_error("no frame of kind " + std::to_string(kind));
    }

    void Register(const Identity& id) {
        F hello;
        hello.mutable_hello()->mutable_register_()->set_identity_public_key(id.Public());
        Send(hello);
    }

    // Logs in as jid; the frames after the challenge up to the offline-sync marker.
    std::vector<F> Login(const std::string& jid, const Identity& id) {
        F hello;
        hello.mutable_hello()->mutable_login()->set_device_jid(jid);
        Send(hello);
        F challenge = Next();
        if (!challenge.has_challenge())
            throw std::runtime_error("no challenge: " + challenge.DebugString());
        F answer;
        answer.mutable_challenge_response()->set_signature(
            id.Sign(wa::loginauth::ChallengeSigningText(challenge.challenge().nonce())));
        Send(answer);
        return UntilSynced();
    }

    std::vector<F> UntilSynced() {
        std::vector<F> seen;
        for (int i = 0; i < 100; ++i) {
            seen.push_back(Next());
            if (seen.back().has_failure() ||
                (seen.back().has_event() && seen.back().event().has_offline_sync_completed()))
                return seen;
        }
        throw std::runtime_error("no offline sync marker");
    }

  private:
    net::io_context io_;
    websocket::stream<net::ip::tcp::socket> ws_{io_};
};

json Post(const support::SandboxProcess& sb, const std::string& path, const json& body,
          int want = 200) {
    auto reply = sb.Request("POST", path, body.dump());
    EXPECT_EQ(reply.Status, want) << path << " " << reply.Body;
    return json::parse(reply.Body, nullptr, false);
}

// Registers the device with the identity and has the phone scan its first code; the new device's
// JID (empty, with a failure, when no code came).
std::string PairFirstCode(const support::SandboxProcess& sb, Device& device, const Identity& id,
                          const std::string& phone) {
    device.Register(id);
    F qr = device.Next();
    EXPECT_TRUE(qr.has_qr_code()) << qr.DebugString();
    if (!qr.has_qr_code())
        return "";
    return Post(sb, "/sandbox/scan", {{"phone", phone}, {"qr", qr.qr_code().code()}})["deviceJid"];
}

class StateFolder : public ::testing::Test {
  protected:
    std::string StateFile() const { return dir_ + "/world.json"; }
    support::TempDir folder_{"wa-sandbox-state"};
    std::string dir_ = folder_.str();
};

TEST_F(StateFolder, WorldSurvivesRestart) {
    Identity id;
    std::string deviceJid, gid, inviteLink, picturePath;
    const std::string jpeg = "\xff\xd8\xff\xe0 not really a picture";
    {
        support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
        Post(sb, "/sandbox/accounts", {{"phone", kPhone}, {"pushName", "Li"}});
        Post(sb, "/sandbox/contacts",
             {{"account", kPhone}, {"jid", kFriend}, {"firstName", "Wang"}});
        json pic = Post(sb, "/sandbox/pictures",
                        {{"jid", kFriend}, {"jpegBase64", "/9j/4CBub3QgcmVhbGx5IGEgcGljdHVyZQ=="}});
        picturePath =
            pic["url"].get<std::string>().substr(pic["url"].get<std::string>().find("/pictures/"));

        Device device(sb.Port());
        deviceJid = PairFirstCode(sb, device, id, kPhone);
        ASSERT_FALSE(deviceJid.empty());
        device.UntilSynced();  // acknowledges the bootstrap batch: it must not come back
        // The answer to a request sent after the acks means the network has read them; the
        // write at stop keeps that the batch is gone.
        F presence;
        presence.set_id(1);
        presence.mutable_request()->mutable_send_presence()->set_available(true);
        device.Send(presence);
        device.Until(F::kResponse);
    }
    {
        // While the device is away (and the first process gone), the world moves on.
        support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
        json g = Post(sb, "/sandbox/groups",
                      {{"creator", kFriend}, {"subject", "Family"}, {"participants", {kPhone}}});
        gid = g["gid"];
        inviteLink = g["inviteLink"];
        Post(sb, "/sandbox/messages", {{"from", kFriend}, {"to", kPhone}, {"text", "while away"}});
    }

    support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
    Device device(sb.Port());
    auto frames = device.Login(deviceJid, id);
    ASSERT_GE(frames.size(), 5u) << frames.back().DebugString();
    EXPECT_EQ(frames[0].connected().device_jid(), deviceJid);
    EXPECT_EQ(frames[0].connected().push_name(), "Li");
    ASSERT_EQ(frames[1].contacts().contacts_size(), 1);
    EXPECT_EQ(frames[1].contacts().contacts(0).first_name(), "Wang");
    // Exactly the two events queued while it was away, in order, then the marker.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[2].event().joined_group().info().name(), "Family");
    EXPECT_EQ(frames[2].event().joined_group().info().participants_size(), 2);
    // The message record is kept byte for byte; its text field holds the words as sent.
    EXPECT_NE(frames[3].event().message().message().find("while away"), std::string::npos);
    EXPECT_EQ(frames[4].event().offline_sync_completed().count(), 2);

    // The group still answers by its JID and its invite link; the picture is still served.
    F join;
    join.set_id(7);
    join.mutable_request()->mutable_join_group_with_link()->set_code(inviteLink);
    device.Send(join);
    F joined = device.Until(F::kResponse).back();
    EXPECT_EQ(joined.response().join_group().jid(), gid) << joined.DebugString();
    Post(sb, "/sandbox/groups/participants", {{"gid", gid}, {"add", {"8613700000000"}}});
    auto picture = sb.Request("GET", picturePath);
    EXPECT_EQ(picture.Status, 200);
    EXPECT_EQ(picture.Body, jpeg);
}

TEST_F(StateFolder, ResetIsKeptToo) {
    {
        support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
        Post(sb, "/sandbox/accounts", {{"phone", kPhone}});
        sb.Reset();
    }
    support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
    Post(sb, "/sandbox/contacts", {{"account", kPhone}, {"jid", kFriend}}, 404);
}

TEST_F(StateFolder, DamagedStateFileEndsTheStart) {
    std::string good;
    {
        support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
        Post(sb, "/sandbox/accounts", {{"phone", kPhone}});
    }
    good = support::ReadFile(StateFile());
    ASSERT_NE(good.find(kPhone), std::string::npos);
    json unknownDevice = json::parse(good);
    unknownDevice["devices"].push_back({{"jid", "8613700000000:1@s.whatsapp.net"},
                                        {"phone", "8613700000000"},
                                        {"publicKey", std::string(44, 'A')},
                                        {"nextSeq", 1},
                                        {"pending", json::array()}});
    json wrongType = json::parse(good);
    wrongType["accounts"][0]["pushName"] = 5;
    const std::string damaged[] = {
        "garbage",       "", good.substr(0, good.size() / 2), "{}", unknownDevice.dump(),
        wrongType.dump()};
    for (const auto& text : damaged) {
        std::ofstream(StateFile(), std::ios::trunc) << text;
        EXPECT_EQ(support::SandboxProcess::ExitStatus(WA_SANDBOX_BIN, {"--state", dir_}), 1)
            << text;
        EXPECT_EQ(support::ReadFile(StateFile()), text) << "the damaged file was overwritten";
    }
}

// An upload is a file of the media folder from the moment it is answered: the world file holds
// no media, a restart serves it and a reset removes it.
TEST_F(StateFolder, UploadsAreFilesOfTheMediaFolder) {
    const std::string bytes("\x00 encrypted \xff", 13);
    std::string direct;
    {
        support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
        Post(sb, "/sandbox/accounts", {{"phone", kPhone}});
        auto up = sb.Request("POST", "/media/upload?kind=video", bytes);
        ASSERT_EQ(up.Status, 200) << up.Body;
        direct = json::parse(up.Body).at("directPath");
        EXPECT_EQ(support::ReadFile(dir_ + direct), bytes) << "kept before the answer";
    }
    EXPECT_FALSE(json::parse(support::ReadFile(StateFile())).contains("media"));
    support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
    auto down = sb.Request("GET", direct);
    EXPECT_EQ(down.Status, 200);
    EXPECT_EQ(down.Body, bytes);
    sb.Reset();
    EXPECT_FALSE(std::filesystem::exists(dir_ + direct));
    EXPECT_EQ(sb.Request("GET", direct).Status, 404);
}

// A state folder of the earlier layout, media inside world.json (version 1), loads: its media
// move into the media folder and the file is written again without them.
TEST_F(StateFolder, AStateFolderOfTheEarlierLayoutLoads) {
    const std::string direct = "/media/image/0123456789abcdef0123456789abcdef.enc";
    const json earlier = {{"version", 1},
                          {"accounts",
                           {{{"phone", kPhone},
                             {"pushName", "Li"},
                             {"businessName", ""},
                             {"nextDevice", 1},
                             {"devices", json::array()},
                             {"contacts", json::object()},
                             {"chats", json::object()}}}},
                          {"devices", json::array()},
                          {"groups", json::array()},
                          {"pictures", json::object()},
                          {"media", {{direct, "AAECAw=="}}}};
    std::ofstream(StateFile()) << earlier.dump();
    {
        support::SandboxProcess sb(WA_SANDBOX_BIN, {}, dir_);
        auto down = sb.Request("GET", direct);
        EXPECT_EQ(down.Status, 200);
        EXPECT_EQ(down.Body, std::string("\x00\x01\x02\x03", 4));
        Post(sb, "/sandbox/contacts", {{"account", kPhone}, {"jid", kFriend}});
    }
    const json now = json::parse(support::ReadFile(StateFile()));
    EXPECT_EQ(now["version"], 2);
    EXPECT_FALSE(now.contains("media"));
    EXPECT_EQ(now["accounts"][0]["pushName"], "Li");
    EXPECT_EQ(support::ReadFile(dir_ + direct), std::string("\x00\x01\x02\x03", 4));
}

TEST(QrDuration, FractionsOfASecondEndPairingQuickly) {
    support::SandboxProcess sb(WA_SANDBOX_BIN, {"--qr-first-seconds", "0.3", "--qr-next-seconds",
                                                "0.2", "--qr-codes", "2"});
    Identity id;
    Device device(sb.Port());
    const int64_t before = nowMs();
    device.Register(id);
    F first = device.Next();
    ASSERT_TRUE(first.has_qr_code());
    // The code is valid for the 300 ms asked for, not a whole second or more.
    EXPECT_LT(first.qr_code().expires_at_ms() - before, 1000);
    F second = device.Next();
    ASSERT_TRUE(second.has_qr_code());
    EXPECT_NE(second.qr_code().code(), first.qr_code().code());
    EXPECT_TRUE(device.Next().has_qr_timeout());
}

// The events of type history sync among frames, decoded.
std::vector<sandbox::waproto::HistorySync> historyIn(const std::vector<F>& frames) {
    std::vector<sandbox::waproto::HistorySync> out;
    for (const auto& f : frames) {
        if (!f.has_event() || !f.event().has_history_sync())
            continue;
        out.emplace_back();
        EXPECT_TRUE(out.back().ParseFromString(f.event().history_sync().data()));
    }
    return out;
}

// A held bootstrap is made at pairing and sent only when released: a message that reaches the
// device meanwhile comes first, and its chat is not in the batches.
TEST(Bootstrap, AHeldBootstrapWaitsForItsReleaseAndKeepsWhatItWasMadeOf) {
    using History = sandbox::waproto::HistorySync;
    support::SandboxProcess sb(WA_SANDBOX_BIN);
    const std::string late = "8613900000001@s.whatsapp.net";
    Post(sb, "/sandbox/accounts", {{"phone", kPhone}});
    Post(sb, "/sandbox/contacts", {{"account", kPhone}, {"jid", kFriend}, {"pushName", "W"}});
    Post(sb, "/sandbox/messages",
         {{"from", kFriend}, {"to", kPhone}, {"text", "before"}, {"timestamp", 1700000000}});
    Post(sb, "/sandbox/messages",
         {{"from", kPhone}, {"to", late}, {"text", "later"}, {"timestamp", 1700000100}});
    Post(sb, "/sandbox/bootstrap", {{"account", kPhone}, {"hold", true}, {"chatsPerBatch", 1}});
    Post(sb, "/sandbox/bootstrap", {{"account", kPhone}, {"chatsPerBatch", 0}}, 400);

    Identity id;
    Device device(sb.Port());
    const std::string deviceJid = PairFirstCode(sb, device, id, kPhone);
    ASSERT_FALSE(deviceJid.empty());
    EXPECT_TRUE(historyIn(device.UntilSynced()).empty()) << "held back";

    Post(sb, "/sandbox/messages", {{"from", "8613900000002"}, {"to", kPhone}, {"text", "new"}});
    auto arrived = device.Until(F::kEvent);
    ASSERT_TRUE(arrived.back().event().has_message()) << arrived.back().DebugString();

    EXPECT_EQ(Post(sb, "/sandbox/bootstrap/release", {{"device", deviceJid}})["batches"], 3);
    std::vector<F> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(device.Until(F::kEvent).back());
    const auto batches = historyIn(frames);
    ASSERT_EQ(batches.size(), 3u);
    // One chat a batch, the latest first; the friend's message is unread, the account's own
    // message reads its chat.
    EXPECT_EQ(batches[0].synctype(), History::INITIAL_BOOTSTRAP);
    ASSERT_EQ(batches[0].conversations_size(), 1);
    EXPECT_EQ(batches[0].conversations(0).id(), late);
    EXPECT_FALSE(batches[0].conversations(0).has_unreadcount());
    EXPECT_EQ(batches[0].chunkorder(), 1u);
    EXPECT_EQ(batches[0].progress(), 50u);
    ASSERT_EQ(batches[1].conversations_size(), 1);
    EXPECT_EQ(batches[1].conversations(0).id(), std::string(kFriend) + "@s.whatsapp.net");
    EXPECT_EQ(batches[1].conversations(0).unreadcount(), 1u);
    EXPECT_EQ(batches[1].progress(), 100u);
    EXPECT_EQ(batches[2].synctype(), History::PUSH_NAME);
    ASSERT_EQ(batches[2].pushnames_size(), 1);
    EXPECT_EQ(batches[2].pushnames(0).pushname(), "W");

    Post(sb, "/sandbox/bootstrap/release", {{"device", deviceJid}}, 404);
}

// The history the network knows, asked for in another batch type: a group member's message names
// the member in its key, as the phone's history does; the account's own names nobody.
TEST(History, TheKnownHistoryComesInTheTypeAskedFor) {
    using History = sandbox::waproto::HistorySync;
    support::SandboxProcess sb(WA_SANDBOX_BIN);
    Post(sb, "/sandbox/accounts", {{"phone", kPhone}});
    const std::string member = std::string(kFriend) + "@s.whatsapp.net";
    const std::string gid =
        Post(sb, "/sandbox/groups",
             {{"creator", kFriend}, {"subject", "T"}, {"participants", {kPhone}}})["gid"];
    Post(sb, "/sandbox/messages", {{"from", kFriend}, {"to", gid}, {"group", gid}, {"text", "a"}});
    Post(sb, "/sandbox/messages", {{"from", kPhone}, {"to", gid}, {"group", gid}, {"text", "b"}});
    Post(sb, "/sandbox/bootstrap", {{"account", kPhone}, {"hold", true}});

    Identity id;
    Device device(sb.Port());
    const std::string deviceJid = PairFirstCode(sb, device, id, kPhone);
    ASSERT_FALSE(deviceJid.empty());
    device.UntilSynced();

    Post(sb, "/sandbox/history", {{"device", kPhone}, {"syncType", 3}, {"known", true}});
    const auto batches = historyIn(device.Until(F::kEvent));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].synctype(), History::RECENT);
    ASSERT_EQ(batches[0].conversations_size(), 1);
    const auto& chat = batches[0].conversations(0);
    EXPECT_EQ(chat.id(), gid);
    ASSERT_EQ(chat.messages_size(), 2);
    EXPECT_TRUE(chat.messages(0).message().key().fromme()) << "the latest first";
    EXPECT_FALSE(chat.messages(0).message().key().has_participant());
    EXPECT_EQ(chat.messages(1).message().key().participant(), member);

    Post(sb, "/sandbox/history", {{"device", deviceJid}, {"syncType", 99}, {"known", true}}, 400);
    Post(
        sb, "/sandbox/history",
        {{"device", deviceJid}, {"syncType", 3}, {"known", true}, {"conversations", json::array()}},
        400);
}

}  // namespace
