// Wire frames through the network: each frame of the input decoded as the network decodes what a
// device sends and handed to its device protocol on its I/O thread, on a connection that is new or
// (the first byte decides) already logged in as a device of an account with a contact, a group and
// another account's device. Whatever the frames ask, the world stays consistent: the events queued
// for a device have rising sequence numbers below its next one, the ended connection is no
// device's and no pairing's, and the world as its state file keeps it reads back to the same.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "check.h"
#include "frames.h"
#include "sandbox/network/deviceProtocol.h"
#include "sandbox/network/ioThread.h"
#include "sandbox/network/network.h"
#include "sandbox/network/session.h"
#include "sandbox/network/stateFile.h"
#include "sandbox/network/support.h"
#include "sandbox/network/world.h"

namespace {

using sandbox::World;

const std::string kMe = "8613800000000";
const std::string kMyDevice = "8613800000000:3@s.whatsapp.net";
const std::string kBob = "8613900000002";
const std::string kBobDevice = "8613900000002:1@s.whatsapp.net";
const std::string kGroup = "120363000000001@g.us";

World startingWorld() {
    World w;
    auto& me = w.accounts[kMe];
    me.phone = kMe;
    me.jid = kMe + "@s.whatsapp.net";
    me.pushName = "Me";
    me.devices = {kMyDevice};
    me.nextDevice = 4;
    me.contacts[kBob + "@s.whatsapp.net"] = {"Bob", "Bob B", "bob", ""};
    auto& bob = w.accounts[kBob];
    bob.phone = kBob;
    bob.jid = kBob + "@s.whatsapp.net";
    bob.devices = {kBobDevice};
    bob.nextDevice = 2;
    w.devices[kMyDevice] = {kMyDevice, kMe, std::string(32, 'k'), 1, {}, {}};
    w.devices[kBobDevice] = {kBobDevice, kBob, std::string(32, 'b'), 1, {}, {}};
    auto& g = w.groups[kGroup];
    g.gid = kGroup;
    g.subject = "Team";
    g.creator = me.jid;
    g.code = "INVITE";
    g.members = {me.jid, bob.jid};
    g.created = 1714557600;
    return w;
}

sandbox::IoThread& io() {
    static sandbox::IoThread thread;
    return thread;
}

// One connection's life: frames in, then its end, all on the I/O thread.
struct Connection {
    base::Guarded<World> world{startingWorld()};
    sandbox::NetworkOptions options;
    sandbox::DeviceProtocol protocol{world, io(), options};
    std::weak_ptr<sandbox::Session> ended;

    void run(const std::vector<std::string_view>& frames, bool online) {
        int fds[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        ::close(fds[1]);
        auto s = sandbox::Session::Adopt(io().Context(), fds[0], protocol, options.IdleTimeout);
        FUZZ_CHECK(s != nullptr);
        s->httpBase = "http://127.0.0.1:1";
        world.With([&](World& w) {
            w.sessions.insert(s);
            if (online) {
                s->deviceJid = kMyDevice;
                s->state = sandbox::Session::State::Online;
                w.devices[kMyDevice].session = s;
            }
        });
        std::string reason = "peer closed";
        for (std::string_view bytes : frames) {
            wa::wire::Frame f;
            if (!f.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
                break;  // a frame that does not decode ends the connection
            if (auto end = protocol.OnFrame(s, f)) {
                reason = *end;
                break;
            }
        }
        s->CloseNow(reason);
        protocol.OnEnded(s);
        ended = s;
    }

    void check() {
        auto w = world.Lock();
        auto s = ended.lock();
        FUZZ_CHECK(s == nullptr || !w->sessions.contains(s));
        for (const auto& [jid, device] : w->devices) {
            FUZZ_CHECK(s == nullptr || device.session.lock() != s);
            uint64_t last = 0;
            for (const auto& q : device.pending) {
                FUZZ_CHECK_NOTE(q.seq > last && q.seq < device.nextSeq, jid);
                last = q.seq;
            }
        }
        for (const auto& [id, pairing] : w->pairings)
            FUZZ_CHECK(s == nullptr || pairing.session.lock() != s);

        const auto kept = sandbox::snapshotWorld(*w);
        World back;
        sandbox::restoreWorld(back, kept);
        FUZZ_CHECK_NOTE(sandbox::snapshotWorld(back) == kept, kept.dump());
    }
};

// OpenSSL makes its random generator and its signature methods once, at their first use, and
// keeps them: a login and a pairing before the first input, so that the leak check of each input
// does not take them for a leak. Its set-up runs on this thread first: the error state it makes
// for the thread it runs on would be lost with the I/O thread at the end.
void warmUp() {
    std::ignore = sandbox::randomBytes(32);
    wa::wire::Frame login, answer, pairing;
    login.mutable_hello()->mutable_login()->set_device_jid(kMyDevice);
    answer.mutable_challenge_response()->set_signature(std::string(64, 's'));
    pairing.mutable_hello()->mutable_register_()->set_identity_public_key(std::string(32, 'k'));
    const std::string bytes[] = {login.SerializeAsString(), answer.SerializeAsString(),
                                 pairing.SerializeAsString()};
    for (const auto& frames : {std::vector<std::string_view>{bytes[0], bytes[1]},
                               std::vector<std::string_view>{bytes[2]}}) {
        Connection c;
        io().Post([&] { c.run(frames, false); });
        io().Drain(std::chrono::seconds(10));
        io().Drain(std::chrono::seconds(10));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    warmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto frames = fuzz::SplitFrames(data + 1, size - 1);
    const bool online = data[0] & 1;
    auto c = std::make_unique<Connection>();
    io().Post([&] { c->run(frames, online); });
    // Twice: what the first round posted (the writes' completions, a pairing's first code) runs
    // before the second round's marker.
    io().Drain(std::chrono::seconds(10));
    io().Drain(std::chrono::seconds(10));
    c->check();
    return 0;
}
