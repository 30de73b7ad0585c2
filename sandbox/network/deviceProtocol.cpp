/*
 * Runs the server side of a device's connection, from the accepted socket to the live event
 * stream. A session moves from Hello either through Challenge (a linked device logging in) or
 * through Pairing (a new one showing QR codes) to Online, and OnFrame picks the handler by that
 * state. Devices, pairings and queued events live in the World behind its lock. Both paths end in
 * goOnline, which fills an Outbox under the lock for deliver to send once the lock is released.
 */
#include "sandbox/network/deviceProtocol.h"

#include "sandbox/network/deviceRequests.h"
#include "sandbox/network/ioThread.h"
#include "sandbox/network/support.h"
#include "wa/loginAuth.h"
#include "wa/types.h"

namespace sandbox {

namespace wire = wa::wire;

DeviceProtocol::DeviceProtocol(base::Guarded<World>& world, IoThread& io,
                               const NetworkOptions& options)
    : world_(world), io_(io), options_(options) {}

void DeviceProtocol::Accept(int fd, UpgradeRequest request) {
    auto s = Session::Adopt(io_.Context(), fd, *this, options_.IdleTimeout);
    if (!s)
        return;
    std::string host;
    for (const auto& [name, value] : request.headers) {
        if (equalsIgnoringCase(name, "Host")) {
            host = value;
            break;
        }
    }
    s->httpBase = "http://" + host;
    // Inserted before Run, so that the session is already listed when OnEnded comes to erase it.
    world_.With([&](World& w) { w.sessions.insert(s); });
    s->Run(std::move(request));
}

// Undoes what the session left in the world: its place in the list, its unfinished pairing and its
// link from the device. Events still pending stay with the device for its next login.
void DeviceProtocol::OnEnded(const std::shared_ptr<Session>& s) {
    auto w = world_.Lock();
    w->sessions.erase(s);
    s->state = Session::State::Closed;
    if (s->pairingId)
        w->pairings.erase(s->pairingId);
    if (!s->deviceJid.empty()) {
        auto d = w->devices.find(s->deviceJid);
        // A replaced connection may end after its successor took the device; comparing with s
        // keeps the newer link intact.
        if (d != w->devices.end() && d->second.session.lock() == s)
            d->second.session.reset();
    }
}

// Each frame kind is taken only in the state that expects it; pings are answered in any.
std::optional<std::string> DeviceProtocol::OnFrame(const std::shared_ptr<Session>& s,
                                                   const wire::Frame& f) {
    using F = wire::Frame;
    using State = Session::State;
    // A known kind in the wrong state falls through to the error as well: a request before login
    // is refused, not ignored. A frame without a payload has case 0 and gives "unexpected frame
    // kind 0". A pong needs no answer and passes.
    const auto kind = f.payload_case();
    if (kind == F::kHello && s->state == State::Hello) {
        onHello(s, f.hello());
    } else if (kind == F::kChallengeResponse && s->state == State::Challenge) {
        onChallengeResponse(s, f.challenge_response().signature());
    } else if (kind == F::kAck && s->state == State::Online) {
        onAck(*s, f.ack().seq());
    } else if (kind == F::kRequest && s->state == State::Online) {
        answerRequest(world_, s, f.id(), f.request());
    } else if (kind == F::kPing) {
        wire::Frame pong;
        pong.mutable_pong();
        s->SendFrame(pong);
    } else if (kind != F::kPong) {
        return "unexpected frame kind " + std::to_string(kind);
    }
    return std::nullopt;
}

void DeviceProtocol::onHello(const std::shared_ptr<Session>& s, const wire::Hello& hello) {
    if (hello.has_register_())
        onRegister(s, hello.register_().identity_public_key());
    else if (hello.has_login())
        onLogin(s, hello.login().device_jid());
    else
        s->Fail(400, "hello without register or login");
}

void DeviceProtocol::onRegister(const std::shared_ptr<Session>& s, const std::string& key) {
    if (key.size() != 32) {
        s->Fail(400, "invalid identity key");
        return;
    }
    // The pairing is stored under its own number, and the code timer carries only that number. If
    // the connection ends first, OnEnded erases the entry and the next showNextCode finds nothing
    // to do.
    const uint64_t id = world_.With([&](World& w) {
        uint64_t next = w.nextPairing++;
        w.pairings[next] = Pairing{s, key, "", 0, 0};
        return next;
    });
    s->pairingId = id;
    s->state = Session::State::Pairing;
    io_.Post([this, id] { showNextCode(id); });
}

void DeviceProtocol::onLogin(const std::shared_ptr<Session>& s, const std::string& deviceJid) {
    auto jid = wa::ParseJID(deviceJid);
    auto w = world_.Lock();
    // Checked before the lookup, so an injected connect fault also hits a device that isn't
    // linked, and is matched against the JID text exactly as the client sent it.
    if (auto fault = w->TakeFault(deviceJid, FaultOp::Connect)) {
        s->Fail(500, fault->error);
        return;
    }
    if (!jid || w->devices.find(jid->String()) == w->devices.end()) {
        s->Fail(401, "device not linked");
        return;
    }
    // From here on the parsed JID's own text is used, the same form the device was just looked up
    // by.
    s->deviceJid = jid->String();
    s->nonce = randomBytes(wa::loginauth::NonceSize);
    s->state = Session::State::Challenge;
    wire::Frame f;
    f.mutable_challenge()->set_nonce(s->nonce);
    s->SendFrame(f);
}

void DeviceProtocol::onChallengeResponse(const std::shared_ptr<Session>& s,
                                         const std::string& signature) {
    Outbox out;
    {
        auto w = world_.Lock();
        // The lock was released since onLogin, so the device may have been unlinked meanwhile and
        // is looked up again.
        auto d = w->devices.find(s->deviceJid);
        if (d == w->devices.end()) {
            s->Fail(401, "device not linked");
            return;
        }
        if (!verifyEd25519(d->second.publicKey, wa::loginauth::ChallengeSigningText(s->nonce),
                           signature)) {
            w->Record({{"device", s->deviceJid}, {"kind", "connect"}, {"ok", false}});
            s->Fail(401, "key challenge failed");
            return;
        }
        w->Record({{"device", s->deviceJid}, {"kind", "connect"}, {"ok", true}});
        goOnline(*w, s, s->deviceJid, out);
    }
    deliver(out);
}

// An event leaves the queue only here, not when it is sent. With events 4, 5 and 6 pending and
// only 5 acknowledged, the next login sends 4 and 6 again. An unknown or repeated number changes
// nothing.
void DeviceProtocol::onAck(const Session& s, uint64_t seq) {
    auto w = world_.Lock();
    auto d = w->devices.find(s.deviceJid);
    if (d == w->devices.end())
        return;
    auto& pending = d->second.pending;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->seq == seq) {
            pending.erase(it);
            w->MarkDirty();
            return;
        }
    }
}

// Under the lock, on the I/O thread: the device is logged in on this connection. It gets its
// names, its address book, every event queued while it was away and the count of those.
void DeviceProtocol::goOnline(World& w, const std::shared_ptr<Session>& s,
                              const std::string& deviceJid, Outbox& out) {
    auto& d = w.devices[deviceJid];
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
    auto& a = w.accounts[d.phone];
    wire::Frame c;
    c.mutable_connected()->set_device_jid(deviceJid);
    c.mutable_connected()->set_push_name(a.pushName);
    c.mutable_connected()->set_business_name(a.businessName);
    // The order matters to the client: names, address book, queued events, and last the count that
    // closes the backlog.
    out.push_back({s, frameBytes(c)});
    out.push_back({s, frameBytes(contactsFrame(a))});
    for (const auto& q : d.pending)
        out.push_back({s, q.bytes});
    wire::Frame done;
    done.mutable_event()->mutable_offline_sync_completed()->set_count(
        static_cast<int>(d.pending.size()));
    out.push_back({s, frameBytes(done)});
}

// Shows the pairing's next code for its time, or, after the last, a time-out that ends the
// connection.
void DeviceProtocol::showNextCode(uint64_t pairingId) {
    std::shared_ptr<Session> s;
    wire::Frame f;
    std::chrono::milliseconds wait{0};
    {
        auto w = world_.Lock();
        auto p = w->pairings.find(pairingId);
        if (p == w->pairings.end())
            return;
        s = p->second.session.lock();
        if (!s) {
            w->pairings.erase(p);
            return;
        }
        // With QrCodes at 3, the first three calls each show a code and the fourth sends the
        // time-out.
        if (p->second.shown >= options_.QrCodes) {
            w->pairings.erase(p);
            // Zero means no pairing, so OnEnded won't try to erase the entry again.
            s->pairingId = 0;
            f.mutable_qr_timeout();
        } else {
            double secs = p->second.shown == 0 ? options_.QrFirstSeconds : options_.QrNextSeconds;
            // Fractions of a second count: 2.5 becomes 2500 ms, and anything below a millisecond
            // is cut off.
            wait = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
            p->second.shown++;
            // Overwrites the previous code, so the pairing holds just the latest one.
            p->second.code = "2@" + randomHex(16) + "," + randomHex(8);
            p->second.expiresAtMs = nowMs() + wait.count();
            f.mutable_qr_code()->set_code(p->second.code);
            f.mutable_qr_code()->set_expires_at_ms(p->second.expiresAtMs);
        }
    }
    if (f.has_qr_timeout()) {
        s->Enqueue(frameBytes(f), true, "QR code not scanned in time");
        return;
    }
    s->SendFrame(f);
    s->StartTimer(wait, [this, pairingId] { showNextCode(pairingId); });
}

// Call it without holding the world lock: the posted step takes that lock while Drain waits for
// the I/O thread.
void DeviceProtocol::CompletePairing(const std::shared_ptr<Session>& s, const std::string& jid,
                                     const std::string& pairSuccess) {
    // The connection's state changes on the I/O thread, where it lives.
    io_.Post([this, s, jid, pairSuccess] {
        // Stopped first, or the timer could still show another code to a device that is already
        // paired.
        s->CancelTimer();
        s->Enqueue(pairSuccess);
        Outbox out;
        {
            auto w = world_.Lock();
            s->pairingId = 0;
            // If the connection ended before this step ran, OnEnded has set Closed and the device
            // must not be marked online on it.
            if (s->state == Session::State::Pairing)
                goOnline(*w, s, jid, out);
        }
        deliver(out);
    });
    io_.Drain(std::chrono::seconds(5));
}

}  // namespace sandbox
