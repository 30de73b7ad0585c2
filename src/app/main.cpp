// The service's entry point: brings the subsystems up in a fixed order, then hands the main thread
// to the local HTTP server, which serves until the process is killed.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "iutils/commonUtil.h"
#include "iutils/deleteOldLog.h"
#include "whatsweb/server.h"

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "kestrune: %s\n", text.c_str());
    std::exit(1);
}

}  // namespace

int main() {
    // A front end that goes away mid-write must cost only that write, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto settings = iglobal::LoadSettings(iglobal::ProcessEnvironment());
    if (!settings)
        fail(settings.error());
    iglobal::SetCurrentSettings(*settings);

    auto home = iutils::HomeDir();
    if (!home)
        fail("cannot determine the home directory: " + home.error());

    // 1. The logger; from here on everything logs through it.
    ilog::InitLogger(*home);

    // 2. The local database with its tables and indexes; a database that cannot be opened or
    // prepared ends the start before anything else runs.
    try {
        isqlLite::InitSqlLite(*home);
    } catch (const std::exception& e) {
        fail(e.what());
    }

    // 3. Background tasks that live beside the server. The old-log cleanup runs once.
    std::thread([dir = *home] {
        iutils::DeleteOldLog(dir, std::chrono::system_clock::now());
    }).detach();

    // 4. The HTTP server holds the main thread; it returns only when it cannot listen.
    std::string error = whatsweb::StartWebServer(iglobal::CurrentSettings());
    fail("cannot serve the local API: " + error);
}
