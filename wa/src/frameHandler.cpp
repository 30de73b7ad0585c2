/*
 * Turns one frame from the network into a FrameOutcome. Handle picks the step for the frame's
 * payload kind; the step writes to the device store what has to last and describes the rest, such
 * as replies, events, QR items or the end of the connection, for the caller to carry out. Steps
 * share no state of their own: what one frame leaves for the next lies in device_, whose ID tells
 * a paired device from one that is still pairing. An event passes through takeIn first, so its
 * store changes are made or have failed before a handler sees it.
 */
#include "frameHandler.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "clientInternal.h"
#include "wa/loginAuth.h"
#include "wa/store.h"

namespace wa::internal {

namespace {

using F = wire::Frame;

// Sets End alone; every other field keeps its default, and callers add their events and QR items
// to the result.
FrameOutcome ending(std::string reason, AfterEnd then) {
    FrameOutcome out;
    out.End = ConnectionEnd{std::move(reason), then};
    return out;
}

// Pairing is over without a device: the handlers hear the error, the QR channel gets it as its
// last item.
FrameOutcome pairingFailed(std::string reason, const std::string& error) {
    // reason describes the end of the connection, while error goes to the event and the QR item.
    // The two may differ: onPairSuccess quotes the invalid JID in error only.
    auto out = ending(std::move(reason), AfterEnd::Stay);
    out.Events.push_back(events::PairError{error});
    out.QRItems.push_back({"error", "", {}, error});
    out.CloseQR = true;
    return out;
}

// The network refused a device that is not paired yet: the QR channel's last item says why.
void endPairing(FrameOutcome& out, bool outdated, const std::string& error) {
    // With outdated set, error is dropped, because the item's name already tells the cause.
    out.QRItems.push_back(outdated ? QRChannelItem{"err-client-outdated", "", {}, ""}
                                   : QRChannelItem{"error", "", {}, error});
    out.CloseQR = true;
}

// How long the code is accepted from now on; the network gives the moment it expires.
std::chrono::milliseconds timeLeft(int64_t expiresAtMs) {
    using std::chrono::milliseconds;
    // The expiry is a point in calendar time, so it has to be compared with the system clock; a
    // steady clock has no relation to it.
    const auto now = std::chrono::duration_cast<milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A code that has already expired gets 0, not a negative time: if it ran out 400 ms ago, the
    // difference is -400 ms and the result 0 ms.
    return std::max(milliseconds(expiresAtMs) - now, milliseconds(0));
}

}  // namespace

FrameOutcome FrameHandler::Handle(wire::Frame& frame) {
    // Built once, on the first call, and shared by all handlers, which works because it holds
    // member pointers and no object. A new payload kind needs an entry here, or its frames end the
    // connection.
    static const std::unordered_map<F::PayloadCase, Step> steps{
        {F::kChallenge, &FrameHandler::onChallenge},
        {F::kQrCode, &FrameHandler::onQrCode},
        {F::kQrTimeout, &FrameHandler::onQrTimeout},
        {F::kPairSuccess, &FrameHandler::onPairSuccess},
        {F::kPairError, &FrameHandler::onPairError},
        {F::kConnected, &FrameHandler::onConnected},
        {F::kFailure, &FrameHandler::onFailure},
        {F::kResponse, &FrameHandler::onResponse},
        {F::kEvent, &FrameHandler::onEvent},
        {F::kContacts, &FrameHandler::onContacts},
        {F::kPing, &FrameHandler::onPing},
        {F::kPong, &FrameHandler::onPong},
    };
    auto step = steps.find(frame.payload_case());
    // A frame with no payload set ends up here too, since protobuf reports it as case 0 and the
    // table has no entry for that.
    if (step == steps.end())
        return ending("unexpected frame kind " + std::to_string(frame.payload_case()),
                      AfterEnd::Reconnect);
    return (this->*step->second)(frame);
}

// Only a nonce of the protocol's size is signed, and only under the login's own first line, so
// that no server can have the identity key sign a text that counts for anything else.
FrameOutcome FrameHandler::onChallenge(wire::Frame& frame) {
    const std::string& nonce = frame.challenge().nonce();
    // The size is checked before Sign is reached, so a refused nonce yields no signature and no
    // reply, only the end of the connection.
    if (nonce.size() != loginauth::NonceSize) {
        log_.Errorf("Refusing a login challenge of " + std::to_string(nonce.size()) +
                    " bytes, not " + std::to_string(loginauth::NonceSize));
        return ending("login challenge of " + std::to_string(nonce.size()) + " bytes refused",
                      AfterEnd::Stay);
    }
    FrameOutcome out;
    // mutable_challenge_response also selects the reply's payload kind. LoggedIn stays unset: the
    // login counts only when the network answers with the frame that onConnected handles.
    out.Replies.emplace_back().mutable_challenge_response()->set_signature(
        device_.Sign(loginauth::ChallengeSigningText(nonce)));
    return out;
}

FrameOutcome FrameHandler::onQrCode(wire::Frame& frame) {
    FrameOutcome out;
    // The time left is worked out as the frame arrives and passed on as a duration. CloseQR stays
    // false, so further codes or the final result can follow on the channel.
    out.QRItems.push_back(
        {"code", frame.qr_code().code(), timeLeft(frame.qr_code().expires_at_ms()), ""});
    return out;
}

FrameOutcome FrameHandler::onQrTimeout(wire::Frame&) {
    auto out = ending("QR code not scanned in time", AfterEnd::Stay);
    out.QRItems.push_back({"timeout", "", {}, ""});
    out.CloseQR = true;
    return out;
}

FrameOutcome FrameHandler::onPairSuccess(wire::Frame& frame) {
    const auto& p = frame.pair_success();
    auto jid = ParseJID(p.device_jid());
    // Both checks come before SetPaired, so a refused JID leaves the store as it was.
    if (!jid || jid->User.empty()) {
        const std::string error = "pairing gave an invalid device JID \"" + p.device_jid() + "\"";
        log_.Errorf(error);
        return pairingFailed("pairing gave an invalid device JID", error);
    }
    // The device is stored before anything reports success. If storing fails, the handlers and the
    // QR channel hear of an error instead, and never of a pairing that was not kept.
    if (auto saved = device_.SetPaired(*jid, p.push_name(), p.business_name(), p.platform());
        !saved) {
        log_.Errorf("Failed to store the paired device: " + saved.error());
        return pairingFailed("device could not be stored", saved.error());
    }
    // End stays unset, so the client reads on over this connection after the pairing.
    FrameOutcome out;
    out.Events.push_back(events::PairSuccess{*jid, p.business_name(), p.platform()});
    out.QRItems.push_back({"success", "", {}, ""});
    out.CloseQR = true;
    return out;
}

FrameOutcome FrameHandler::onPairError(wire::Frame& frame) {
    return pairingFailed("pairing failed", frame.pair_error().error());
}

FrameOutcome FrameHandler::onConnected(wire::Frame& frame) {
    const auto& c = frame.connected();
    // A failed write of the names is only logged and the login goes on, unlike in onPairSuccess,
    // where a failed write ends the pairing.
    if (auto r = device_.SetAccountData(c.push_name(), c.business_name()); !r)
        log_.Warnf("Failed to store account data: " + r.error());
    FrameOutcome out;
    // The client applies LoggedIn before it hands out events, so a handler of Connected already
    // finds it logged in.
    out.LoggedIn = true;
    out.Events.push_back(events::Connected{});
    return out;
}

FrameOutcome FrameHandler::onFailure(wire::Frame& frame) {
    const auto& f = frame.failure();
    // The outcome starts as Stay, and only the default case below changes that. Code 503 with
    // reason "busy" gives "login failed: 503 busy" and a reconnect; a new code that must not be
    // retried needs its own case.
    auto out =
        ending("login failed: " + std::to_string(f.code()) + " " + f.reason(), AfterEnd::Stay);
    switch (f.code()) {
        case 401:
            forgetDevice();
            out.Events.push_back(events::LoggedOut{true, f.code()});
            break;
        case 403:
            out.Events.push_back(events::TemporaryBan{f.code(), 0});
            break;
        case 405:
            out.Events.push_back(events::ClientOutdated{});
            break;
        default:
            out.End->Then = AfterEnd::Reconnect;  // refused for a passing reason
    }
    // Without an ID the device is still pairing, so the QR channel gets its last item here. The
    // check runs after the switch and therefore sees the device as forgetDevice left it in the 401
    // case.
    if (!device_.ID())
        endPairing(out, f.code() == 405, out.End->Reason);
    return out;
}

FrameOutcome FrameHandler::onResponse(wire::Frame& frame) {
    FrameOutcome out;
    // The id ties the answer to the request that waits for it. The body is moved out, so the
    // frame's response must not be read after this.
    out.Answer = RequestResponse{frame.id(), std::move(*frame.mutable_response())};
    return out;
}

FrameOutcome FrameHandler::onEvent(wire::Frame& frame) {
    FrameOutcome out;
    auto event = EventFromWire(frame.event(), log_);
    if (!event) {
        // Logged; nobody will handle it, so it is acknowledged at once and the connection goes on.
        if (frame.seq() != 0)
            out.Replies.emplace_back().mutable_ack()->set_seq(frame.seq());
        return out;
    }
    // Has to run before the next line, which moves the event's contents away.
    takeIn(*event, out);
    out.Events.push_back(std::move(*event));
    // No acknowledgement goes into Replies here, since those are sent before the handlers run. The
    // number travels with the event instead, and 0 means there is nothing to acknowledge.
    out.Seq = frame.seq();
    return out;
}

// The visitor prefers the lambda for the event's exact type over the generic one at the end. An
// event type without its own lambda changes nothing here and simply goes on to the handlers.
// Failed contact writes are logged and do not hold the event back.
void FrameHandler::takeIn(const Event& event, FrameOutcome& out) {
    auto contacts = device_.Contacts();
    std::visit(Overloaded{
                   [&](const events::LoggedOut&) {
                       forgetDevice();
                       // A handler of the event already finds the client logged out.
                       out.LoggedIn = false;
                       out.End = ConnectionEnd{"device was unlinked", AfterEnd::Stay};
                   },
                   [&](const events::PushName& e) {
                       if (auto r = contacts->PutPushName(e.Jid, e.NewPushName); !r)
                           log_.Warnf("Failed to store push name: " + r.error());
                   },
                   [&](const events::Contact& e) {
                       // Starts from the stored entry, so that the names this event does not
                       // carry, such as the push name, are written back unchanged. An unknown
                       // contact starts from an empty entry.
                       auto known = contacts->GetContact(e.Jid);
                       ContactInfo info = known ? *known : ContactInfo{};
                       info.FirstName = e.FirstName;
                       info.FullName = e.FullName;
                       if (auto r = contacts->PutContact(e.Jid, info); !r)
                           log_.Warnf("Failed to store contact: " + r.error());
                   },
                   [&](const events::ClientOutdated&) {
                       // Pairing cannot go on with this client.
                       if (device_.ID())
                           return;
                       // Reached only while pairing; a paired device has returned above and keeps
                       // its connection, with just the event passed on.
                       out.End = ConnectionEnd{"client outdated", AfterEnd::Stay};
                       endPairing(out, true, "");
                   },
                   [&](const events::StreamError& e) {
                       // The network closes the stream too; other than for a conflict, reconnect as
                       // after a lost link.
                       out.End = e.Code == "conflict"
                                     ? ConnectionEnd{"replaced by another connection of the device",
                                                     AfterEnd::Replaced}
                                     : ConnectionEnd{"stream error", AfterEnd::Reconnect};
                   },
                   [](const auto&) {},
               },
               event);
}

FrameOutcome FrameHandler::onContacts(wire::Frame& frame) {
    FrameOutcome out;
    // emplace makes Contacts set even if no entry follows, so an empty address book differs from a
    // frame that brought none. Nothing is stored here, because the client does that off the I/O
    // thread.
    auto& book = out.Contacts.emplace();
    for (auto& ct : *frame.mutable_contacts()->mutable_contacts()) {
        // An entry whose JID does not parse is skipped, and the rest of the book is still taken.
        auto jid = ParseJID(ct.jid());
        if (!jid)
            continue;
        book.emplace_back(*jid, ContactInfo{true, std::move(*ct.mutable_first_name()),
                                            std::move(*ct.mutable_full_name()),
                                            std::move(*ct.mutable_push_name()),
                                            std::move(*ct.mutable_business_name())});
    }
    return out;
}

FrameOutcome FrameHandler::onPing(wire::Frame&) {
    FrameOutcome out;
    // The call is made for its effect: it selects pong as the payload, without which the reply
    // would have no kind.
    out.Replies.emplace_back().mutable_pong();
    return out;
}

// Nothing to do, but the step must exist: without it a pong would count as an unexpected frame and
// end the connection.
FrameOutcome FrameHandler::onPong(wire::Frame&) {
    return {};
}

void FrameHandler::forgetDevice() {
    // A failed removal is only logged; both callers report the logout and end the connection
    // regardless.
    if (auto r = device_.Delete(); !r)
        log_.Errorf("Failed to remove the unlinked device: " + r.error());
}

}  // namespace wa::internal
