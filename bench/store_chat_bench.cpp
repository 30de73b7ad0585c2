// The front end's chat lists for a busy account: 2,000 chats (half of them replied, most with a
// profile) and 200,000 messages, 100 per chat. The database is generated once, in a temporary
// home, by a few set-based statements.
//
//   QuerySessionAndNoSession   both lists with every chat's last message as JSON trees (one extra
//                              query per chat)
//   ..._noLastMessage          the same rows without the last messages
//   ..._reply                  the trees encoded as the /api/chatList answer was before
//   ChatList_written           the /api/chatList answer written as text straight from the rows
//   ChatList_floor             the floor: both list queries and the 2,000 last-message queries
//                              through the sqlite3 C API, each statement prepared once, every
//                              column read
//   ChatList_http              POST /api/chatList to the service (a process of its own on the same
//                              file) on a kept-alive connection, the whole answer read
//   ChatMessages_http/threads:N  POST /api/chatMessages pages of 20 from N kept-alive clients, the
//                              service pinned to two processors (CHAT_BENCH_SERVICE_CPUS, e.g.
//                              "2,3"; the clients take the other processors), paging backwards
//                              through 50 chats; counters: pages per second and the service's
//                              processor time per page, and the pages per second two processors
//                              give at that cost (capacity_2cpu)
//
// After the table the run prints each figure against the floor.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "itypes/dateTime.h"
#include "itypes/response.h"
#include "iutils/commonUtil.h"
#include "iutils/jsonText.h"
#include "ratios.h"
#include "support/files.h"
#include "support/http.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMe = "8613800000000@s.whatsapp.net";
constexpr int kChats = 2000;
constexpr int kMessagesPerChat = 100;

void mustExec(isqlLite::Db& db, const std::string& sql, const isqlLite::Params& params = {}) {
    if (auto done = db.Exec(sql, params); !done) {
        std::fprintf(stderr, "set-up failed: %s\n", done.error().c_str());
        std::exit(1);
    }
}

class Store {
  public:
    Store() {
        fs::create_directories(home_ / "brevant");
        // Log entries of the store go to a file in the temporary home only.
        ilog::InitLogger(home_.string());
        auto db = isqlLite::Open(isqlLite::ConnectionString(home_.string()));
        if (!db) {
            std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
            std::exit(1);
        }
        db_ = std::move(*db);
        isqlLite::localDb = db_.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
        fill();
    }
    ~Store() {
        isqlLite::localDb = nullptr;
        db_.reset();
    }

    const fs::path& home() const { return home_; }
    fs::path file() const { return home_ / "brevant" / "whatsAppV4.db"; }

  private:
    void fill() {
        const std::string chats = std::to_string(kChats);
        const std::string messages = std::to_string(kChats * kMessagesPerChat);
        const std::string perChat = std::to_string(kMessagesPerChat);
        // Chat i's last message is at minute i of a day, so the lists have a definite order.
        mustExec(*db_,
                 "insert into whats_chat_list (created_time,updated_time,chat_jid,last_send_time,"
                 "read_only,unread_count,my_jid,is_group,is_announce,is_leave,is_own,is_replay,"
                 "is_del) with recursive n(i) as (select 0 union all select i+1 from n where i<" +
                     chats +
                     "-1) select datetime('now','localtime'),datetime('now','localtime'),"
                     "printf('86137%08d@s.whatsapp.net',i),"
                     "printf('2024-03-05 %02d:%02d:00+08:00',i/60%24,i%60),0,i%7,?,0,0,0,0,i%2,0 "
                     "from n",
                 {std::string(kMe)});
        mustExec(*db_,
                 "insert into whats_profile (jid,name,push_name,head_url,my_jid) select chat_jid,"
                 "'Contact '||substr(chat_jid,6,8),'push',"
                 "'/resources/'||substr(chat_jid,6,8)||'.jpg',my_jid from whats_chat_list where "
                 "rowid%10<>0");
        // Message j of chat c is sent within chat c's minute; the odd ones are the account's own.
        mustExec(*db_,
                 "insert into whats_chat_message (created_time,msg_id,chat_jid,sender_jid,msg,"
                 "from_me,send_time,msg_type,my_jid,file_url,download_status,status) with "
                 "recursive n(i) as (select 0 union all select i+1 from n where i<" +
                     messages +
                     "-1) select datetime('now','localtime'),printf('3EB0%012d',i),"
                     "printf('86137%08d@s.whatsapp.net',c),?,'message text number '||j,j%2,"
                     "printf('2024-03-05 %02d:%02d:%02d+08:00',c/60%24,c%60,j*59/" +
                     perChat + "),'text',?,'',0,3 from (select i, i/" + perChat + " as c, i%" +
                     perChat + " as j from n)",
                 {std::string(kMe), std::string(kMe)});
        expectCount("select count(1) from whats_chat_list", kChats);
        expectCount("select count(1) from whats_chat_message", kChats * kMessagesPerChat);
    }

    void expectCount(const std::string& sql, int64_t want) {
        int64_t got = -1;
        auto done = db_->Query(
            sql, {}, [&](const isqlLite::Row& row) -> std::expected<void, isqlLite::Error> {
                got = row.Int(0);
                return {};
            });
        if (!done || got != want) {
            std::fprintf(stderr, "set-up made %lld rows, not %lld: %s\n",
                         static_cast<long long>(got), static_cast<long long>(want), sql.c_str());
            std::exit(1);
        }
    }

    support::TempDir tempHome_{"chat-bench"};
    fs::path home_ = tempHome_.path();
    std::unique_ptr<isqlLite::Db> db_;
};

Store& store() {
    static Store instance;
    return instance;
}

void BM_QuerySessionAndNoSession(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto lists = isqlLite::QuerySessionAndNoSession(kMe);
        benchmark::DoNotOptimize(lists);
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_QuerySessionAndNoSession)->Unit(benchmark::kMillisecond);

void BM_QuerySessionAndNoSession_noLastMessage(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto replay = isqlLite::QueryChatList(kMe, std::nullopt, 1, 0, false);
        auto noReplay = isqlLite::QueryChatList(kMe, std::nullopt, 0, 0, false);
        benchmark::DoNotOptimize(replay);
        benchmark::DoNotOptimize(noReplay);
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_QuerySessionAndNoSession_noLastMessage)->Unit(benchmark::kMillisecond);

void BM_QuerySessionAndNoSession_reply(benchmark::State& state) {
    store();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = iutils::ToJson(itypes::Success(isqlLite::QuerySessionAndNoSession(kMe)));
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QuerySessionAndNoSession_reply)->Unit(benchmark::kMillisecond);

std::string writtenReply() {
    return iutils::SuccessText(
        [](iutils::JsonText& out) { isqlLite::WriteSessionAndNoSession(out, kMe); });
}

void BM_ChatList_written(benchmark::State& state) {
    store();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = writtenReply();
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatList_written)->Unit(benchmark::kMillisecond);

// The floor's two statements, prepared once on a connection of their own, with the texts the
// store runs.
class Floor {
  public:
    explicit Floor(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fail("open");
        list_ = prepare(
            "select c.chat_jid,p.name,c.read_only,c.my_jid,p.head_url,c.is_group,c.is_announce,"
            "c.is_own,c.is_replay,c.is_leave,c.unread_count,c.is_del,c.deleted_time,"
            "c.last_send_time from whats_chat_list c left join whats_profile p on "
            "c.chat_jid=p.jid and c.my_jid=p.my_jid  where  c.my_jid=? and c.is_replay =? and "
            "c.is_del =? order by last_send_time desc ");
        last_ = prepare(
            "select id,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,file_url,"
            "status from whats_chat_message where chat_jid=? and my_jid=? order by send_time desc "
            "limit 1");
    }
    ~Floor() {
        sqlite3_finalize(list_);
        sqlite3_finalize(last_);
        sqlite3_close_v2(db_);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    // Both lists with every chat's last message; the bytes of text read.
    std::size_t Run() {
        std::size_t bytes = 0;
        for (const int replied : {1, 0}) {
            jids_.clear();
            sqlite3_bind_text(list_, 1, kMe, -1, SQLITE_STATIC);
            sqlite3_bind_int64(list_, 2, replied);
            sqlite3_bind_int64(list_, 3, 0);
            while (sqlite3_step(list_) == SQLITE_ROW) {
                bytes += readRow(list_);
                jids_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list_, 0)));
            }
            sqlite3_reset(list_);
            for (const auto& jid : jids_) {
                sqlite3_bind_text(last_, 1, jid.data(), static_cast<int>(jid.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_text(last_, 2, kMe, -1, SQLITE_STATIC);
                while (sqlite3_step(last_) == SQLITE_ROW)
                    bytes += readRow(last_);
                sqlite3_reset(last_);
            }
        }
        return bytes;
    }

  private:
    static std::size_t readRow(sqlite3_stmt* stmt) {
        std::size_t bytes = 0;
        for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
            switch (sqlite3_column_type(stmt, col)) {
                case SQLITE_INTEGER:
                    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, col));
                    break;
                case SQLITE_NULL:
                    break;
                default:
                    benchmark::DoNotOptimize(sqlite3_column_text(stmt, col));
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
            }
        }
        return bytes;
    }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK)
            fail("prepare");
        return stmt;
    }
    [[noreturn]] void fail(const char* what) {
        std::fprintf(stderr, "floor %s failed: %s\n", what, sqlite3_errmsg(db_));
        std::exit(1);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* list_ = nullptr;
    sqlite3_stmt* last_ = nullptr;
    std::vector<std::string> jids_;
};

void BM_ChatList_floor(benchmark::State& state) {
    Floor floor(store().file());
    for (auto _ : state)
        benchmark::DoNotOptimize(floor.Run());
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_ChatList_floor)->Unit(benchmark::kMillisecond);

// ---- through the service ---------------------------------------------------------------------

std::vector<int> cpusList(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

cpu_set_t cpuSet(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

// The service's processors: CHAT_BENCH_SERVICE_CPUS ("2,3") or the first two this process may
// use; the clients get the others (all of them when there are no others).
struct Placement {
    std::vector<int> service;
    std::vector<int> clients;
};

Placement placement() {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    const auto all = cpusList(allowed);
    Placement p;
    if (const char* given = std::getenv("CHAT_BENCH_SERVICE_CPUS")) {
        std::stringstream list(given);
        for (std::string cpu; std::getline(list, cpu, ',');)
            p.service.push_back(std::stoi(cpu));
    } else {
        p.service.assign(all.begin(), all.begin() + std::min<std::size_t>(2, all.size()));
    }
    for (int cpu : all) {
        if (std::find(p.service.begin(), p.service.end(), cpu) == p.service.end())
            p.clients.push_back(cpu);
    }
    if (p.clients.empty())
        p.clients = all;
    return p;
}

// Every thread of the process on the given processors; threads it starts later inherit them.
void pinProcess(int pid, const std::vector<int>& cpus) {
    const cpu_set_t set = cpuSet(cpus);
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
}

// The processor time the process has used, user and system, in seconds.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;)
        values.push_back(value);
    // After the name: state is field 3, utime 14 and stime 15.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(values.at(11)) + std::stod(values.at(12))) / ticks;
}

struct Service {
    Placement cpus = placement();
    support::ServiceProcess process{support::ServiceProcess::Options{
        .program = KESTRUNE_BIN, .env = {}, .home = store().home().string()}};
    Service() { pinProcess(process.pid(), cpus.service); }
};

Service& service() {
    static Service instance;
    return instance;
}

void pinClient() {
    const cpu_set_t set = cpuSet(service().cpus.clients);
    sched_setaffinity(0, sizeof set, &set);
}

std::string post(std::string_view path, std::string_view body) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void BM_ChatList_http(benchmark::State& state) {
    auto& svc = service();
    pinClient();
    support::Connection conn(svc.process.port());
    const std::string request = post("/api/chatList", std::string(R"({"Jid":")") + kMe + R"("})");
    // A faster road must give the same answer: the service's is the encoded tree.
    conn.Send(request);
    const auto first = conn.ReadResponse(std::chrono::seconds(30));
    if (!first || first->Status != 200 ||
        first->Body != iutils::ToJson(itypes::Success(isqlLite::QuerySessionAndNoSession(kMe)))) {
        state.SkipWithError("the service's chat list is not the encoded tree");
        return;
    }
    const double cpuBefore = cpuSeconds(svc.process.pid());
    for (auto _ : state) {
        conn.Send(request);
        auto res = conn.ReadResponse(std::chrono::seconds(30));
        if (!res || res->Status != 200) {
            state.SkipWithError("the chat list was not answered");
            break;
        }
        benchmark::DoNotOptimize(res);
    }
    const double cpu = cpuSeconds(svc.process.pid()) - cpuBefore;
    state.counters["replyBytes"] = static_cast<double>(first->Body.size());
    state.counters["service_cpu_ms"] =
        cpu * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_ChatList_http)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kPagedChats = 50;

// The request bodies of every page of the first kPagedChats chats, newest page first, each page
// bounded by the last sendTime of the one before, as the front end pages.
const std::vector<std::string>& pageRequests() {
    static const std::vector<std::string> requests = [] {
        store();
        std::vector<std::string> out;
        for (int c = 0; c < kPagedChats; ++c) {
            char jid[64];
            std::snprintf(jid, sizeof jid, "86137%08d@s.whatsapp.net", c);
            nlohmann::json body = {{"Jid", kMe}, {"ChatJid", jid}, {"Num", 20}};
            std::optional<itypes::DateTime> last;
            for (;;) {
                out.push_back(post("/api/chatMessages", body.dump()));
                const auto page = isqlLite::QueryChatMessageList(kMe, jid, 20, last);
                if (page.size() < 20)
                    break;
                const std::string sendTime = page.back()["sendTime"];
                last = itypes::ParseRFC3339(sendTime);
                body["LastTime"] = sendTime;
            }
        }
        return out;
    }();
    return requests;
}

std::atomic<int64_t> pagesServed{0};
std::atomic<int> clientsDone{0};
double cpuAtStart = 0;

void BM_ChatMessages_http(benchmark::State& state) {
    auto& svc = service();
    const auto& requests = pageRequests();
    pinClient();
    support::Connection conn(svc.process.port());
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7 % requests.size();
    if (state.thread_index() == 0) {
        pagesServed = 0;
        clientsDone = 0;
        cpuAtStart = cpuSeconds(svc.process.pid());
    }
    int64_t pages = 0;
    for (auto _ : state) {
        conn.Send(requests[next]);
        auto res = conn.ReadResponse(std::chrono::seconds(30));
        if (!res || res->Status != 200) {
            state.SkipWithError("a page was not answered");
            break;
        }
        next = (next + 1) % requests.size();
        ++pages;
    }
    pagesServed += pages;
    ++clientsDone;
    state.SetItemsProcessed(pages);
    if (state.thread_index() == 0) {
        // The service's processor time is read once every client has counted its pages.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clientsDone.load() < state.threads() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const double cpu = cpuSeconds(svc.process.pid()) - cpuAtStart;
        const double perPage = cpu / static_cast<double>(std::max<int64_t>(1, pagesServed));
        state.counters["service_cpu_us_per_page"] = perPage * 1e6;
        state.counters["capacity_2cpu"] = perPage > 0 ? 2 / perPage : 0;
    }
}
BENCHMARK(BM_ChatMessages_http)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::Main(
        argc, argv,
        {
            {"chat list trees / floor", "BM_QuerySessionAndNoSession", "BM_ChatList_floor"},
            {"chat list answer encoded from trees / floor", "BM_QuerySessionAndNoSession_reply",
             "BM_ChatList_floor"},
            {"chat list answer written as text / floor", "BM_ChatList_written",
             "BM_ChatList_floor"},
            {"/api/chatList through HTTP / floor", "BM_ChatList_http", "BM_ChatList_floor", 1.3,
             false},
        });
}
