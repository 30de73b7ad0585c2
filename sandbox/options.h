// The sandbox's command line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sandbox {

// Every option of the command line, each with its default. Options the sandbox does not use yet
// are still accepted and kept, so that scripts written for the full sandbox run unchanged.
struct Options {
    uint16_t Port = 23116;         // --port: the network and control API (plain HTTP)
    uint16_t BackendPort = 23117;  // --backend-port: the fake backend (HTTPS)
    std::string StateDir;          // --state: keeps the world across restarts; empty: in memory
    // --qr-first-seconds / --qr-next-seconds: how long the first QR code and each further one is
    // shown. Fractions of a second are allowed, so that tests can run pairing time-outs quickly.
    double QrFirstSeconds = 60;
    double QrNextSeconds = 20;
    int QrCodes = 6;    // --qr-codes: how many codes a pairing shows before it ends
    bool Help = false;  // --help
};

// Parses the arguments after the program name. Each option is "--name value" or "--name=value".
// The error text names the offending option.
std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

// The usage text.
std::string Usage();

}  // namespace sandbox
