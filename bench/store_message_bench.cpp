// The message store against the same statements issued straight through the sqlite3 C API (each
// prepared once, WAL, synchronous=NORMAL, the same schema and indexes):
//
//   SaveNewText/store      SaveOrUpdateMessage of one new text message, its task insert included
//   SaveNewText/raw        lookup, insert, reply flag, task insert
//   IncomingMessage/store  what an incoming message of a known chat causes in the chat and message
//                          stores: QueryChatExists twice (present, deleted), SaveOrUpdateMessage,
//                          IncrUnReadCount, UpdateLastSendTime
//   IncomingMessage/raw    the same eight statements
//   HandleNewMessage/handler/N  the session's handler of a text in a known chat of N messages:
//                          analysis, storing, the events for the front end (queued into a
//                          stream that drops them)
//   HandleNewMessage/raw/N the floor: the handler's eleven statements issued directly
//   HistoryBootstrap/handler/N  the session's handler of one bootstrap batch of N conversations
//                          of 100 messages (one in ten a group): journal, chats, analysis and
//                          storing of every message, deletion step (no pictures: the client has
//                          none; bench-history runs the whole road with pictures)
//   HistoryBootstrap/raw/N/T the floor: per conversation the chat lookup and insert, per message
//                          the store's four statements, per conversation the notice removal, then
//                          the deletion step, issued directly; committed one by one (T 0) or in
//                          one transaction for the batch (T 1)
//   ChatMessagePages       QueryChatMessageList pages of 20 backwards through 50,000 messages
//   InitSqlLite            start-up over a file holding 1,000,000 messages (made once)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "ilog/ilog.h"
#include "imessage/messageSender.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "isqlLite/whatsTaskQuene.h"
#include "iutils/commonUtil.h"
#include "ratios.h"
#include "support/files.h"
#include "wa/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kMe = "8613800000001@s.whatsapp.net";
const std::string kFriend = "8613900000009@s.whatsapp.net";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "store_message_bench: %s\n", what.c_str());
    std::abort();
}

// A temporary home with its data folder.
struct FreshHome {
    support::TempDir dir;
    explicit FreshHome(const char* name) : dir(name) {
        fs::create_directories(dir.path() / "brevant");
    }
    const fs::path& path() const { return dir.path(); }
};

itypes::DateTime sendTime(int64_t n) {
    return itypes::DateTime::FromLocal(system_clock::time_point(
        sys_days{2024y / March / 5} + 6h + std::chrono::milliseconds(n * 1500)));
}

itypes::WhatsMessage textMessage(int64_t n) {
    itypes::WhatsMessage m;
    m.MsgId = "3EB0" + std::to_string(1000000000 + n);
    m.ChatJid = kFriend;
    m.SenderJid = kFriend;
    m.Msg = R"({"conversation":"see you at the station at eight"})";
    m.SendTime = sendTime(n);
    m.MsgType = "Conversation";
    m.MyJid = kMe;
    m.Status = 3;
    return m;
}

// A database file opened through the store, with the schema and indexes, set as localDb.
struct StoreFile {
    FreshHome fresh;
    fs::path home = fresh.path();
    std::unique_ptr<isqlLite::Db> db;

    explicit StoreFile(const char* name) : fresh(name) {
        auto opened = isqlLite::Open(isqlLite::ConnectionString(home.string()));
        if (!opened)
            fail(opened.error());
        db = std::move(*opened);
        isqlLite::localDb = db.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
    }
    ~StoreFile() {
        isqlLite::localDb = nullptr;
        db.reset();
    }
    std::string file() const { return (home / "brevant" / "whatsAppV4.db").string(); }

    void addChat() const {
        auto done = db->Exec(
            "insert into whats_chat_list(chat_jid,my_jid,unread_count,is_replay,is_del,"
            "last_send_time) values(?,?,0,0,0,?)",
            {kFriend, kMe, sendTime(0)});
        if (!done)
            fail(done.error());
    }
};

// A plain sqlite3 connection with statements prepared once, on a file made by the store.
class Raw {
  public:
    explicit Raw(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fail("open");
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
    }
    ~Raw() {
        for (auto* stmt : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK)
            fail(sqlite3_errmsg(db_));
        statements_.push_back(stmt);
        return stmt;
    }

    // Binds texts and integers in order, steps to the end, resets. Gives the first column of the
    // last row as an integer (0 without rows).
    template <class... A>
    int64_t run(sqlite3_stmt* stmt, const A&... args) {
        int index = 0;
        (bind(stmt, ++index, args), ...);
        int64_t first = 0;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            first = sqlite3_column_int64(stmt, 0);
        if (rc != SQLITE_DONE)
            fail(sqlite3_errmsg(db_));
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return first;
    }

  private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(sqlite3_errmsg(db_));
    }
    static void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
        sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    static void bind(sqlite3_stmt* stmt, int index, int64_t value) {
        sqlite3_bind_int64(stmt, index, value);
    }

    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// The statements the store issues for a new received message, prepared once.
struct RawMessageStatements {
    explicit RawMessageStatements(Raw& raw)
        : lookup(raw.prepare(
              "select msg_id,file_url,status from whats_chat_message where msg_id=? and "
              "chat_jid=? and sender_jid=? and my_jid=? ")),
          insert(raw.prepare(
              "insert into whats_chat_message "
              "(created_time,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,"
              "file_url,download_status,status,original_url)VALUES(datetime('now','localtime'),"
              "?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(msg_id,chat_jid,sender_jid,my_jid) DO UPDATE "
              "SET updated_time=datetime('now','localtime'),status=? where status<? ")),
          reply(raw.prepare(
              "update whats_chat_list set is_replay = 1  where chat_jid =? and my_jid=? and "
              "is_replay=0 ")),
          task(raw.prepare(
              "insert into whats_task_quene(task_code,task_type,status,created_time)values(?,?,0,"
              "datetime('now','localtime'))")) {}

    // The payload is made once: the raw loop measures the statements alone.
    void save(Raw& raw, const itypes::WhatsMessage& m, const std::string& payload) {
        raw.run(lookup, m.MsgId, m.ChatJid, m.SenderJid, m.MyJid);
        raw.run(insert, m.MsgId, m.ChatJid, m.SenderJid, m.Msg, int64_t{0}, m.SendTime->SqlText(),
                m.MsgType, m.MyJid, m.FileUrl, m.DownloadStatus, m.Status, m.OriginalUrl, m.Status,
                m.Status);
        raw.run(reply, m.ChatJid, m.MyJid);
        raw.run(task, payload, std::string("newMessage"));
    }

    sqlite3_stmt* lookup;
    sqlite3_stmt* insert;
    sqlite3_stmt* reply;
    sqlite3_stmt* task;
};

// The chat statements of an incoming message in a known chat, prepared once: whether the chat
// exists and is deleted, then one more unread message and the last-send time.
struct RawChatStatements {
    explicit RawChatStatements(Raw& raw)
        : exists(
              raw.prepare("select count(1) from whats_chat_list where chat_jid =? and my_jid=?")),
          deleted(raw.prepare(
              "select count(1) from whats_chat_list where chat_jid =? and my_jid=? and is_del=?")),
          unread(raw.prepare("update whats_chat_list set unread_count=unread_count+1 where "
                             "chat_jid=? and my_jid=? ")),
          lastSend(raw.prepare(
              "update whats_chat_list set last_send_time = ?  where chat_jid=? and my_jid=? and "
              "(last_send_time is null or last_send_time<?) ")) {}

    void known(Raw& raw, const itypes::WhatsMessage& m) {
        benchmark::DoNotOptimize(raw.run(exists, m.ChatJid, m.MyJid));
        benchmark::DoNotOptimize(raw.run(deleted, m.ChatJid, m.MyJid, int64_t{1}));
    }
    void counted(Raw& raw, const itypes::WhatsMessage& m) {
        raw.run(unread, m.ChatJid, m.MyJid);
        const std::string at = m.SendTime->SqlText();
        raw.run(lastSend, at, m.ChatJid, m.MyJid, at);
    }

    sqlite3_stmt* exists;
    sqlite3_stmt* deleted;
    sqlite3_stmt* unread;
    sqlite3_stmt* lastSend;
};

// Each iteration handles a burst of range(0) messages. "per_message" is the wall time per message
// (real time is used).
void countMessages(benchmark::State& state) {
    state.counters["per_message"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SaveNewText_store(benchmark::State& state) {
    StoreFile store("bench-save-store");
    store.addChat();
    int64_t n = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i)
            benchmark::DoNotOptimize(isqlLite::SaveOrUpdateMessage({textMessage(++n)}));
    }
    countMessages(state);
}
BENCHMARK(BM_SaveNewText_store)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SaveNewText_raw(benchmark::State& state) {
    StoreFile store("bench-save-raw");
    store.addChat();
    Raw raw(store.file());
    RawMessageStatements statements(raw);
    const std::string payload = iutils::ToJson(isqlLite::CoverMessageToMap(textMessage(0)));
    int64_t n = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i)
            statements.save(raw, textMessage(++n), payload);
    }
    countMessages(state);
}
BENCHMARK(BM_SaveNewText_raw)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IncomingMessage_store(benchmark::State& state) {
    StoreFile store("bench-incoming-store");
    store.addChat();
    int64_t n = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i) {
            auto m = textMessage(++n);
            auto exists = isqlLite::QueryChatExists(m.ChatJid, m.MyJid, std::nullopt);
            auto deleted = isqlLite::QueryChatExists(m.ChatJid, m.MyJid, true);
            benchmark::DoNotOptimize(exists);
            benchmark::DoNotOptimize(deleted);
            isqlLite::SaveOrUpdateMessage({m});
            isqlLite::IncrUnReadCount(m.ChatJid, m.MyJid);
            isqlLite::UpdateLastSendTime(m.ChatJid, m.MyJid, *m.SendTime);
        }
    }
    countMessages(state);
}
BENCHMARK(BM_IncomingMessage_store)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IncomingMessage_raw(benchmark::State& state) {
    StoreFile store("bench-incoming-raw");
    store.addChat();
    Raw raw(store.file());
    RawMessageStatements statements(raw);
    RawChatStatements chat(raw);
    const std::string payload = iutils::ToJson(isqlLite::CoverMessageToMap(textMessage(0)));
    int64_t n = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i) {
            auto m = textMessage(++n);
            chat.known(raw, m);
            statements.save(raw, m, payload);
            chat.counted(raw, m);
        }
    }
    countMessages(state);
}
BENCHMARK(BM_IncomingMessage_raw)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Fills whats_chat_message of the file with count messages of one chat, in one transaction.
void fillMessages(const std::string& file, int64_t count) {
    Raw raw(file);
    auto* begin = raw.prepare("begin immediate");
    auto* commit = raw.prepare("commit");
    auto* insert = raw.prepare(
        "insert into whats_chat_message(created_time,msg_id,chat_jid,sender_jid,msg,from_me,"
        "send_time,msg_type,my_jid,file_url,download_status,status,original_url) "
        "values(datetime('now','localtime'),?,?,?,?,0,?,'Conversation',?,'',0,3,'')");
    raw.run(begin);
    for (int64_t n = 1; n <= count; ++n) {
        auto m = textMessage(n);
        raw.run(insert, m.MsgId, m.ChatJid, m.SenderJid, m.Msg, m.SendTime->SqlText(), m.MyJid);
    }
    raw.run(commit);
}

// A logged-in client of the account kMe; nothing else is asked of it for a text.
class BenchClient : public wa::Client {
  public:
    std::optional<wa::JID> DeviceJID() const override {
        return wa::JID{"8613800000001", 0, 3, 0, "s.whatsapp.net"};
    }
    bool IsConnected() const override { return true; }
    bool IsLoggedIn() const override { return true; }
    std::expected<void, std::string> Logout() override { return {}; }
    void Disconnect() override {}
    void RemoveEventHandlers() override {}
};

wa::events::Message textEvent(int64_t n) {
    wa::events::Message e;
    e.Info.Chat = wa::JID{"8613900000009", 0, 0, 0, "s.whatsapp.net"};
    e.Info.Sender = wa::JID{"8613900000009", 0, 4, 0, "s.whatsapp.net"};
    e.Info.ID = "3EB1" + std::to_string(1000000000 + n);
    e.Info.Timestamp = system_clock::to_time_t(system_clock::now()) + n;
    auto m = std::make_shared<waproto::Message>();
    m->set_conversation("see you at the station at eight");
    e.Message = m;
    return e;
}

void BM_HandleNewMessage_handler(benchmark::State& state) {
    StoreFile store("bench-handler");
    store.addChat();
    fillMessages(store.file(), state.range(0));
    isqlLite::KeepPlannerStatistics();  // as at start-up
    // A stream that takes nothing more: the events are made and dropped.
    auto queue = imessage::NewEventQueue();
    queue->SetConsumer(imessage::EventQueue::Consumer::Finished);
    auto session = corvane::CreateCorvane(std::make_shared<imessage::MessageSender>(queue), "");
    auto client = std::make_shared<BenchClient>();
    session->WaClient.Set(client);
    iglobal::AllClients.Add(session);
    int64_t n = 0;
    for (auto _ : state)
        session->handleNewMessage(*client, textEvent(++n));
    iglobal::AllClients.Remove(session.get());
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_HandleNewMessage_handler)
    ->Arg(50)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_HandleNewMessage_raw(benchmark::State& state) {
    StoreFile store("bench-handler-raw");
    store.addChat();
    fillMessages(store.file(), state.range(0));
    isqlLite::KeepPlannerStatistics();  // as at start-up
    Raw raw(store.file());
    RawMessageStatements statements(raw);
    RawChatStatements chat(raw);
    auto* byId = raw.prepare(
        "select id,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,file_url,"
        "status from whats_chat_message where chat_jid=? and my_jid=? and msg_id=?  limit 1");
    auto* allUnread =
        raw.prepare("select sum(unread_count) from whats_unread_total where my_jid in(?)");
    const std::string payload = iutils::ToJson(isqlLite::CoverMessageToMap(textMessage(0)));
    int64_t n = 0;
    for (auto _ : state) {
        auto m = textMessage(1000000 + ++n);
        chat.known(raw, m);
        // The handler's own check for a message heard twice, then the store's save.
        benchmark::DoNotOptimize(
            raw.run(statements.lookup, m.MsgId, m.ChatJid, m.SenderJid, m.MyJid));
        statements.save(raw, m, payload);
        chat.counted(raw, m);
        benchmark::DoNotOptimize(raw.run(byId, m.ChatJid, m.MyJid, m.MsgId));
        benchmark::DoNotOptimize(raw.run(allUnread, m.MyJid));
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_HandleNewMessage_raw)
    ->Arg(50)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ChatMessagePages(benchmark::State& state) {
    StoreFile store("bench-pages");
    fillMessages(store.file(), 50000);
    std::optional<itypes::DateTime> lastTime;
    int64_t pages = 0;
    for (auto _ : state) {
        auto page = isqlLite::QueryChatMessageList(kMe, kFriend, 20, lastTime);
        if (page.size() < 20) {
            lastTime.reset();  // the oldest page: start again from the newest
        } else {
            lastTime = itypes::ParseRFC3339(page.back()["sendTime"].get<std::string>());
        }
        ++pages;
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(pages);
}
BENCHMARK(BM_ChatMessagePages)->Unit(benchmark::kMicrosecond);

constexpr int kHistoryPerChat = 100;

std::string historyChat(int c) {
    return c % 10 == 0 ? "120363" + std::to_string(100000000 + c) + "@g.us"
                       : "86136" + std::to_string(10000000 + c) + "@s.whatsapp.net";
}

// A bootstrap batch of chats conversations, each with its messages newest first.
std::shared_ptr<waproto::HistorySync> bootstrapBatch(int chats) {
    auto batch = std::make_shared<waproto::HistorySync>();
    batch->set_synctype(waproto::HistorySync::INITIAL_BOOTSTRAP);
    const int64_t at = system_clock::to_time_t(system_clock::now());
    for (int c = 0; c < chats; ++c) {
        auto* conversation = batch->add_conversations();
        conversation->set_id(historyChat(c));
        conversation->set_conversationtimestamp(static_cast<uint64_t>(at - c * 1000));
        conversation->set_unreadcount(static_cast<uint32_t>(c % 4));
        for (int m = 0; m < kHistoryPerChat; ++m) {
            auto* info = conversation->add_messages()->mutable_message();
            info->mutable_key()->set_remotejid(historyChat(c));
            info->mutable_key()->set_fromme(m % 3 == 0);
            info->mutable_key()->set_id("H" + std::to_string(c) + "-" + std::to_string(m));
            if (c % 10 == 0 && m % 3 != 0)
                info->set_participant("8613600000001@s.whatsapp.net");
            info->mutable_message()->set_conversation("a history message of an ordinary length");
            info->set_messagetimestamp(static_cast<uint64_t>(at - c * 1000 - m));
        }
    }
    return batch;
}

// The account's client for a bootstrap: its groups are those of the batch.
class HistoryBenchClient final : public BenchClient {
  public:
    explicit HistoryBenchClient(int chats) {
        for (int c = 0; c < chats; c += 10) {
            wa::GroupInfo g;
            g.Jid = *wa::ParseJID(historyChat(c));
            groups_.push_back(g);
        }
    }
    std::expected<std::vector<wa::GroupInfo>, std::string> GetJoinedGroups() override {
        return groups_;
    }

  private:
    std::vector<wa::GroupInfo> groups_;
};

void countHistoryMessages(benchmark::State& state) {
    state.counters["messages_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0) * kHistoryPerChat),
        benchmark::Counter::kIsRate);
}

void BM_HistoryBootstrap_handler(benchmark::State& state) {
    const int chats = static_cast<int>(state.range(0));
    const auto batch = bootstrapBatch(chats);
    for (auto _ : state) {
        state.PauseTiming();
        StoreFile store("bench-history");
        auto queue = imessage::NewEventQueue();
        queue->SetConsumer(imessage::EventQueue::Consumer::Finished);
        auto session = corvane::CreateCorvane(std::make_shared<imessage::MessageSender>(queue), "");
        session->ShouldSyncServer = false;  // no backend here
        auto client = std::make_shared<HistoryBenchClient>(chats);
        session->WaClient.Set(client);
        iglobal::AllClients.Add(session);
        auto handler = session->createEventHandler(client);
        state.ResumeTiming();

        handler(wa::events::HistorySync{batch});

        state.PauseTiming();
        iglobal::AllClients.Remove(session.get());
        state.ResumeTiming();
    }
    countHistoryMessages(state);
}
BENCHMARK(BM_HistoryBootstrap_handler)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: the same statements, committed one by one (range(1) 0) or in one transaction for the
// whole batch (range(1) 1).
void BM_HistoryBootstrap_raw(benchmark::State& state) {
    const int chats = static_cast<int>(state.range(0));
    const bool oneTransaction = state.range(1) != 0;
    const auto batch = bootstrapBatch(chats);
    const std::string payload = iutils::ToJson(isqlLite::CoverMessageToMap(textMessage(0)));
    for (auto _ : state) {
        state.PauseTiming();
        StoreFile store("bench-history-raw");
        Raw raw(store.file());
        RawMessageStatements statements(raw);
        auto* exists =
            raw.prepare("select count(1) from whats_chat_list where chat_jid =? and my_jid=?");
        auto* insertChat = raw.prepare(
            "insert into whats_chat_list (chat_jid,read_only,unread_count,my_jid,is_group,"
            "is_announce,is_leave,is_own,last_send_time,created_time,updated_time,is_del,"
            "is_replay)VALUES(?,0,?,?,?,0,0,0,?,datetime('now','localtime'),"
            "datetime('now','localtime'),0,0)");
        auto* custom =
            raw.prepare("delete from whats_chat_message where  msg_type = 'custom' and my_jid=?");
        auto* begin = raw.prepare("begin immediate");
        auto* commit = raw.prepare("commit");
        std::vector<std::string> listed;
        state.ResumeTiming();

        if (oneTransaction)
            raw.run(begin);
        for (const auto& conversation : batch->conversations()) {
            listed.push_back(conversation.id());
            const int64_t isGroup = conversation.id().ends_with("@g.us") ? 1 : 0;
            benchmark::DoNotOptimize(raw.run(exists, conversation.id(), kMe));
            raw.run(insertChat, conversation.id(), int64_t{conversation.unreadcount()}, kMe,
                    isGroup, sendTime(0).SqlText());
            for (const auto& item : conversation.messages()) {
                const auto& info = item.message();
                itypes::WhatsMessage m = textMessage(0);
                m.MsgId = info.key().id();
                m.ChatJid = conversation.id();
                m.SenderJid = info.key().fromme() ? kMe : conversation.id();
                statements.save(raw, m, payload);
            }
            raw.run(custom, kMe);
        }
        std::string sql =
            "update whats_chat_list  set is_del=1 , deleted_time=datetime('now','localtime') "
            "where my_jid=? and chat_jid not in(?";
        for (std::size_t i = 1; i < listed.size(); ++i)
            sql += ",?";
        sql += ")";
        auto* deleted = raw.prepare(sql);
        sqlite3_bind_text(deleted, 1, kMe.c_str(), -1, SQLITE_TRANSIENT);
        for (std::size_t i = 0; i < listed.size(); ++i)
            sqlite3_bind_text(deleted, static_cast<int>(i + 2), listed[i].c_str(), -1,
                              SQLITE_TRANSIENT);
        raw.run(deleted);
        if (oneTransaction)
            raw.run(commit);
    }
    countHistoryMessages(state);
}
BENCHMARK(BM_HistoryBootstrap_raw)
    ->Args({500, 0})
    ->Args({1000, 0})
    ->Args({500, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Start-up over a big existing file: creating tables and indexes that exist must not touch rows.
void BM_InitSqlLite(benchmark::State& state) {
    const int64_t messages = state.range(0);
    FreshHome fresh("bench-init");
    const fs::path& home = fresh.path();
    {
        StoreFile made("bench-init-make");
        fillMessages(made.file(), messages);
        isqlLite::localDb = nullptr;
        made.db.reset();
        fs::copy_file(made.file(), home / "brevant" / "whatsAppV4.db");
    }
    for (auto _ : state) {
        // Each start leaves its pool behind, as the process keeps it for its life.
        isqlLite::InitSqlLite(home.string());
    }
    isqlLite::localDb = nullptr;
}
BENCHMARK(BM_InitSqlLite)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // Log lines go to standard error only (no logger set-up): the benchmarks write few of them.
    return benchratio::Main(
        argc, argv,
        {
            {"IncomingMessage store / raw (1 sender)", "BM_IncomingMessage_store/1",
             "BM_IncomingMessage_raw/1"},
            {"HandleNewMessage handler / raw (chat of 50)", "BM_HandleNewMessage_handler/50",
             "BM_HandleNewMessage_raw/50", 1.2},
            {"HistoryBootstrap handler / raw, 500 chats", "BM_HistoryBootstrap_handler/500",
             "BM_HistoryBootstrap_raw/500/0"},
            {"HistoryBootstrap handler / raw, 1000 chats", "BM_HistoryBootstrap_handler/1000",
             "BM_HistoryBootstrap_raw/1000/0"},
            {"HistoryBootstrap handler / one transaction, 500", "BM_HistoryBootstrap_handler/500",
             "BM_HistoryBootstrap_raw/500/1", 2.0},
            {"HistoryBootstrap handler, 1000 / 500 chats", "BM_HistoryBootstrap_handler/1000",
             "BM_HistoryBootstrap_handler/500", 2.2},
            {"HistoryBootstrap raw, 1000 / 500 chats", "BM_HistoryBootstrap_raw/1000/0",
             "BM_HistoryBootstrap_raw/500/0", 2.2},
        });
}
