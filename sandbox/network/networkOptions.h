// What a network is started with: the pace of pairing, the idle limit of a device connection and
// where the world is kept.
#pragma once

#include <chrono>
#include <string>

namespace sandbox {

struct NetworkOptions {
    // Pairing: how long the first code and each further one is accepted, and how many codes a
    // pairing shows before it gives up. Fractions of a second are allowed for tests.
    double QrFirstSeconds = 60;
    double QrNextSeconds = 20;
    int QrCodes = 6;
    // A device connection on which nothing arrives for this long is dropped (pings go out after
    // half of it).
    std::chrono::milliseconds IdleTimeout{30000};
    // Non-empty: the world (accounts, devices, contacts, pictures, groups, chats, queued events)
    // is kept in <StateDir>/world.json, written shortly after every change that matters, uploaded
    // media in <StateDir>/media/, and LoadState reads them back. Empty: the world lives in memory
    // only and uploads in a temporary folder of the network's own, removed when it ends.
    std::string StateDir;
};

}  // namespace sandbox
