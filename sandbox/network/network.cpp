// The network's world model, its device connections (WebSocket on the network's own I/O thread)
// and its control routes. One mutex guards the world; frames for devices are collected under it
// and written after it is released, on the I/O thread.
#include "sandbox/network/network.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "proto/wire.pb.h"
#include "sandbox/schema.h"
#include "wa/mediaAuth.h"
#include "wa/messageJson.h"
#include "wa/types.h"
#include "httpServer/server.h"

namespace sandbox {

namespace wire = wa::wire;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using httpServer::Context;

namespace {

constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
// A device that stays away keeps at most this many undelivered events; older ones are dropped.
constexpr std::size_t kMaxPending = 10000;
// History keeps this many recent messages per chat for the bootstrap batch of a new device.
constexpr std::size_t kRecentPerChat = 50;
constexpr std::size_t kMaxLog = 100000;
// With a state folder the world is kept in this file. Changes made by devices are written at most
// this long after they happen (a burst of acks costs one write); control calls write before they
// answer, and Stop writes a last time.
constexpr const char* kStateFile = "world.json";
constexpr int kStateVersion = 1;
constexpr std::chrono::milliseconds kSaveDelay{200};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
int64_t nowSec() {
    return nowMs() / 1000;
}

std::string rfc3339Now() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms.count()));
    return out;
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string randomDigits(std::size_t n) {
    std::string raw(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
    std::string out;
    for (unsigned char c : raw)
        out += static_cast<char>('0' + c % 10);
    if (out[0] == '0')
        out[0] = '1';
    return out;
}

bool verifyEd25519(const std::string& pub, const std::string& data, const std::string& sig) {
    if (pub.size() != 32 || sig.size() != 64)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

void logLine(const std::string& text) {
    std::string line = "sandbox: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// An error of a control call: the HTTP status and the text of {"error"}.
struct ApiError {
    int status;
    std::string text;
};

std::string frameBytes(wire::Frame& f) {
    return f.SerializeAsString();
}

}  // namespace

struct Session;

// One frame to write on one connection once the world lock is released.
struct Outgoing {
    Outgoing(std::shared_ptr<Session> s, std::string b, bool c = false, std::string r = "")
        : session(std::move(s)), bytes(std::move(b)), closeAfter(c), reason(std::move(r)) {}
    std::shared_ptr<Session> session;
    std::string bytes;
    bool closeAfter = false;
    std::string reason;
};
using Outbox = std::vector<Outgoing>;

struct Network::Impl : std::enable_shared_from_this<Network::Impl> {
    NetworkOptions opts;
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::thread ioThread;
    std::atomic<bool> stopped{false};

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
        std::weak_ptr<Session> session;
    };
    struct ContactRec {
        std::string firstName, fullName, pushName, businessName;
    };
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
    };
    struct Group {
        std::string gid, subject, creator, code;
        std::vector<std::string> members;  // short JIDs
        bool announce = false;
        int64_t created = 0;
    };
    struct Pairing {
        std::weak_ptr<Session> session;
        std::string publicKey;
        std::string code;
        int64_t expiresAtMs = 0;
        int shown = 0;
    };
    struct Fault {
        int count = 0;
        std::string error;
        bool drop = false;
    };
    struct Picture {
        std::string id;
        std::string jpeg;
    };

    std::mutex mu;
    std::map<std::string, Account> accounts;   // by phone
    std::map<std::string, DeviceRec> devices;  // by device JID
    std::map<std::string, Group> groups;       // by group JID
    std::map<std::string, Picture> pictures;   // by short JID
    std::map<std::string, std::string> media;  // by direct path
    std::map<uint64_t, Pairing> pairings;
    uint64_t nextPairing = 1;
    std::map<std::string, std::map<std::string, Fault>> faults;  // device ("" any) -> op
    std::vector<json> activity;
    std::set<std::shared_ptr<Session>> sessions;

    // Keeping the world on disk. writeMu orders the writes of the state file; it is taken before
    // mu, never while mu is held. dirty and saveScheduled are guarded by mu.
    std::mutex writeMu;
    bool dirty = false;
    bool saveScheduled = false;

    explicit Impl(NetworkOptions o) : opts(std::move(o)) {
        ioThread = std::thread([this] {
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (const std::exception& e) {
                    logLine(std::string("I/O loop error: ") + e.what());
                }
            }
        });
    }

    // ---- the world on disk ----
    bool persistent() const { return !opts.StateDir.empty(); }
    std::string statePath() const {
        return (std::filesystem::path(opts.StateDir) / kStateFile).string();
    }
    void markDirty();
    json snapshot() const;
    void restore(const json& state);
    std::expected<void, std::string> load();
    void saveNow(bool final = false);
    void clearWorld();

    // ---- helpers under the lock ----
    void record(json entry) {
        entry["at"] = rfc3339Now();
        if (activity.size() >= kMaxLog)
            activity.erase(activity.begin(), activity.begin() + kMaxLog / 10);
        activity.push_back(std::move(entry));
    }

    // The fault for the next call of op by device (empty: a caller that is no known device), if
    // one is armed: the device's own first, then one for any device.
    std::optional<Fault> takeFault(const std::string& device, const std::string& op) {
        std::vector<std::string> keys{device};
        if (!device.empty())
            keys.emplace_back();
        for (const std::string& key : keys) {
            auto d = faults.find(key);
            if (d == faults.end())
                continue;
            auto f = d->second.find(op);
            if (f == d->second.end() || f->second.count <= 0)
                continue;
            Fault out = f->second;
            if (--f->second.count == 0)
                d->second.erase(f);
            if (out.error.empty())
                out.error = "injected " + op + " failure";
            return out;
        }
        return std::nullopt;
    }

    // Under the lock: the linked device that a media request names and proves (wa/mediaAuth.h);
    // empty for a request that names none, an unknown device, a stale time or a signature that
    // does not verify against the device's registered key.
    std::string mediaDevice(const Context& ctx) const {
        auto jid = ctx.GetHeader(wa::mediaauth::DeviceHeader);
        auto time = ctx.GetHeader(wa::mediaauth::TimeHeader);
        auto sig = ctx.GetHeader(wa::mediaauth::SignatureHeader);
        if (!jid || !time || !sig)
            return "";
        auto d = devices.find(*jid);
        if (d == devices.end())
            return "";
        int64_t at = 0;
        auto [end, ec] = std::from_chars(time->data(), time->data() + time->size(), at);
        if (ec != std::errc() || end != time->data() + time->size() ||
            std::abs(at - nowSec()) > wa::mediaauth::MaxClockSkewSeconds)
            return "";
        auto signature = wa::Base64Decode(*sig);
        if (!signature ||
            !verifyEd25519(d->second.publicKey,
                           wa::mediaauth::SigningText(ctx.Method(), ctx.RequestURI(), at),
                           *signature))
            return "";
        return d->first;
    }

    // The phone of an account named by phone digits or any JID of it; none when not an account.
    std::optional<std::string> accountPhone(const std::string& text) {
        std::string user = text.substr(0, text.find('@'));
        user = user.substr(0, user.find(':'));
        user = user.substr(0, user.find('.'));
        if (!user.empty() && user[0] == '+')
            user.erase(0, 1);
        if (accounts.count(user))
            return user;
        return std::nullopt;
    }

    // A user JID in short form from a phone or JID text; empty when it is neither.
    static std::string userJid(const std::string& text) {
        if (text.find('@') != std::string::npos) {
            auto jid = wa::ParseJID(text);
            if (!jid || jid->User.empty())
                return "";
            return jid->ToNonAD().ShortString();
        }
        std::string digits = text;
        if (!digits.empty() && digits[0] == '+')
            digits.erase(0, 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return "";
        return digits + "@s.whatsapp.net";
    }

    // Queues an event for a device and, when it is online, hands it to its connection.
    void pushEvent(const std::string& deviceJid, const wire::Event& event, Outbox& out) {
        auto it = devices.find(deviceJid);
        if (it == devices.end())
            return;
        auto& d = it->second;
        wire::Frame f;
        f.set_seq(d.nextSeq++);
        *f.mutable_event() = event;
        std::string bytes = frameBytes(f);
        if (d.pending.size() >= kMaxPending)
            d.pending.pop_front();
        d.pending.push_back({f.seq(), bytes});
        markDirty();
        if (auto s = d.session.lock())
            out.push_back({s, std::move(bytes)});
    }

    void pushToAccount(const std::string& phone, const wire::Event& event, Outbox& out,
                       const std::string& exceptDevice = "") {
        auto it = accounts.find(phone);
        if (it == accounts.end())
            return;
        for (const auto& dev : it->second.devices) {
            if (dev != exceptDevice)
                pushEvent(dev, event, out);
        }
    }

    void remember(Account& a, StoredMsg m) {
        auto& chat = a.chats[m.chat];
        chat.push_back(std::move(m));
        if (chat.size() > kRecentPerChat)
            chat.pop_front();
        markDirty();
    }

    // Routes a message from `from` (user JID) to `to` (user or group JID). The sender's other
    // devices get a from-me copy; every recipient account's devices get it as incoming.
    void routeMessage(const std::string& from, const std::string& to, const std::string& id,
                      int64_t ts, const std::string& bytes, const std::string& senderDevice,
                      Outbox& out) {
        const bool isGroup = to.ends_with("@g.us");
        auto fromPhone = accountPhone(from);
        std::string pushName;
        if (fromPhone)
            pushName = accounts[*fromPhone].pushName;
        auto build = [&](const std::string& chat, bool fromMe) {
            wire::Event e;
            auto* m = e.mutable_message();
            m->set_chat(chat);
            m->set_sender(from);
            m->set_is_from_me(fromMe);
            m->set_is_group(isGroup);
            m->set_id(id);
            m->set_timestamp(ts);
            m->set_push_name(pushName);
            m->set_message(bytes);
            return e;
        };
        if (fromPhone) {
            remember(accounts[*fromPhone], {to, from, true, id, ts, bytes});
            pushToAccount(*fromPhone, build(to, true), out, senderDevice);
        }
        std::vector<std::string> recipients;
        if (isGroup) {
            auto g = groups.find(to);
            if (g != groups.end())
                recipients = g->second.members;
        } else {
            recipients.push_back(to);
        }
        for (const auto& r : recipients) {
            if (r == from)
                continue;
            auto phone = accountPhone(r);
            if (!phone)
                continue;
            const std::string chat = isGroup ? to : from;
            remember(accounts[*phone], {chat, from, false, id, ts, bytes});
            pushToAccount(*phone, build(chat, false), out);
        }
    }

    void groupToWire(const Group& g, wire::GroupInfo& w) {
        w.set_jid(g.gid);
        w.set_owner_jid(g.creator);
        w.set_name(g.subject);
        w.set_name_set_at(g.created);
        w.set_name_set_by(g.creator);
        w.set_is_announce(g.announce);
        w.set_created_at(g.created);
        w.set_participant_version_id(static_cast<uint32_t>(g.members.size()));
        w.set_member_add_mode("admin_add");
        for (const auto& m : g.members) {
            auto* p = w.add_participants();
            p->set_jid(m);
            p->set_is_admin(m == g.creator);
            p->set_is_super_admin(m == g.creator);
        }
    }

    // The bootstrap history batch of an account: its chats, their recent messages, push names.
    std::string bootstrapHistory(const Account& a, waproto::HistorySync::HistorySyncType type) {
        waproto::HistorySync h;
        h.set_synctype(type);
        for (const auto& [chat, msgs] : a.chats) {
            auto* c = h.add_conversations();
            c->set_id(chat);
            int64_t last = 0;
            for (const auto& m : msgs) {
                auto* info = c->add_messages()->mutable_message();
                info->mutable_key()->set_remotejid(chat);
                info->mutable_key()->set_fromme(m.fromMe);
                info->mutable_key()->set_id(m.id);
                if (chat.ends_with("@g.us") && !m.fromMe)
                    info->mutable_key()->set_participant(m.sender);
                info->mutable_message()->ParseFromString(m.bytes);
                info->set_messagetimestamp(static_cast<uint64_t>(m.ts));
                info->set_status(waproto::WebMessageInfo::DELIVERY_ACK);
                last = std::max(last, m.ts);
            }
            c->set_conversationtimestamp(static_cast<uint64_t>(last));
            c->set_lastmsgtimestamp(static_cast<uint64_t>(last));
        }
        for (const auto& [jid, contact] : a.contacts) {
            if (contact.pushName.empty())
                continue;
            auto* p = h.add_pushnames();
            p->set_id(jid);
            p->set_pushname(contact.pushName);
        }
        return h.SerializeAsString();
    }

    wire::Frame contactsFrame(const Account& a) {
        wire::Frame f;
        auto* list = f.mutable_contacts();
        for (const auto& [jid, c] : a.contacts) {
            auto* w = list->add_contacts();
            w->set_jid(jid);
            w->set_first_name(c.firstName);
            w->set_full_name(c.fullName);
            w->set_push_name(c.pushName);
            w->set_business_name(c.businessName);
        }
        return f;
    }

    void flush(Outbox& out);
    void closeDevice(const std::string& deviceJid, const std::string& reason, Outbox& out);

    // ---- connections (I/O thread) ----
    void accept(int fd, std::string buffered, http::request<http::string_body> req);
    void onHello(const std::shared_ptr<Session>& s, const wire::Hello& hello);
    void onChallengeResponse(const std::shared_ptr<Session>& s, const std::string& signature);
    void goOnline(const std::shared_ptr<Session>& s, const std::string& deviceJid, Outbox& out);
    void onRequest(const std::shared_ptr<Session>& s, uint64_t id, const wire::Request& req);
    void showNextCode(uint64_t pairingId);
    void sessionEnded(const std::shared_ptr<Session>& s);

    // ---- control API ----
    json control(const std::string& route, const json& body, const std::string& base);
    json scan(const json& body);
    void routes(httpServer::Server& server);
};

// One device connection, on the network's I/O thread.
struct Session : std::enable_shared_from_this<Session> {
    enum class State { Hello, Pairing, Challenge, Online, Closed };

    Session(Network::Impl& n, tcp::socket socket) : nw(n), ws(std::move(socket)) {}

    Network::Impl& nw;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<Outgoing> outbox;
    bool writing = false;
    bool closing = false;
    State state = State::Hello;
    std::string deviceJid;
    std::string nonce;
    std::string httpBase;
    uint64_t pairingId = 0;
    std::unique_ptr<net::steady_timer> qrTimer;

    // Thread-safe: hands the frame to the I/O thread.
    void Send(std::string bytes, bool closeAfter = false, std::string reason = "") {
        net::post(nw.io, [self = shared_from_this(), bytes = std::move(bytes), closeAfter,
                          reason = std::move(reason)]() mutable {
            self->enqueue({self, std::move(bytes), closeAfter, std::move(reason)});
        });
    }
    void Close(std::string reason) {
        net::post(nw.io, [self = shared_from_this(), reason = std::move(reason)] {
            self->closeNow(reason);
        });
    }

    // I/O thread only.
    void enqueue(Outgoing o) {
        if (closing)
            return;
        outbox.push_back(std::move(o));
        if (!writing)
            writeNext();
    }
    // Entries of the outbox hold their session, so an outbox left filled after the close would keep
    // the session alive for ever: once closing, it is emptied as soon as no write is in flight.
    void writeNext() {
        if (outbox.empty() || closing) {
            writing = false;
            outbox.clear();
            return;
        }
        writing = true;
        if (outbox.front().bytes.empty()) {  // a close request queued behind earlier frames
            auto reason = outbox.front().reason;
            outbox.clear();
            writing = false;
            closeNow(reason);
            return;
        }
        ws.binary(true);
        ws.async_write(net::buffer(outbox.front().bytes),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) {
                               self->writing = false;
                               self->outbox.clear();
                               return;
                           }
                           bool closeAfter = self->outbox.front().closeAfter;
                           std::string reason = self->outbox.front().reason;
                           self->outbox.pop_front();
                           if (closeAfter) {
                               self->writing = false;
                               self->closeNow(reason);
                               return;
                           }
                           self->writeNext();
                       });
    }
    void closeNow(const std::string& reason) {
        if (closing)
            return;
        closing = true;
        logLine("connection " + (deviceJid.empty() ? std::string("(unpaired)") : deviceJid) +
                " closed: " + reason);
        if (qrTimer)
            qrTimer->cancel();
        if (!writing)
            outbox.clear();  // an entry being written stays until its write completes
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
    }
    void sendNow(wire::Frame& f) { enqueue({shared_from_this(), frameBytes(f), false, ""}); }
    void fail(int code, const std::string& reason) {
        wire::Frame f;
        f.mutable_failure()->set_code(code);
        f.mutable_failure()->set_reason(reason);
        enqueue({shared_from_this(), frameBytes(f), true, "login refused: " + reason});
    }

    net::awaitable<void> run(http::request<http::string_body> req) {
        std::string reason = "peer closed";
        try {
            websocket::stream_base::timeout t{};
            t.handshake_timeout = std::chrono::seconds(10);
            t.idle_timeout = nw.opts.IdleTimeout;
            t.keep_alive_pings = true;
            ws.set_option(t);
            ws.read_message_max(kMaxFrame);
            co_await ws.async_accept(req, net::use_awaitable);
            beast::flat_buffer buffer;
            for (;;) {
                buffer.clear();
                co_await ws.async_read(buffer, net::use_awaitable);
                wire::Frame f;
                if (!f.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()))) {
                    reason = "frame does not decode";
                    break;
                }
                auto self = shared_from_this();
                using F = wire::Frame;
                if (f.payload_case() == F::kHello && state == State::Hello) {
                    nw.onHello(self, f.hello());
                } else if (f.payload_case() == F::kChallengeResponse && state == State::Challenge) {
                    nw.onChallengeResponse(self, f.challenge_response().signature());
                } else if (f.payload_case() == F::kAck && state == State::Online) {
                    std::lock_guard lock(nw.mu);
                    auto d = nw.devices.find(deviceJid);
                    if (d != nw.devices.end()) {
                        auto& p = d->second.pending;
                        for (auto it = p.begin(); it != p.end(); ++it) {
                            if (it->seq == f.ack().seq()) {
                                p.erase(it);
                                nw.markDirty();
                                break;
                            }
                        }
                    }
                } else if (f.payload_case() == F::kRequest && state == State::Online) {
                    nw.onRequest(self, f.id(), f.request());
                } else if (f.payload_case() == F::kPing) {
                    wire::Frame pong;
                    pong.mutable_pong();
                    sendNow(pong);
                } else if (f.payload_case() == F::kPong) {
                } else {
                    reason = "unexpected frame kind " + std::to_string(f.payload_case());
                    break;
                }
                if (closing)
                    break;
            }
        } catch (const boost::system::system_error& e) {
            reason = e.code() == websocket::error::message_too_big ? "oversized frame"
                                                                   : e.code().message();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        closeNow(reason);
        nw.sessionEnded(shared_from_this());
    }
};

void Network::Impl::flush(Outbox& out) {
    for (auto& o : out)
        o.session->Send(std::move(o.bytes), o.closeAfter, std::move(o.reason));
    out.clear();
}

void Network::Impl::closeDevice(const std::string& deviceJid, const std::string& reason,
                                Outbox& out) {
    auto d = devices.find(deviceJid);
    if (d == devices.end())
        return;
    if (auto s = d->second.session.lock())
        out.push_back({s, "", false, reason});
}

// ---- the world on disk ----------------------------------------------------------------------

// Under the lock: the world changed; a write follows within kSaveDelay.
void Network::Impl::markDirty() {
    if (!persistent())
        return;
    dirty = true;
    if (saveScheduled || stopped)
        return;
    saveScheduled = true;
    auto timer = std::make_shared<net::steady_timer>(io, kSaveDelay);
    timer->async_wait([weak = weak_from_this(), timer](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        {
            std::lock_guard lock(self->mu);
            self->saveScheduled = false;
        }
        self->saveNow();
    });
}

namespace {

json b64(const std::string& bytes) {
    return wa::Base64Encode(bytes);
}

std::string unb64(const json& text, const char* what) {
    auto bytes = wa::Base64Decode(text.get<std::string>());
    if (!bytes)
        throw std::runtime_error(std::string(what) + ": " + bytes.error());
    return std::move(*bytes);
}

// Writes text to path through a temporary file in the same folder and a rename, so that a crash
// mid-write leaves the previous file whole.
std::expected<void, std::string> writeAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("cannot create " + temp + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected("cannot write " + temp + ": " + err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected("cannot write " + temp + ": " + std::strerror(errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(temp.c_str());
        return std::unexpected("cannot rename " + temp + ": " + err);
    }
    return {};
}

}  // namespace

// Under the lock: the world as JSON. Binary parts (keys, queued frames, message records,
// pictures, media) are base64.
json Network::Impl::snapshot() const {
    json out = {{"version", kStateVersion}};
    json& accountList = out["accounts"] = json::array();
    for (const auto& [phone, a] : accounts) {
        json contacts = json::object();
        for (const auto& [jid, c] : a.contacts) {
            contacts[jid] = {{"firstName", c.firstName},
                             {"fullName", c.fullName},
                             {"pushName", c.pushName},
                             {"businessName", c.businessName}};
        }
        json chats = json::object();
        for (const auto& [chat, msgs] : a.chats) {
            json list = json::array();
            for (const auto& m : msgs) {
                list.push_back({{"sender", m.sender},
                                {"fromMe", m.fromMe},
                                {"id", m.id},
                                {"timestamp", m.ts},
                                {"message", b64(m.bytes)}});
            }
            chats[chat] = std::move(list);
        }
        accountList.push_back({{"phone", phone},
                               {"pushName", a.pushName},
                               {"businessName", a.businessName},
                               {"nextDevice", a.nextDevice},
                               {"devices", a.devices},
                               {"contacts", std::move(contacts)},
                               {"chats", std::move(chats)}});
    }
    json& deviceList = out["devices"] = json::array();
    for (const auto& [jid, d] : devices) {
        json pending = json::array();
        for (const auto& q : d.pending)
            pending.push_back({{"seq", q.seq}, {"frame", b64(q.bytes)}});
        deviceList.push_back({{"jid", jid},
                              {"phone", d.phone},
                              {"publicKey", b64(d.publicKey)},
                              {"nextSeq", d.nextSeq},
                              {"pending", std::move(pending)}});
    }
    json& groupList = out["groups"] = json::array();
    for (const auto& [gid, g] : groups) {
        groupList.push_back({{"gid", gid},
                             {"subject", g.subject},
                             {"creator", g.creator},
                             {"code", g.code},
                             {"members", g.members},
                             {"announce", g.announce},
                             {"created", g.created}});
    }
    json& pictureMap = out["pictures"] = json::object();
    for (const auto& [jid, p] : pictures)
        pictureMap[jid] = {{"id", p.id}, {"jpeg", b64(p.jpeg)}};
    json& mediaMap = out["media"] = json::object();
    for (const auto& [path, bytes] : media)
        mediaMap[path] = b64(bytes);
    return out;
}

// Under the lock: replaces the world by the one in state. Throws on anything missing, of the
// wrong type or inconsistent, so that a damaged file is never taken for a smaller world.
void Network::Impl::restore(const json& state) {
    if (!state.is_object() || state.at("version").get<int>() != kStateVersion)
        throw std::runtime_error("unknown state version");
    std::map<std::string, Account> newAccounts;
    std::map<std::string, DeviceRec> newDevices;
    std::map<std::string, Group> newGroups;
    std::map<std::string, Picture> newPictures;
    std::map<std::string, std::string> newMedia;
    for (const auto& j : state.at("accounts")) {
        Account a;
        a.phone = j.at("phone").get<std::string>();
        if (a.phone.empty() || a.phone.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("account phone \"" + a.phone + "\" is not digits");
        a.jid = a.phone + "@s.whatsapp.net";
        a.pushName = j.at("pushName").get<std::string>();
        a.businessName = j.at("businessName").get<std::string>();
        a.nextDevice = j.at("nextDevice").get<int>();
        a.devices = j.at("devices").get<std::vector<std::string>>();
        for (const auto& [jid, c] : j.at("contacts").items()) {
            a.contacts[jid] = {
                c.at("firstName").get<std::string>(), c.at("fullName").get<std::string>(),
                c.at("pushName").get<std::string>(), c.at("businessName").get<std::string>()};
        }
        for (const auto& [chat, list] : j.at("chats").items()) {
            auto& msgs = a.chats[chat];
            for (const auto& m : list) {
                msgs.push_back({chat, m.at("sender").get<std::string>(), m.at("fromMe").get<bool>(),
                                m.at("id").get<std::string>(), m.at("timestamp").get<int64_t>(),
                                unb64(m.at("message"), "message")});
            }
        }
        const std::string phone = a.phone;
        if (!newAccounts.emplace(phone, std::move(a)).second)
            throw std::runtime_error("account " + phone + " twice");
    }
    for (const auto& j : state.at("devices")) {
        DeviceRec d;
        d.jid = j.at("jid").get<std::string>();
        d.phone = j.at("phone").get<std::string>();
        d.publicKey = unb64(j.at("publicKey"), "publicKey");
        d.nextSeq = j.at("nextSeq").get<uint64_t>();
        auto parsed = wa::ParseJID(d.jid);
        if (!parsed || parsed->String() != d.jid || !newAccounts.count(d.phone) ||
            d.publicKey.size() != 32)
            throw std::runtime_error("device \"" + d.jid + "\" is not a linked device");
        for (const auto& q : j.at("pending"))
            d.pending.push_back({q.at("seq").get<uint64_t>(), unb64(q.at("frame"), "frame")});
        const std::string jid = d.jid;
        newDevices.emplace(jid, std::move(d));
    }
    for (const auto& [phone, a] : newAccounts) {
        for (const auto& dev : a.devices) {
            auto d = newDevices.find(dev);
            if (d == newDevices.end() || d->second.phone != phone)
                throw std::runtime_error("account " + phone + " lists an unknown device " + dev);
        }
    }
    for (const auto& j : state.at("groups")) {
        Group g;
        g.gid = j.at("gid").get<std::string>();
        g.subject = j.at("subject").get<std::string>();
        g.creator = j.at("creator").get<std::string>();
        g.code = j.at("code").get<std::string>();
        g.members = j.at("members").get<std::vector<std::string>>();
        g.announce = j.at("announce").get<bool>();
        g.created = j.at("created").get<int64_t>();
        if (!g.gid.ends_with("@g.us"))
            throw std::runtime_error("group \"" + g.gid + "\" is not a group JID");
        const std::string gid = g.gid;
        newGroups.emplace(gid, std::move(g));
    }
    for (const auto& [jid, p] : state.at("pictures").items()) {
        std::string id = p.at("id").get<std::string>();
        if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw std::runtime_error("picture id \"" + id + "\" is not hex");
        newPictures[jid] = {std::move(id), unb64(p.at("jpeg"), "jpeg")};
    }
    for (const auto& [path, bytes] : state.at("media").items()) {
        if (!path.starts_with("/media/") || path.find("..") != std::string::npos)
            throw std::runtime_error("media path \"" + path + "\" is outside /media/");
        newMedia[path] = unb64(bytes, "media");
    }
    accounts = std::move(newAccounts);
    devices = std::move(newDevices);
    groups = std::move(newGroups);
    pictures = std::move(newPictures);
    media = std::move(newMedia);
}

// Reads the state file if there is one. No file: a first start, the world is empty. A file that
// cannot be read or understood is an error: starting with an empty world instead would silently
// lose it at the next write.
std::expected<void, std::string> Network::Impl::load() {
    if (!persistent())
        return {};
    const std::string path = statePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec)
            return std::unexpected("cannot read the state file " + path + ": " + ec.message());
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in)
        return std::unexpected("cannot read the state file " + path);
    try {
        json state = json::parse(text.str());
        std::lock_guard lock(mu);
        restore(state);
    } catch (const std::exception& e) {
        return std::unexpected("cannot read the state file " + path + ": " + e.what());
    }
    return {};
}

// Writes the world if it changed since the last write. Not under the lock. After Stop only the
// final write (from Stop itself) goes through.
void Network::Impl::saveNow(bool final) {
    if (!persistent())
        return;
    std::lock_guard order(writeMu);
    std::string text;
    {
        std::lock_guard lock(mu);
        if (!dirty || (stopped && !final))
            return;
        text = snapshot().dump(-1, ' ', false, json::error_handler_t::replace);
        dirty = false;
    }
    if (auto written = writeAtomically(statePath(), text); !written) {
        logLine("cannot keep the world: " + written.error());
        std::lock_guard lock(mu);
        dirty = true;  // the next change or Stop tries again
    }
}

void Network::Impl::accept(int fd, std::string buffered, http::request<http::string_body> req) {
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto s = std::make_shared<Session>(*this, std::move(socket));
    s->httpBase = "http://" + std::string(req[http::field::host]);
    (void)buffered;  // a client sends nothing before the upgrade is answered
    {
        std::lock_guard lock(mu);
        sessions.insert(s);
    }
    net::co_spawn(io, s->run(std::move(req)), net::detached);
}

void Network::Impl::sessionEnded(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    s->state = Session::State::Closed;
    if (s->pairingId)
        pairings.erase(s->pairingId);
    if (!s->deviceJid.empty()) {
        auto d = devices.find(s->deviceJid);
        if (d != devices.end() && d->second.session.lock() == s)
            d->second.session.reset();
    }
}

void Network::Impl::onHello(const std::shared_ptr<Session>& s, const wire::Hello& hello) {
    if (hello.has_register_()) {
        const std::string& key = hello.register_().identity_public_key();
        if (key.size() != 32) {
            s->fail(400, "invalid identity key");
            return;
        }
        std::lock_guard lock(mu);
        uint64_t id = nextPairing++;
        pairings[id] = Pairing{s, key, "", 0, 0};
        s->pairingId = id;
        s->state = Session::State::Pairing;
        s->qrTimer = std::make_unique<net::steady_timer>(io);
        net::post(io, [self = shared_from_this(), id] { self->showNextCode(id); });
        return;
    }
    if (!hello.has_login()) {
        s->fail(400, "hello without register or login");
        return;
    }
    auto jid = wa::ParseJID(hello.login().device_jid());
    std::lock_guard lock(mu);
    if (auto fault = takeFault(hello.login().device_jid(), "connect")) {
        s->fail(500, fault->error);
        return;
    }
    if (!jid || devices.find(jid->String()) == devices.end()) {
        s->fail(401, "device not linked");
        return;
    }
    s->deviceJid = jid->String();
    s->nonce = std::string(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s->nonce.data()), 32);
    s->state = Session::State::Challenge;
    wire::Frame f;
    f.mutable_challenge()->set_nonce(s->nonce);
    s->sendNow(f);
}

void Network::Impl::onChallengeResponse(const std::shared_ptr<Session>& s,
                                        const std::string& signature) {
    Outbox out;
    {
        std::lock_guard lock(mu);
        auto d = devices.find(s->deviceJid);
        if (d == devices.end()) {
            s->fail(401, "device not linked");
            return;
        }
        if (!verifyEd25519(d->second.publicKey, s->nonce, signature)) {
            record({{"device", s->deviceJid}, {"kind", "connect"}, {"ok", false}});
            s->fail(401, "key challenge failed");
            return;
        }
        record({{"device", s->deviceJid}, {"kind", "connect"}, {"ok", true}});
        goOnline(s, s->deviceJid, out);
    }
    flush(out);
}

// Under the lock, on the I/O thread: the device is logged in on this connection.
void Network::Impl::goOnline(const std::shared_ptr<Session>& s, const std::string& deviceJid,
                             Outbox& out) {
    auto& d = devices[deviceJid];
    if (auto old = d.session.lock(); old && old != s) {
        // The older connection hears why it ends, so that its client does not take the device
        // back by reconnecting.
        wire::Frame conflict;
        conflict.mutable_event()->mutable_stream_error()->set_code("conflict");
        out.push_back({old, frameBytes(conflict), true, "replaced by a new connection"});
    }
    d.session = s;
    s->deviceJid = deviceJid;
    s->state = Session::State::Online;
    auto& a = accounts[d.phone];
    wire::Frame c;
    c.mutable_connected()->set_device_jid(deviceJid);
    c.mutable_connected()->set_push_name(a.pushName);
    c.mutable_connected()->set_business_name(a.businessName);
    out.push_back({s, frameBytes(c)});
    wire::Frame contacts = contactsFrame(a);
    out.push_back({s, frameBytes(contacts)});
    for (const auto& q : d.pending)
        out.push_back({s, q.bytes});
    wire::Frame done;
    done.mutable_event()->mutable_offline_sync_completed()->set_count(
        static_cast<int>(d.pending.size()));
    out.push_back({s, frameBytes(done)});
}

void Network::Impl::showNextCode(uint64_t pairingId) {
    std::shared_ptr<Session> s;
    wire::Frame f;
    bool timeout = false;
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(mu);
        auto p = pairings.find(pairingId);
        if (p == pairings.end())
            return;
        s = p->second.session.lock();
        if (!s) {
            pairings.erase(p);
            return;
        }
        if (p->second.shown >= opts.QrCodes) {
            pairings.erase(p);
            s->pairingId = 0;
            timeout = true;
            f.mutable_qr_timeout();
        } else {
            double secs = p->second.shown == 0 ? opts.QrFirstSeconds : opts.QrNextSeconds;
            wait = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
            p->second.shown++;
            p->second.code = "2@" + randomHex(16) + "," + randomHex(8);
            p->second.expiresAtMs = nowMs() + wait.count();
            f.mutable_qr_code()->set_code(p->second.code);
            f.mutable_qr_code()->set_expires_at_ms(p->second.expiresAtMs);
        }
    }
    if (timeout) {
        s->enqueue({s, frameBytes(f), true, "QR code not scanned in time"});
        return;
    }
    s->sendNow(f);
    s->qrTimer->expires_after(wait);
    s->qrTimer->async_wait([self = shared_from_this(), pairingId](beast::error_code ec) {
        if (!ec)
            self->showNextCode(pairingId);
    });
}

void Network::Impl::onRequest(const std::shared_ptr<Session>& s, uint64_t id,
                              const wire::Request& req) {
    using R = wire::Request;
    wire::Frame answer;
    answer.set_id(id);
    auto* res = answer.mutable_response();
    auto fail = [&](int code, const std::string& text) {
        res->Clear();
        res->mutable_error()->set_code(code);
        res->mutable_error()->set_text(text);
    };
    static const std::map<int, std::string> kOps = {{R::kSendMessage, "send"},
                                                    {R::kMarkRead, "markRead"},
                                                    {R::kIsOnWhatsapp, "isOnWhatsApp"},
                                                    {R::kGetGroupInfo, "groupInfo"},
                                                    {R::kGetJoinedGroups, "joinedGroups"},
                                                    {R::kJoinGroupWithLink, "joinGroup"},
                                                    {R::kGetProfilePicture, "profilePicture"}};
    Outbox out;
    bool closeAfter = false;
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mu);
        auto dev = devices.find(s->deviceJid);
        if (dev == devices.end()) {
            fail(401, "device not linked");
            closeAfter = true;
        } else if (auto op = kOps.find(req.kind_case()); op != kOps.end() && [&] {
                       fault = takeFault(s->deviceJid, op->second);
                       return fault.has_value();
                   }()) {
            if (fault->drop)
                return;  // the network swallows this request: the client's time-out must end it
            fail(500, fault->error);
        } else {
            const std::string me = userJid(s->deviceJid);
            const std::string phone = dev->second.phone;
            switch (req.kind_case()) {
                case R::kSendMessage: {
                    const auto& m = req.send_message();
                    auto to = wa::ParseJID(m.to());
                    if (!to || m.id().empty()) {
                        fail(400, "invalid recipient or message ID");
                        break;
                    }
                    std::string target = to->ToNonAD().ShortString();
                    int64_t ts = nowSec();
                    routeMessage(me, target, m.id(), ts, m.message(), s->deviceJid, out);
                    waproto::Message decoded;
                    json content = nullptr;
                    if (decoded.ParseFromString(m.message()))
                        content = json::parse(wa::MessageToJson(decoded).dump());
                    record({{"device", s->deviceJid},
                            {"kind", "message"},
                            {"to", target},
                            {"id", m.id()},
                            {"message", content}});
                    res->mutable_send_message()->set_id(m.id());
                    res->mutable_send_message()->set_timestamp(ts);
                    break;
                }
                case R::kMarkRead: {
                    const auto& m = req.mark_read();
                    auto chat = wa::ParseJID(m.chat());
                    auto sender = m.sender().empty() ? chat : wa::ParseJID(m.sender());
                    if (!chat || chat->User.empty() || !sender || m.ids_size() == 0) {
                        fail(400, "invalid chat, sender or message IDs");
                        break;
                    }
                    const bool isGroup = chat->Server == wa::GroupServer;
                    if (isGroup && (m.sender().empty() || sender->Server == wa::GroupServer)) {
                        fail(400, "a group's read receipt needs the sender of the messages");
                        break;
                    }
                    record({{"device", s->deviceJid},
                            {"kind", "read"},
                            {"ids", std::vector<std::string>(m.ids().begin(), m.ids().end())},
                            {"chat", m.chat()},
                            {"sender", m.sender()},
                            {"timestamp", m.timestamp()}});
                    // The sender's devices learn that the reader has read them. In a chat of two
                    // the sender sees it as the chat with the reader; a sender that is the
                    // reader's own account tells only its other devices.
                    if (auto senderPhone = accountPhone(sender->ToNonAD().ShortString())) {
                        const bool self = *senderPhone == phone;
                        wire::Event e;
                        auto* r = e.mutable_receipt();
                        r->set_chat(isGroup || self ? chat->ToNonAD().ShortString() : me);
                        r->set_sender(me);
                        for (const auto& id : m.ids())
                            r->add_ids(id);
                        r->set_type("read");
                        r->set_timestamp(m.timestamp() > 0 ? m.timestamp() : nowSec());
                        pushToAccount(*senderPhone, e, out, self ? s->deviceJid : "");
                    }
                    res->mutable_empty();
                    break;
                }
                case R::kIsOnWhatsapp: {
                    auto* r = res->mutable_is_on_whatsapp();
                    for (const auto& p : req.is_on_whatsapp().phones()) {
                        auto* e = r->add_entries();
                        e->set_query(p);
                        std::string jid = userJid(p);
                        bool known = accountPhone(jid).has_value();
                        for (const auto& [ph, a] : accounts)
                            known = known || a.contacts.count(jid);
                        e->set_jid(known ? jid : "");
                        e->set_is_in(known);
                    }
                    record({{"device", s->deviceJid},
                            {"kind", "isOnWhatsApp"},
                            {"phones",
                             std::vector<std::string>(req.is_on_whatsapp().phones().begin(),
                                                      req.is_on_whatsapp().phones().end())}});
                    break;
                }
                case R::kGetGroupInfo: {
                    auto jid = wa::ParseJID(req.get_group_info().jid());
                    auto g = jid ? groups.find(jid->ToNonAD().ShortString()) : groups.end();
                    if (g == groups.end()) {
                        fail(404, "group not found");
                        break;
                    }
                    groupToWire(g->second, *res->mutable_group_info());
                    break;
                }
                case R::kGetJoinedGroups: {
                    auto* list = res->mutable_joined_groups();
                    for (const auto& [gid, g] : groups) {
                        if (std::find(g.members.begin(), g.members.end(), me) != g.members.end())
                            groupToWire(g, *list->add_groups());
                    }
                    break;
                }
                case R::kJoinGroupWithLink: {
                    std::string code = req.join_group_with_link().code();
                    if (auto slash = code.rfind('/'); slash != std::string::npos)
                        code = code.substr(slash + 1);
                    Group* found = nullptr;
                    for (auto& [gid, g] : groups) {
                        if (!code.empty() && g.code == code)
                            found = &g;
                    }
                    if (!found) {
                        fail(404, "invalid invite link");
                        break;
                    }
                    bool already = std::find(found->members.begin(), found->members.end(), me) !=
                                   found->members.end();
                    if (!already) {
                        found->members.push_back(me);
                        markDirty();
                        wire::Event joined;
                        joined.mutable_joined_group()->set_reason("invite");
                        groupToWire(*found, *joined.mutable_joined_group()->mutable_info());
                        pushToAccount(phone, joined, out);
                        wire::Event info;
                        info.mutable_group_info()->set_jid(found->gid);
                        info.mutable_group_info()->set_sender(me);
                        info.mutable_group_info()->set_timestamp(nowSec());
                        info.mutable_group_info()->add_join(me);
                        for (const auto& m : found->members) {
                            if (m == me)
                                continue;
                            if (auto p = accountPhone(m))
                                pushToAccount(*p, info, out);
                        }
                    }
                    record({{"device", s->deviceJid}, {"kind", "join"}, {"gid", found->gid}});
                    res->mutable_join_group()->set_jid(found->gid);
                    break;
                }
                case R::kGetProfilePicture: {
                    auto jid = wa::ParseJID(req.get_profile_picture().jid());
                    auto p = jid ? pictures.find(jid->ToNonAD().ShortString()) : pictures.end();
                    if (p == pictures.end()) {
                        fail(404, "not set");
                        break;
                    }
                    auto* pic = res->mutable_profile_picture();
                    pic->set_id(p->second.id);
                    pic->set_type(req.get_profile_picture().preview() ? "preview" : "image");
                    pic->set_direct_path("/pictures/" + p->second.id + ".jpg");
                    pic->set_url(s->httpBase + pic->direct_path());
                    break;
                }
                case R::kSendPresence:
                    record({{"device", s->deviceJid},
                            {"kind", "presence"},
                            {"available", req.send_presence().available()}});
                    res->mutable_empty();
                    break;
                case R::kLogout: {
                    auto& a = accounts[phone];
                    std::erase(a.devices, s->deviceJid);
                    devices.erase(s->deviceJid);
                    markDirty();
                    record({{"device", s->deviceJid}, {"kind", "logout"}});
                    res->mutable_empty();
                    closeAfter = true;
                    break;
                }
                case R::kGetContacts: {
                    wire::Frame c = contactsFrame(accounts[phone]);
                    *res->mutable_contacts() = c.contacts();
                    break;
                }
                case R::kRequestHistory: {
                    wire::Event e;
                    e.mutable_history_sync()->set_data(
                        bootstrapHistory(accounts[phone], waproto::HistorySync::ON_DEMAND));
                    pushEvent(s->deviceJid, e, out);
                    res->mutable_empty();
                    break;
                }
                default:
                    fail(400, "unknown request");
            }
        }
    }
    s->enqueue({s, frameBytes(answer), closeAfter, closeAfter ? "logged out" : ""});
    flush(out);
}

// ---- control API --------------------------------------------------------------------------

namespace {

std::string str(const json& body, const char* key, bool required = true) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        if (required)
            throw ApiError{400, std::string("missing ") + key};
        return "";
    }
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<int64_t>());
    throw ApiError{400, std::string(key) + " must be a string"};
}

std::vector<std::string> strList(const json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw ApiError{400, std::string(key) + " must be an array"};
    for (const auto& v : *it) {
        if (v.is_string())
            out.push_back(v.get<std::string>());
        else if (v.is_number_integer())
            out.push_back(std::to_string(v.get<int64_t>()));
        else
            throw ApiError{400, std::string(key) + " must hold strings"};
    }
    return out;
}

int64_t num(const json& body, const char* key, int64_t fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return fallback;
    if (!it->is_number())
        throw ApiError{400, std::string(key) + " must be a number"};
    return it->get<int64_t>();
}

bool flag(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw ApiError{400, std::string(key) + " must be true or false"};
    return it->get<bool>();
}

}  // namespace

// The phone scans a code: the device is linked, told so, gets its bootstrap history queued and
// goes online on its connection.
json Network::Impl::scan(const json& body) {
    std::shared_ptr<Session> s;
    std::string jid;
    std::string pairOk;
    {
        std::lock_guard lock(mu);
        auto phone = accountPhone(str(body, "phone"));
        if (!phone)
            throw ApiError{404, "no account " + str(body, "phone")};
        std::string qr = str(body, "qr");
        auto p = std::find_if(pairings.begin(), pairings.end(),
                              [&](const auto& e) { return e.second.code == qr; });
        if (p == pairings.end() || p->second.expiresAtMs < nowMs() ||
            !(s = p->second.session.lock()))
            throw ApiError{404, "no device shows that code"};
        auto& a = accounts[*phone];
        jid = *phone + ":" + std::to_string(a.nextDevice++) + "@s.whatsapp.net";
        auto& d = devices[jid];
        d.jid = jid;
        d.phone = *phone;
        d.publicKey = p->second.publicKey;
        a.devices.push_back(jid);
        pairings.erase(p);
        record({{"device", jid}, {"kind", "pair"}});
        markDirty();
        wire::Frame ok;
        ok.mutable_pair_success()->set_device_jid(jid);
        ok.mutable_pair_success()->set_push_name(a.pushName);
        ok.mutable_pair_success()->set_business_name(a.businessName);
        ok.mutable_pair_success()->set_platform("chrome");
        pairOk = frameBytes(ok);
        wire::Event history;
        history.mutable_history_sync()->set_data(
            bootstrapHistory(a, waproto::HistorySync::INITIAL_BOOTSTRAP));
        Outbox none;  // the device has no connection yet: the batch waits in its queue
        pushEvent(jid, history, none);
    }
    // The connection's state changes on the I/O thread, where it lives.
    auto done = std::make_shared<std::promise<void>>();
    net::post(io, [self = shared_from_this(), s, jid, pairOk, done] {
        if (s->qrTimer)
            s->qrTimer->cancel();
        s->enqueue({s, pairOk});
        Outbox o;
        {
            std::lock_guard l(self->mu);
            s->pairingId = 0;
            if (s->state == Session::State::Pairing)
                self->goOnline(s, jid, o);
        }
        self->flush(o);
        done->set_value();
    });
    done->get_future().wait_for(std::chrono::seconds(5));
    saveNow();
    return {{"deviceJid", jid}};
}

json Network::Impl::control(const std::string& route, const json& body, const std::string& base) {
    if (route == "scan")
        return scan(body);
    Outbox out;
    json answer = json::object();
    {
        std::lock_guard lock(mu);
        auto needAccount = [&](const std::string& text) {
            auto p = accountPhone(text);
            if (!p)
                throw ApiError{404, "no account " + text};
            return *p;
        };
        auto needUser = [&](const std::string& text) {
            std::string j = userJid(text);
            if (j.empty())
                throw ApiError{400, "not a phone or JID: " + text};
            return j;
        };
        // A device JID, or a phone / account JID naming all of that account's devices.
        auto targetDevices = [&](const std::string& text) {
            std::vector<std::string> list;
            auto jid = wa::ParseJID(text);
            if (jid && devices.count(jid->String())) {
                list.push_back(jid->String());
                return list;
            }
            auto p = accountPhone(text);
            if (!p)
                throw ApiError{404, "no device " + text};
            return accounts[*p].devices;
        };

        if (route == "accounts") {
            std::string phone = str(body, "phone");
            if (!phone.empty() && phone[0] == '+')
                phone.erase(0, 1);
            if (phone.empty() || phone.find_first_not_of("0123456789") != std::string::npos)
                throw ApiError{400, "phone must be digits"};
            auto& a = accounts[phone];
            a.phone = phone;
            a.jid = phone + "@s.whatsapp.net";
            a.pushName = str(body, "pushName", false);
            a.businessName = str(body, "businessName", false);
            answer["jid"] = a.jid;
        } else if (route == "contacts") {
            auto& a = accounts[needAccount(str(body, "account"))];
            std::string jid = needUser(str(body, "jid"));
            a.contacts[jid] = {str(body, "firstName", false), str(body, "fullName", false),
                               str(body, "pushName", false), str(body, "businessName", false)};
            wire::Frame c = contactsFrame(a);
            for (const auto& d : a.devices) {
                if (auto s = devices[d].session.lock())
                    out.push_back({s, frameBytes(c)});
            }
        } else if (route == "pictures") {
            std::string jid = str(body, "jid");
            auto parsed = wa::ParseJID(jid.find('@') == std::string::npos ? userJid(jid) : jid);
            if (!parsed)
                throw ApiError{400, "not a JID: " + jid};
            std::string key = parsed->ToNonAD().ShortString();
            if (flag(body, "remove")) {
                pictures.erase(key);
                answer["url"] = "";
            } else {
                auto jpeg = wa::Base64Decode(str(body, "jpegBase64"));
                if (!jpeg)
                    throw ApiError{400, "jpegBase64: " + jpeg.error()};
                Picture p{randomHex(8), std::move(*jpeg)};
                answer["url"] = base + "/pictures/" + p.id + ".jpg";
                pictures[key] = std::move(p);
            }
        } else if (route == "pairings") {
            answer = json::array();
            for (const auto& [id, p] : pairings) {
                if (!p.code.empty())
                    answer.push_back({{"qr", p.code}, {"expiresAt", p.expiresAtMs}});
            }
        } else if (route == "messages") {
            std::string from = needUser(str(body, "from"));
            std::string to = needUser(str(body, "to"));
            std::string group = str(body, "group", false);
            if (!accountPhone(from) && !accountPhone(to) && group.empty())
                throw ApiError{404, "neither from nor to is an account"};
            waproto::Message msg;
            if (body.contains("message") && !body["message"].is_null()) {
                auto r =
                    wa::MessageFromJson(nlohmann::ordered_json::parse(body["message"].dump()), msg);
                if (!r)
                    throw ApiError{400, "message: " + r.error()};
            } else {
                msg.set_conversation(str(body, "text", false));
            }
            std::string id = str(body, "id", false);
            if (id.empty())
                id = "3A" + randomHex(9);
            int64_t ts = num(body, "timestamp", nowSec());
            std::string chat = to;
            if (!group.empty()) {
                auto g = wa::ParseJID(group);
                if (!g || !groups.count(g->ToNonAD().ShortString()))
                    throw ApiError{404, "no group " + group};
                chat = g->ToNonAD().ShortString();
            }
            // "repeat" sends that many copies (IDs id, id-1, id-2, ...) for load tests.
            const int64_t repeat = std::clamp<int64_t>(num(body, "repeat", 1), 1, 100000);
            const std::string bytes = msg.SerializeAsString();
            for (int64_t i = 0; i < repeat; ++i)
                routeMessage(from, chat, i == 0 ? id : id + "-" + std::to_string(i), ts, bytes, "",
                             out);
            answer = {{"id", id}, {"timestamp", ts}};
        } else if (route == "receipts") {
            std::string from = needUser(str(body, "from"));
            std::string to = needAccount(str(body, "to"));
            std::string chat = str(body, "chat", false);
            wire::Event e;
            auto* r = e.mutable_receipt();
            if (chat.empty()) {
                r->set_chat(from);
            } else if (chat.ends_with("@g.us")) {
                r->set_chat(chat);
            } else {
                r->set_chat(needUser(chat));
            }
            r->set_sender(from);
            for (const auto& id : strList(body, "ids"))
                r->add_ids(id);
            r->set_type(str(body, "type", false));
            r->set_timestamp(nowSec());
            pushToAccount(to, e, out);
        } else if (route == "history") {
            auto list = targetDevices(str(body, "device"));
            nlohmann::ordered_json h = nlohmann::ordered_json::object();
            h["syncType"] = num(body, "syncType", 0);
            if (body.contains("conversations"))
                h["conversations"] = nlohmann::ordered_json::parse(body["conversations"].dump());
            if (body.contains("pushnames"))
                h["pushnames"] = nlohmann::ordered_json::parse(body["pushnames"].dump());
            waproto::HistorySync batch;
            if (auto r = wa::MessageFromJson(h, batch); !r)
                throw ApiError{400, "history: " + r.error()};
            wire::Event e;
            e.mutable_history_sync()->set_data(batch.SerializeAsString());
            for (const auto& d : list)
                pushEvent(d, e, out);
        } else if (route == "groups") {
            std::string creator = needUser(str(body, "creator"));
            Group g;
            g.gid = "120363" + randomDigits(12) + "@g.us";
            g.subject = str(body, "subject", false);
            g.creator = creator;
            g.code = randomHex(11);
            g.announce = flag(body, "announce");
            g.created = nowSec();
            g.members.push_back(creator);
            for (const auto& p : strList(body, "participants")) {
                std::string j = needUser(p);
                if (std::find(g.members.begin(), g.members.end(), j) == g.members.end())
                    g.members.push_back(j);
            }
            wire::Event e;
            groupToWire(g, *e.mutable_joined_group()->mutable_info());
            for (const auto& m : g.members) {
                e.mutable_joined_group()->set_reason(m == creator ? "create" : "invite");
                if (auto p = accountPhone(m))
                    pushToAccount(*p, e, out);
            }
            answer = {{"gid", g.gid}, {"inviteLink", "https://chat.whatsapp.com/" + g.code}};
            groups[g.gid] = std::move(g);
        } else if (route == "groups/participants") {
            auto gj = wa::ParseJID(str(body, "gid"));
            auto git = gj ? groups.find(gj->ToNonAD().ShortString()) : groups.end();
            if (git == groups.end())
                throw ApiError{404, "no group " + str(body, "gid")};
            auto& g = git->second;
            wire::Event e;
            auto* info = e.mutable_group_info();
            info->set_jid(g.gid);
            info->set_sender(g.creator);
            info->set_timestamp(nowSec());
            std::vector<std::string> told = g.members;
            for (const auto& p : strList(body, "add")) {
                std::string j = needUser(p);
                if (std::find(g.members.begin(), g.members.end(), j) != g.members.end())
                    continue;
                g.members.push_back(j);
                info->add_join(j);
                wire::Event joined;
                joined.mutable_joined_group()->set_reason("add");
                groupToWire(g, *joined.mutable_joined_group()->mutable_info());
                if (auto ph = accountPhone(j))
                    pushToAccount(*ph, joined, out);
            }
            for (const auto& p : strList(body, "remove")) {
                std::string j = needUser(p);
                if (std::erase(g.members, j) > 0)
                    info->add_leave(j);
            }
            for (const auto& m : told) {
                if (auto ph = accountPhone(m))
                    pushToAccount(*ph, e, out);
            }
        } else if (route == "events") {
            auto list = targetDevices(str(body, "device"));
            std::string kind = str(body, "kind");
            for (const auto& d : list) {
                wire::Event e;
                if (kind == "disconnect") {
                    closeDevice(d, "dropped by the control API", out);
                    continue;
                }
                if (kind == "logout") {
                    auto dev = devices.find(d);
                    auto s = dev->second.session.lock();
                    std::erase(accounts[dev->second.phone].devices, d);
                    devices.erase(dev);
                    record({{"device", d}, {"kind", "logout"}, {"by", "phone"}});
                    if (s) {
                        wire::Frame f;
                        f.mutable_event()->mutable_logged_out()->set_reason(401);
                        out.push_back({s, frameBytes(f), true, "unlinked by the phone"});
                    }
                    continue;
                }
                if (kind == "tempBan") {
                    e.mutable_temp_ban()->set_code(static_cast<int>(num(body, "code", 101)));
                    e.mutable_temp_ban()->set_expire_seconds(num(body, "expireSeconds", 0));
                } else if (kind == "streamError") {
                    auto s = devices[d].session.lock();
                    if (s) {
                        wire::Frame f;
                        f.mutable_event()->mutable_stream_error()->set_code(
                            str(body, "code", false));
                        out.push_back({s, frameBytes(f), true, "stream error"});
                    }
                    continue;
                } else if (kind == "clientOutdated") {
                    e.mutable_client_outdated();
                } else if (kind == "deleteChat") {
                    e.mutable_delete_chat()->set_jid(str(body, "chat"));
                    e.mutable_delete_chat()->set_timestamp(nowSec());
                } else if (kind == "pushName") {
                    std::string j = needUser(str(body, "jid"));
                    auto& a = accounts[devices[d].phone];
                    e.mutable_push_name()->set_jid(j);
                    e.mutable_push_name()->set_old_push_name(a.contacts[j].pushName);
                    e.mutable_push_name()->set_new_push_name(str(body, "pushName", false));
                    a.contacts[j].pushName = str(body, "pushName", false);
                } else if (kind == "mute") {
                    e.mutable_mute()->set_jid(str(body, "jid", false));
                    e.mutable_mute()->set_muted(!body.contains("muted") || flag(body, "muted"));
                } else if (kind == "appState") {
                    e.mutable_app_state()->set_index(str(body, "index", false));
                } else if (kind == "appStateSyncComplete") {
                    e.mutable_app_state_sync_complete()->set_name(str(body, "name", false));
                } else if (kind == "contact") {
                    e.mutable_contact()->set_jid(needUser(str(body, "jid")));
                    e.mutable_contact()->set_first_name(str(body, "firstName", false));
                    e.mutable_contact()->set_full_name(str(body, "fullName", false));
                } else if (kind == "picture") {
                    e.mutable_picture()->set_jid(needUser(str(body, "jid")));
                    e.mutable_picture()->set_remove(flag(body, "remove"));
                    e.mutable_picture()->set_timestamp(nowSec());
                } else if (kind == "offlineSyncCompleted") {
                    e.mutable_offline_sync_completed()->set_count(
                        static_cast<int>(num(body, "count", 0)));
                } else if (kind == "pushNameSetting") {
                    e.mutable_push_name_setting()->set_name(str(body, "name", false));
                } else {
                    throw ApiError{400, "unknown kind " + kind};
                }
                pushEvent(d, e, out);
            }
        } else if (route == "faults") {
            static const std::set<std::string> kOps = {
                "send",      "markRead", "isOnWhatsApp", "groupInfo",      "joinedGroups",
                "joinGroup", "upload",   "download",     "profilePicture", "connect"};
            std::string op = str(body, "op");
            if (!kOps.count(op))
                throw ApiError{400, "unknown op " + op};
            std::string device = str(body, "device", false);
            if (!device.empty()) {
                auto jid = wa::ParseJID(device);
                if (!jid)
                    throw ApiError{400, "not a device JID: " + device};
                device = jid->String();
            }
            faults[device][op] = {static_cast<int>(num(body, "count", 1)),
                                  str(body, "error", false), flag(body, "drop")};
        } else {
            throw ApiError{404, "404 page not found"};
        }
        if (route != "pairings")
            markDirty();
    }
    flush(out);
    // The frames were posted to the I/O thread in order; once a marker posted after them has
    // run, they are on their connections' write queues.
    auto marker = std::make_shared<std::promise<void>>();
    net::post(io, [marker] { marker->set_value(); });
    marker->get_future().wait_for(std::chrono::seconds(2));
    saveNow();
    return answer;
}

void Network::Impl::routes(httpServer::Server& server) {
    auto self = shared_from_this();
    auto reply = [](Context& ctx, int status, const json& body) {
        ctx.Respond(status, "application/json; charset=utf-8",
                    body.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    auto baseOf = [](Context& ctx) {
        return "http://" + ctx.GetHeader("Host").value_or("127.0.0.1");
    };
    for (const char* route : {"accounts", "contacts", "pictures", "scan", "messages", "receipts",
                              "history", "groups", "groups/participants", "events", "faults"}) {
        server.POST(std::string("/sandbox/") + route, [self, route, reply, baseOf](Context& ctx) {
            json body = json::parse(ctx.Body(), nullptr, false);
            if (!body.is_object()) {
                reply(ctx, 400, {{"error", "body must be a JSON object"}});
                return;
            }
            try {
                reply(ctx, 200, self->control(route, body, baseOf(ctx)));
            } catch (const ApiError& e) {
                reply(ctx, e.status, {{"error", e.text}});
            }
        });
    }
    server.GET("/sandbox/pairings", [self, reply, baseOf](Context& ctx) {
        reply(ctx, 200, self->control("pairings", json::object(), baseOf(ctx)));
    });
    server.GET("/sandbox/log", [self, reply](Context& ctx) {
        auto device = ctx.QueryValue("device");
        auto kind = ctx.QueryValue("kind");
        json list = json::array();
        std::lock_guard lock(self->mu);
        for (const auto& e : self->activity) {
            if (device && !device->empty() && e.value("device", "") != *device)
                continue;
            if (kind && !kind->empty() && e.value("kind", "") != *kind)
                continue;
            list.push_back(e);
        }
        reply(ctx, 200, list);
    });
    server.GET("/ws", [self](Context& ctx) {
        auto upgrade = ctx.GetHeader("Upgrade");
        if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
            ctx.String(426, "WebSocket upgrade required");
            return;
        }
        http::request<http::string_body> req{http::verb::get, ctx.RequestURI(), 11};
        for (const auto& h : ctx.RequestHeaders())
            req.insert(h.Name, h.Value);
        auto taken = ctx.TakeOverSocket();
        if (!taken)
            return;
        net::post(self->io, [self, fd = taken->Fd, buffered = std::move(taken->Buffered),
                             req = std::move(req)]() mutable {
            self->accept(fd, std::move(buffered), std::move(req));
        });
    });
    // Media and pictures live under path prefixes, which the route table does not match.
    server.Use([self, reply](Context& ctx, const httpServer::Next& next) {
        const std::string& path = ctx.Path();
        if (ctx.Method() == "POST" && path == "/media/upload") {
            std::string kind = ctx.Query("kind");
            if (kind != "image" && kind != "video" && kind != "audio" && kind != "document") {
                reply(ctx, 400, {{"error", "unknown media kind"}});
                return;
            }
            std::lock_guard lock(self->mu);
            const std::string device = self->mediaDevice(ctx);
            if (auto fault = self->takeFault(device, "upload")) {
                reply(ctx, 500, {{"error", fault->error}});
                return;
            }
            std::string direct = "/media/" + kind + "/" + randomHex(16) + ".enc";
            self->media[direct] = ctx.Body();
            self->markDirty();
            self->record({{"device", device},
                          {"kind", "upload"},
                          {"path", direct},
                          {"size", ctx.Body().size()}});
            reply(ctx, 200,
                  {{"url", "http://" + ctx.GetHeader("Host").value_or("127.0.0.1") + direct},
                   {"directPath", direct}});
            return;
        }
        if (ctx.Method() == "GET" && path.starts_with("/media/")) {
            std::lock_guard lock(self->mu);
            const std::string device = self->mediaDevice(ctx);
            if (auto fault = self->takeFault(device, "download")) {
                reply(ctx, 500, {{"error", fault->error}});
                return;
            }
            auto it = self->media.find(path);
            if (it == self->media.end()) {
                reply(ctx, 404, {{"error", "no such media"}});
                return;
            }
            self->record({{"device", device}, {"kind", "download"}, {"path", path}});
            ctx.Respond(200, "application/octet-stream", it->second);
            return;
        }
        if (ctx.Method() == "GET" && path.starts_with("/pictures/")) {
            std::lock_guard lock(self->mu);
            for (const auto& [jid, p] : self->pictures) {
                if (path == "/pictures/" + p.id + ".jpg") {
                    ctx.Respond(200, "image/jpeg", p.jpeg);
                    return;
                }
            }
            reply(ctx, 404, {{"error", "no such picture"}});
            return;
        }
        next();
    });
}

Network::Network(NetworkOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Network::~Network() {
    Stop();
}

void Network::Attach(httpServer::Server& server) {
    impl_->routes(server);
}

void Network::Impl::clearWorld() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mu);
        open.assign(sessions.begin(), sessions.end());
        accounts.clear();
        devices.clear();
        groups.clear();
        pictures.clear();
        media.clear();
        pairings.clear();
        faults.clear();
        activity.clear();
        markDirty();
    }
    for (auto& s : open)
        s->Close("world reset");
}

void Network::Reset() {
    impl_->clearWorld();
    impl_->saveNow();  // the empty world, so that a restart does not bring the old one back
}

std::expected<void, std::string> Network::LoadState() {
    return impl_->load();
}

void Network::Stop() {
    if (impl_->stopped.exchange(true))
        return;
    // The last write comes before the connections are dropped; after it nothing is written, so
    // that the world the process ends with is the one found at the next start.
    impl_->saveNow(true);
    impl_->clearWorld();
    std::promise<void> done;
    net::post(impl_->io, [&] { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(3));
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->ioThread.joinable())
        impl_->ioThread.join();
    std::lock_guard lock(impl_->mu);
    impl_->sessions.clear();
}

std::shared_ptr<Network> AttachNetwork(httpServer::Server& server, const NetworkOptions& options) {
    auto network = std::make_shared<Network>(options);
    network->Attach(server);
    return network;
}

namespace {

class InProcess final : public InProcessNetwork {
  public:
    InProcess(uint16_t port, NetworkOptions options)
        : server_(httpServer::Server::Options{"127.0.0.1", port}), network_(std::move(options)) {
        network_.Attach(server_);
    }
    std::expected<void, std::string> start() { return server_.Start(); }
    ~InProcess() override {
        network_.Stop();
        server_.Stop();
    }
    uint16_t Port() const override { return server_.Port(); }
    std::string URL() const override {
        return "ws://127.0.0.1:" + std::to_string(server_.Port()) + "/ws";
    }
    Network& Net() override { return network_; }

  private:
    httpServer::Server server_;
    Network network_;
};

}  // namespace

std::expected<std::unique_ptr<InProcessNetwork>, std::string> StartInProcess(
    uint16_t port, NetworkOptions options) {
    auto p = std::make_unique<InProcess>(port, std::move(options));
    if (auto r = p->Net().LoadState(); !r)
        return std::unexpected(r.error());
    if (auto r = p->start(); !r)
        return std::unexpected(r.error());
    return p;
}

}  // namespace sandbox
