#include "harness.h"

#include <cstdio>

#ifndef KESTRUNE_BIN
#error "KESTRUNE_BIN must name the service program"
#endif
#ifndef WA_SANDBOX_BIN
#error "WA_SANDBOX_BIN must name the sandbox program"
#endif

namespace e2e {

std::string CurrentProgram() {
    return KESTRUNE_BIN;
}

std::string LegacyProgram() {
    return support::LegacyProgramBeside(KESTRUNE_BIN);
}

support::SandboxProcess& SharedSandbox() {
    // Ended when the test program exits.
    static SandboxProcess sandbox;
    return sandbox;
}

SandboxProcess::SandboxProcess(std::vector<std::string> extraArgs)
    : support::SandboxProcess(WA_SANDBOX_BIN, std::move(extraArgs)) {}

namespace {

support::ServiceProcess::Options processOptions(Service::Options options) {
    bool networkGiven = false;
    for (const auto& e : options.env)
        networkGiven = networkGiven || e.starts_with("KESTRUNE_WA_SERVER=");
    if (!networkGiven && !options.builtInNetwork)
        options.env.push_back("KESTRUNE_WA_SERVER=" + SharedSandbox().NetworkUrl());
    return {.program = options.program.empty() ? CurrentProgram() : options.program,
            .env = std::move(options.env),
            .port = options.port,
            .waitForPort = options.waitForPort,
            .home = std::move(options.home)};
}

// The text as one single-quoted shell word.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

Service::Service(Options options) : support::ServiceProcess(processOptions(std::move(options))) {}

std::string SqliteShell(const std::string& file, const std::string& command) {
    std::string line = "sqlite3 " + shellWord(file) + " " + shellWord(command) + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace e2e
