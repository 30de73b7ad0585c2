// Start-up of the service process until its port answers: over an empty home (what every start
// pays: the process, the logger, the session store, the schema), over a database of 1,000,000
// messages in 2,000 chats with a waiting sync queue and a large event journal, and over the same
// database after a kill -9 that left a write-ahead log of hundreds of megabytes.
//
// The large database and the crashed copy are built once and kept under the build folder
// (bench-cache/startup/); delete that folder to build them again. Every start works on a copy, in
// the page cache by then: the figures are warm starts.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/freePort.h"
#include "support/http.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kAccounts = 4;
constexpr int kChatsPerAccount = 500;
constexpr int kMessagesPerChat = 500;  // 1,000,000 in all
constexpr int kWaitingTasks = 10000;
constexpr int kJournalRows = 200000;

const fs::path kCache = fs::path(STARTUP_BENCH_CACHE);

fs::path dbIn(const fs::path& home) {
    return home / "brevant" / "whatsAppV4.db";
}

// STARTUP_BENCH_PROGRAM names another build of the service to time; this build's by default.
std::string program() {
    const char* other = std::getenv("STARTUP_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(KESTRUNE_BIN);
}

// The network address goes nowhere: start-up does not connect, and no network starts inside.
support::ServiceProcess::Options serviceOptions(const fs::path& home, bool waitForPort) {
    return {.program = program(),
            .env = {"KESTRUNE_WA_SERVER=ws://127.0.0.1:9/ws"},
            .waitForPort = waitForPort,
            .home = home.string()};
}

class Db {
  public:
    explicit Db(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + text);
        }
    }

  private:
    sqlite3* db_ = nullptr;
};

// The tables as the service makes them, then filled in a few set-based statements.
void buildLarge(const fs::path& home) {
    fs::create_directories(home);
    {
        // The first start makes the session store's tables and the service's own.
        support::ServiceProcess first(serviceOptions(home, true));
    }
    Db db(dbIn(home));
    db.Exec("begin");
    db.Exec("create temp table n(i integer primary key)");
    db.Exec("with recursive c(i) as (select 0 union all select i+1 from c where i < " +
            std::to_string(std::max(
                {kAccounts * kChatsPerAccount, kMessagesPerChat, kWaitingTasks, kJournalRows})) +
            ") insert into n select i from c");
    const std::string account = "('8613600000' || (a.i) || '@s.whatsapp.net')";
    const std::string chat = "('8613900' || (a.i * 1000 + c.i) || '@s.whatsapp.net')";
    const std::string accounts = "(select i from n where i < " + std::to_string(kAccounts) + ") a";
    const std::string chats =
        "(select i from n where i < " + std::to_string(kChatsPerAccount) + ") c";
    db.Exec(
        "insert into whats_chat_list(created_time,updated_time,chat_jid,last_send_time,read_only,"
        "unread_count,my_jid,is_group,is_announce,is_leave,is_own,is_replay,is_del) select "
        "datetime('now','localtime'),datetime('now','localtime')," +
        chat + ",datetime('now','localtime','-' || c.i || ' minutes'),0,c.i % 5," + account +
        ",0,0,0,0,c.i % 2,0 from " + accounts + "," + chats);
    db.Exec("insert into whats_profile(jid,name,push_name,head_url,my_jid) select " + chat +
            ",'Contact ' || c.i,'push ' || c.i,''," + account + " from " + accounts + "," + chats);
    db.Exec(
        "insert into whats_chat_message(created_time,msg_id,chat_jid,sender_jid,msg,from_me,"
        "send_time,msg_type,my_jid,file_url,download_status,status) select "
        "datetime('now','localtime'),'3EB0' || hex(randomblob(8))," +
        chat + "," + chat +
        ",'{\"conversation\":\"message ' || m.i || '\"}',m.i % 2,"
        "datetime('now','localtime','-' || (m.i * 60 + c.i) || ' seconds'),'Conversation'," +
        account + ",'',0,4 from " + accounts + "," + chats + ",(select i from n where i < " +
        std::to_string(kMessagesPerChat) + ") m");
    db.Exec(
        "insert into whats_task_quene(task_code,task_type,status,created_time) select "
        "'{\"msgId\":\"' || i || '\"}','newMessage',0,datetime('now','localtime') from n where i "
        "< " +
        std::to_string(kWaitingTasks));
    db.Exec(
        "insert into whats_receive_event(created_time,updated_time,my_jid,name,content) select "
        "datetime('now','localtime'),datetime('now','localtime'),'86136000000@s.whatsapp.net',"
        "'Receipt','{\"id\":' || i || '}' from n where i < " +
        std::to_string(kJournalRows));
    db.Exec("commit");
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A process that writes while a read transaction of its own holds every checkpoint off, so that
// the log only grows, and is killed (-9) once it has written; its log stays behind.
void crashWhileWriting(const fs::path& home) {
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        try {
            Db reader(dbIn(home));
            Db writer(dbIn(home));
            reader.Exec("begin");
            reader.Exec("select count(*) from whats_chat_list");
            for (int round = 0; round < 2; ++round)
                writer.Exec("update whats_chat_message set status = status % 5 + 1");
            writer.Exec("update whats_receive_event set content = content || ' '");
            // Still inside: closing the connections would checkpoint the log away.
            const char done = 1;
            [[maybe_unused]] auto n = ::write(ready[1], &done, 1);
            ::pause();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char done = 0;
    const bool wrote = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!wrote)
        throw std::runtime_error("the writer ended before it had written");
}

// The cached homes: the large one and its crashed copy, built on first use.
struct Cache {
    fs::path large = kCache / "large";
    fs::path crashed = kCache / "crashed";

    Cache() {
        if (!fs::exists(large / "ready")) {
            fs::remove_all(large);
            buildLarge(large);
            std::ofstream(large / "ready") << "1\n";
        }
        if (!fs::exists(crashed / "ready")) {
            fs::remove_all(crashed);
            fs::create_directories(crashed / "brevant");
            fs::copy_file(dbIn(large), dbIn(crashed));
            crashWhileWriting(crashed);
            std::ofstream(crashed / "ready") << "1\n";
        }
    }
};

Cache& cache() {
    static Cache c;
    return c;
}

// Copies the database of a cached home, with its write-ahead log when there is one.
void copyHome(const fs::path& from, const fs::path& to) {
    fs::create_directories(to / "brevant");
    for (const char* suffix : {"", "-wal"}) {
        const fs::path file = dbIn(from).string() + suffix;
        if (fs::exists(file))
            fs::copy_file(file, dbIn(to).string() + suffix, fs::copy_options::overwrite_existing);
    }
}

bool accepts(int port) {
    try {
        support::Connection conn(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Starts the service on home and gives the time from the start of the process until its port
// accepts a connection.
Clock::duration startUntilListening(const fs::path& home) {
    auto options = serviceOptions(home, false);
    const int port = support::FreePort();
    options.port = port;
    const auto started = Clock::now();
    support::ServiceProcess service(options);
    while (!accepts(port)) {
        if (service.WaitExit(0ms))
            throw std::runtime_error("the service ended at start: " + service.err());
        if (Clock::now() - started > 300s)
            throw std::runtime_error("the service did not listen");
        std::this_thread::sleep_for(200us);
    }
    return Clock::now() - started;
}

enum Kind { kEmpty, kLarge, kCrashed };

void BM_StartUp(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    if (kind != kEmpty)
        cache();
    std::vector<double> took;
    double walMiB = 0;
    for (auto _ : state) {
        support::TempDir home("kestrune-startup");
        if (kind == kLarge)
            copyHome(cache().large, home.path());
        if (kind == kCrashed) {
            copyHome(cache().crashed, home.path());
            walMiB =
                static_cast<double>(fs::file_size(dbIn(home.path()).string() + "-wal")) / (1 << 20);
        }
        const auto d = startUntilListening(home.path());
        took.push_back(std::chrono::duration<double, std::milli>(d).count());
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }
    std::sort(took.begin(), took.end());
    state.counters["median_ms"] = took[took.size() / 2];
    state.counters["max_ms"] = took.back();
    if (kind == kCrashed)
        state.counters["wal_MiB"] = walMiB;
}
BENCHMARK(BM_StartUp)
    ->ArgName("empty0_large1_crashed2")
    ->Arg(kEmpty)
    ->Arg(kLarge)
    ->Arg(kCrashed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
