// The service's entry point: brings the subsystems up in a fixed order, then hands the main thread
// to the local HTTP server, which serves until SIGTERM or SIGINT asks for the stop (or the process
// is killed).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/text.h"
#include "base/threadName.h"
#include "corvane/corvane.h"
#include "dataFolder.h"
#include "httpServer/server.h"
#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "iutils/commonUtil.h"
#include "iutils/deleteOldLog.h"
#include "job/syncJob.h"
#include "job/syncProfileJob.h"
#include "sandbox/network/network.h"
#include "stopSignals.h"
#include "whatsweb/server.h"

namespace {

// The port of the network that runs inside the service when no network address is configured.
constexpr uint16_t builtInNetworkPort = 23116;

// How long an orderly stop lets the requests that are being handled finish, and then once more
// the connections it had to close: launchd kills a service that has not ended 20 seconds after
// SIGTERM, systemd after 90.
constexpr std::chrono::seconds stopGrace{2};

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "kestrune: %s\n", text.c_str());
    std::exit(1);
}

// Runs task on a thread of its own named name, for as long as it takes; the process does not
// wait for it.
void startBeside(std::string name, std::function<void()> task) {
    std::thread([name = std::move(name), task = std::move(task)] {
        base::NameThisThread(name);
        task();
    }).detach();
}

std::string versionText() {
    return std::string(KESTRUNE_PROGRAM) + " " + KESTRUNE_VERSION + " (" + KESTRUNE_GENERATION +
           " WhatsApp client generation)\n";
}

std::string helpText() {
    return "Usage: " + std::string(KESTRUNE_PROGRAM) +
           " [--help | --version]\n\n"
           "Serves the local API for a desktop front end (http://127.0.0.1:23115/api/...) and\n"
           "keeps its data under ~/brevant/ (database, log/, resources/). It prints one line\n"
           "once it serves, and runs until SIGTERM or SIGINT stops it in order (a second signal\n"
           "ends it at once). Settings are read once from the environment; an unknown KESTRUNE_\n"
           "variable or a value that does not fit ends the start with a message naming it.\n\n"
           "Settings:\n" +
           iglobal::SettingsHelp();
}

// Answers --help and --version; true when the program should go on and serve. Any other argument
// ends the start, so that a mistyped option is not silently taken for a start.
bool handleArguments(int argc, char** argv) {
    if (argc <= 1)
        return true;
    const std::string arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
        std::fputs(helpText().c_str(), stdout);
        return false;
    }
    if (argc == 2 && arg == "--version") {
        std::fputs(versionText().c_str(), stdout);
        return false;
    }
    std::fprintf(stderr, "%s: unknown argument %s (try --help)\n", KESTRUNE_PROGRAM,
                 base::Quote(arg).c_str());
    std::exit(2);
}

// glibc gives threads that allocate at the same time arenas of their own, up to eight per
// processor, and an arena keeps the pages of what its threads freed. Every session's threads build
// large texts (a chat list, a history batch), so each of 50 accounts holding 10,000 messages left
// an arena of its own behind: 74 MiB resident after the logins against 36 MiB with two arenas
// (bench-memory), at the same rate of incoming texts. Two: the main arena and one that the other
// threads share; four measured a little more memory and no better rate. A bound rather than a trim
// after each large piece of work, since it holds for every thread, also those to come. A bound the
// user set through the environment, by MALLOC_ARENA_MAX or glibc's tunables, is left to glibc.
// macOS's allocator (and other C libraries) have no such arenas.
void boundMallocArenas() {
#if defined(__GLIBC__)
    constexpr int arenas = 2;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr &&
         std::string(tunables).find("glibc.malloc.arena_max") != std::string::npos))
        return;
    mallopt(M_ARENA_MAX, arenas);
#endif
}

// "http://host:port" of the local API: 127.0.0.1 when it listens on loopback by default.
std::string localApiUrl(const iglobal::Settings& settings, uint16_t port) {
    std::string host = settings.Listen.empty() ? "127.0.0.1" : settings.Listen;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
}

// The one line on standard output that says the service is ready and where: printed once the
// port is bound, so that a connection made after it is taken.
void sayReady(const iglobal::Settings& settings, uint16_t port,
              const sandbox::InProcessNetwork* builtInNetwork) {
    std::string line =
        std::string(KESTRUNE_PROGRAM) + " ready: local API " + localApiUrl(settings, port);
    if (builtInNetwork != nullptr) {
        line += ", built-in WhatsApp network " + builtInNetwork->URL() +
                ", its console http://127.0.0.1:" + std::to_string(builtInNetwork->Port()) +
                "/console";
    } else if (!settings.EffectiveWaServer.empty()) {
        line += ", WhatsApp network " + settings.EffectiveWaServer;
    } else {
        line += ", no WhatsApp network (the built-in one could not start)";
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Writes the write-ahead log back into the database file and empties it, so that a stopped
// service leaves one whole file behind. Not needed for safety (SQLite recovers the log at the next
// open, as after a kill), only to leave the folder tidy and the next start quick.
void checkpointDatabase() {
    if (isqlLite::localDb == nullptr)
        return;
    std::string outcome;
    auto done = isqlLite::localDb->Query("PRAGMA wal_checkpoint(TRUNCATE)", {},
                                         [&](const isqlLite::Row& row) {
                                             if (row.Int(0) != 0)
                                                 outcome = "busy";
                                             return std::expected<void, isqlLite::Error>{};
                                         });
    if (!done)
        outcome = done.error();
    if (!outcome.empty())
        ilog::Log("停止时写回数据库日志失败,%s", outcome);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: glibc fixes the number of arenas when a second one is first made.
    boundMallocArenas();
    if (!handleArguments(argc, argv))
        return 0;
    // Before any thread starts, so that every thread has them blocked.
    app::BlockStopSignals();
    // A front end that goes away mid-write must cost only that write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Each front-end connection, session socket and store file takes a descriptor.
    httpServer::RaiseDescriptorLimit();

    auto settings = iglobal::LoadSettings(iglobal::ProcessEnvironment());
    if (!settings)
        fail(settings.error());
    iglobal::SetCurrentSettings(*settings);

    auto home = iutils::HomeDir();
    if (!home)
        fail("cannot determine the home directory: " + home.error());

    // 1. The logger; from here on everything logs through it. Then the data folder, which is the
    // user's alone: made, or what an earlier start left readable by others tightened, before the
    // database (and the log file) is opened in it.
    ilog::InitLogger(*home);
    app::PrepareDataFolder(*home);

    // 2. The local database with its tables and indexes; a database that cannot be opened or
    // prepared ends the start before anything else runs.
    try {
        isqlLite::InitSqlLite(*home);
    } catch (const std::exception& e) {
        fail(e.what());
    }

    // 3. Without a configured network address, the WhatsApp network runs inside this process for
    // as long as the process lives. When its port is taken (another instance of the service, for
    // one) the local API still serves; clients then have no network and fail to connect, which
    // the session start reports to the front end.
    std::unique_ptr<sandbox::InProcessNetwork> builtInNetwork;
    if (iglobal::CurrentSettings().WaServer.empty()) {
        auto updated = iglobal::CurrentSettings();
        if (auto network = sandbox::StartInProcess(builtInNetworkPort)) {
            builtInNetwork = std::move(*network);
            updated.EffectiveWaServer = builtInNetwork->URL();
        } else {
            ilog::Error("内置的whatsapp网络启动失败,%s", network.error());
            updated.EffectiveWaServer.clear();
        }
        // Still before any task that reads the settings has started.
        iglobal::SetCurrentSettings(std::move(updated));
    }

    // Once: what of the backend and the object store is not set, and what that means for the
    // task queue. The jobs themselves then say nothing about it pass after pass.
    job::LogUnsetDestinations(iglobal::CurrentSettings());

    // 4. Background tasks that live beside the server, in this order: the message and the profile
    // sync jobs, which carry the task queue to the backend a task every 5 seconds each; the
    // live-session check, a pass every 20 seconds from now on; and the old-log cleanup, which runs
    // once. They start after the settings took their final form above, since they read them.
    startBeside("sync-msg", [] { job::SyncDataToServer(); });
    startBeside("sync-profile", [] { job::SyncProfileToServer(); });
    startBeside("live-check", corvane::CheckClientCount);
    startBeside("log-clean",
                [dir = *home] { iutils::DeleteOldLog(dir, std::chrono::system_clock::now()); });
    // Beside them, once: media that earlier versions saved executable lose their execute bits.
    startBeside("media-modes", [dir = *home] { app::TightenOldMedia(dir); });

    // 5. The HTTP server holds the main thread until the stop is asked for.
    auto server = whatsweb::ListenWebServer(iglobal::CurrentSettings());
    if (!server) {
        // The network's threads end before the process does, so that nothing runs while exit
        // tears down the statics.
        builtInNetwork.reset();
        fail("cannot serve the local API: " + server.error());
    }
    sayReady(iglobal::CurrentSettings(), (*server)->Port(), builtInNetwork.get());
    app::WatchStopSignals([web = server->get()](int signal) {
        ilog::Log("收到%s信号,开始停止服务", app::SignalName(signal));
        web->RequestStop();
    });
    if (std::string error = (*server)->Serve(); !error.empty()) {
        builtInNetwork.reset();
        fail("cannot serve the local API: " + error);
    }

    // 6. The orderly stop. The streams end their bodies and then their sessions, whose clients
    // write out the acknowledgements of the events they handled before they disconnect; requests
    // being handled get the grace to finish. What is still running after that ends with the
    // process: the store is as safe then as after a kill, and an event not acknowledged comes
    // again at the next login.
    (*server)->Stop(stopGrace);
    checkpointDatabase();
    ilog::Log("服务已停止");
    // Not exit(): the background tasks still run, and must not meet the statics torn down.
    std::fflush(nullptr);
    std::_Exit(0);
}
