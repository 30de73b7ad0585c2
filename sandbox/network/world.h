// The network's world: accounts and their phones, linked devices with their queued events,
// address books, groups, profile pictures, pairings in progress, armed faults and the activity
// log, with the operations on them (uploaded media are files of the MediaStore). The network holds
// one World in a base::Guarded; every member and operation here is used under that lock. Frames for
// connected devices are collected in an Outbox under the lock and handed to their connections after
// it is released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/wire.pb.h"
#include "sandbox/schema.h"

namespace sandbox {

class Session;

// One frame to write on one connection once the world lock is released. Empty bytes ask for the
// connection to be closed with reason once the frames before it are written.
struct Outgoing {
    Outgoing(std::shared_ptr<Session> s, std::string b, bool c = false, std::string r = "")
        : session(std::move(s)), bytes(std::move(b)), closeAfter(c), reason(std::move(r)) {}
    std::shared_ptr<Session> session;
    std::string bytes;
    bool closeAfter = false;
    std::string reason;
};
using Outbox = std::vector<Outgoing>;
// Hands each frame to its connection's I/O thread, in order, and empties out. Not under the world
// lock.
void deliver(Outbox& out);

// The operations a fault can be armed for.
enum class FaultOp {
    Send,
    MarkRead,
    IsOnWhatsApp,
    GroupInfo,
    JoinedGroups,
    JoinGroup,
    ProfilePicture,
    Connect,
    Upload,
    Download,
};
// Their names as POST /sandbox/faults takes them, in the order of FaultOp.
inline constexpr std::array<std::string_view, 10> kFaultOpNames = {
    "send",      "markRead",       "isOnWhatsApp", "groupInfo", "joinedGroups",
    "joinGroup", "profilePicture", "connect",      "upload",    "download"};
std::string_view faultOpName(FaultOp op);
std::optional<FaultOp> parseFaultOp(std::string_view name);
// What a call of op aims at, in the one form in which faults are armed for it and calls are
// matched: a user or group JID in short form (phone digits name a user) for "send" (the chat),
// "markRead" (the sender), "isOnWhatsApp" (a number checked), "groupInfo" (the group) and
// "profilePicture" (the contact or group); the invite code (the link's last part) for
// "joinGroup". None for the ops that aim at nothing ("joinedGroups", "connect", "upload",
// "download") and for a text that names nothing.
std::optional<std::string> faultTarget(FaultOp op, const std::string& text);

// A device that stays away keeps at most this many undelivered events; older ones are dropped.
inline constexpr std::size_t kMaxPending = 10000;
// History keeps this many recent messages per chat for the bootstrap batch of a new device.
inline constexpr std::size_t kRecentPerChat = 50;
// A history batch holds at most about this much (a quarter of the frame limit), so that any
// history reaches a device in several frames, each well under the limit. A single message larger
// than this goes alone into its batch.
inline constexpr std::size_t kHistoryBatchBytes = 4 * 1024 * 1024;
// A history batch also holds at most this many conversations, as the phone sends a long chat
// list in several batches however small its chats are.
inline constexpr std::size_t kHistoryChatsPerBatch = 50;
// The activity log keeps at most this many entries; the oldest tenth goes when it is full.
inline constexpr std::size_t kMaxLog = 100000;

// An event queued for a device until it acknowledges it: its sequence number and its frame.
struct Queued {
    uint64_t seq;
    std::string bytes;
};

struct DeviceRec {
    std::string jid;
    std::string phone;
    std::string publicKey;
    uint64_t nextSeq = 1;
    std::deque<Queued> pending;
    std::weak_ptr<Session> session;  // the connection it is logged in on, if any
};

struct ContactRec {
    std::string firstName, fullName, pushName, businessName;
};

// A message as the chats of an account keep it for the bootstrap history.
struct StoredMsg {
    std::string chat, sender;
    bool fromMe = false;
    std::string id;
    int64_t ts = 0;
    std::string bytes;
};

struct Account {
    std::string phone, jid, pushName, businessName;
    std::map<std::string, ContactRec> contacts;  // by short JID
    std::vector<std::string> devices;
    int nextDevice = 1;
    std::map<std::string, std::deque<StoredMsg>> chats;
    // By chat: the incoming messages the phone has not read yet. A reply from the account or a
    // read receipt from one of its devices reads the chat.
    std::map<std::string, uint32_t> unread;
};

// How the network sends the bootstrap of an account's next new device. Like armed faults, it is
// not kept in world.json.
struct BootstrapPlan {
    // The next device linked waits for its bootstrap until a release (it is queued nowhere
    // before); the plan then goes back to sending at once.
    bool hold = false;
    std::size_t chatsPerBatch = kHistoryChatsPerBatch;
};

struct Group {
    std::string gid, subject, creator, code;
    std::vector<std::string> members;  // short JIDs
    bool announce = false;
    int64_t created = 0;
    // Members who are admins besides the creator, who always is one (and the only super admin).
    std::vector<std::string> admins;
    // When and by whom the subject was set last; 0 and empty: at the creation, by the creator.
    int64_t subjectSetAt = 0;
    std::string subjectSetBy;

    bool IsAdmin(const std::string& member) const;
};

// A new device shown QR codes on its connection until a phone scans one or it gives up.
struct Pairing {
    std::weak_ptr<Session> session;
    std::string publicKey;
    std::string code;  // the code shown now; empty before the first
    int64_t expiresAtMs = 0;
    int shown = 0;
};

struct Fault {
    int count = 0;
    std::string error;
    bool drop = false;
};
// Faults of one device (or of any): by op and target (empty: any call of the op).
using FaultsOf = std::map<std::pair<FaultOp, std::string>, Fault>;

// A profile picture. How its GET answers can be made slow or failing, for clients that must
// cope with a slow or broken picture server; like armed faults, that is not kept in world.json.
struct Picture {
    std::string id;
    std::string jpeg;
    std::chrono::milliseconds delay{0};  // the answer is held back this long
    int failStatus = 0;                  // 400-599: answered with this status and an error page
    // What the picture-information answer names instead of the network's own URL and direct path
    // (for tests of clients that must fetch from the network's media host only); "" names none.
    std::optional<std::string> answerUrl{};
    std::optional<std::string> answerDirectPath{};
};

struct World {
    std::map<std::string, Account> accounts;   // by phone
    std::map<std::string, DeviceRec> devices;  // by device JID
    std::map<std::string, Group> groups;       // by group JID
    std::map<std::string, Picture> pictures;   // by short JID
    std::map<uint64_t, Pairing> pairings;
    uint64_t nextPairing = 1;
    std::map<std::string, FaultsOf> faults;               // device ("" any) -> faults
    std::map<std::string, BootstrapPlan> bootstrapPlans;  // by phone
    // By device JID: the bootstrap batches made when the device was linked, held back by its
    // account's plan until released.
    std::map<std::string, std::vector<std::string>> heldBootstrap;
    std::vector<nlohmann::json> activity;
    std::set<std::shared_ptr<Session>> sessions;  // every open device connection

    // Keeping the world on disk: dirty is set by every change that the state file holds and
    // cleared by the write that takes it. changed, set when there is a state file, wakes its
    // writer; it never blocks.
    bool dirty = false;
    std::function<void()> changed;

    // The world changed: with a state file, a write follows soon.
    void MarkDirty();

    // Adds an entry to the activity log, stamped with the time.
    void Record(nlohmann::json entry);
    // The log entries of that device and kind (absent or empty: any), oldest first.
    nlohmann::json Log(const std::optional<std::string>& device,
                       const std::optional<std::string>& kind) const;

    // Arms a fault for the next fault.count calls of op by device (empty: any device) aimed at
    // target (in the form of faultTarget; empty: any call), replacing one armed for the same.
    void ArmFault(const std::string& device, FaultOp op, const std::string& target, Fault fault);

    // The fault for the next call of op by device (empty: a caller that is no known device) aimed
    // at the targets given (in the form of faultTarget), if one is armed: the device's own before
    // one for any device, and for each a fault for one of the targets before one for any call.
    // Its error text is never empty.
    std::optional<Fault> TakeFault(const std::string& device, FaultOp op,
                                   const std::vector<std::string>& targets = {});

    // The phone of an account named by phone digits or any JID of it; none when not an account.
    std::optional<std::string> AccountPhone(const std::string& text) const;

    // Queues an event for a device and, when it is online, hands it to its connection.
    void PushEvent(const std::string& deviceJid, const wa::wire::Event& event, Outbox& out);
    // The same for every device of the account but exceptDevice.
    void PushToAccount(const std::string& phone, const wa::wire::Event& event, Outbox& out,
                       const std::string& exceptDevice = "");

    // Routes a message from `from` (user JID) to `to` (user or group JID). The sender's other
    // devices (all but senderDevice) get a from-me copy; every recipient account's devices get it
    // as incoming. The chats of the accounts involved keep it.
    void RouteMessage(const std::string& from, const std::string& to, const std::string& id,
                      int64_t ts, const std::string& bytes, const std::string& senderDevice,
                      Outbox& out);

    // Unlinks a device: its account and the world forget it.
    void Unlink(const std::string& deviceJid);

    // Asks the device's connection, if it has one, to close after the frames queued before.
    void CloseDevice(const std::string& deviceJid, const std::string& reason, Outbox& out);

    // Forgets every record (the connections stay listed) and marks the world changed.
    void Clear();

  private:
    void remember(Account& a, StoredMsg m);
};

// A user JID in short form from a phone or JID text; empty when it is neither.
std::string userJid(const std::string& text);
// The invite code of an invite link: its last part after "/" (the whole text without one).
std::string inviteCode(const std::string& link);

// The wire forms of the records.
std::string frameBytes(const wa::wire::Frame& f);
void groupToWire(const Group& g, wa::wire::GroupInfo& w);
wa::wire::Frame contactsFrame(const Account& a);
// The history of an account as the network sends it, in batches of that type of at most
// kHistoryBatchBytes and chatsPerBatch conversations each: its chats, the most recently written
// first, each with its recent messages newest first, its name as the phone shows it (a group's
// subject; none for a chat of two, whose name the address book holds), its unread count when it
// has one, and read-only for a group the account is no longer in. A chat that does not fit into
// what is left of a batch goes on in the next one, as a conversation of the same ID. Batches are
// numbered by chunkOrder from 1, and progress is the percentage of batches sent once that one is
// (100 on the last). At least one batch, empty for an account with no history.
std::vector<std::string> historyBatches(const World& w, const Account& a,
                                        waproto::HistorySync::HistorySyncType type,
                                        std::size_t chatsPerBatch = kHistoryChatsPerBatch);
// The push names of the account's address book, in batches of their own (type PUSH_NAME),
// numbered the same way; none when no contact has a push name.
std::vector<std::string> pushNameBatches(const Account& a);
// The whole bootstrap of a new device: the history batches, then the push names.
std::vector<std::string> bootstrapBatches(const World& w, const Account& a,
                                          std::size_t chatsPerBatch = kHistoryChatsPerBatch);

}  // namespace sandbox
