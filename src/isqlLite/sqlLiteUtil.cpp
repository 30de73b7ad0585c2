#include "isqlLite/sqlLiteUtil.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/connectionString.h"
#include "base/guarded.h"
#include "base/privateFiles.h"
#include "base/text.h"
#include "base/threadName.h"
#include "ilog/ilog.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "wa/logger.h"

namespace isqlLite {

Db* localDb = nullptr;

namespace {

// How long a statement waits for another connection's lock before it fails with
// "database is locked", unless the connection string says otherwise.
constexpr int kBusyTimeoutMs = 5000;
// The longest single sleep of that wait.
constexpr auto kLongestBusySleep = std::chrono::milliseconds(1);

// Statement texts are fixed, but IN lists make one text per list length; past this many texts a
// connection drops its cache and starts over, so a long-running process cannot grow it forever.
constexpr std::size_t kMaxCachedStatements = 256;

// Connections open at once (the checkpointer's among them), and connections kept open while idle.
// Past kMaxIdleConnections an idle connection is closed only once it has lain unused for
// kIdleLinger: opening one reads the schema and starts its statement cache empty, which under a
// steady load of more statements at once than that (50 sessions storing texts) cost a fifth of
// the processor when every connection above it was closed at its release and opened again at
// the next statement.
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kMaxIdleConnections = 8;
constexpr auto kIdleLinger = std::chrono::seconds(30);

// The write-ahead log is checkpointed at this many pages (SQLite's own default, 4 MiB of 4 KiB
// pages) and cut back to this size once it starts over.
constexpr int kWalCheckpointPages = 1000;
// Pages the log may grow by while the service's reads finish for its start-over; past them the
// writers step aside too.
constexpr int kWalGrowthPages = kWalCheckpointPages;
// How long the service's new reads wait at most while the checkpointer starts the log over, and how
// often it tries again while a reader outside the service holds the log.
constexpr auto kReadsStepAside = std::chrono::milliseconds(50);
constexpr auto kRetryBehind = std::chrono::seconds(1);
// Tries of a RESTART again while the writers are held: 20 microseconds after the first, then twice
// as long each time (620 microseconds in all).
constexpr int kRestartRetries = 5;
constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit = 4194304";
constexpr const char* kAnalysisLimit = "PRAGMA analysis_limit = 1000";

// The connection string as both stores read it; the pool keeps its file in WAL mode or in the
// file's own mode, never in another.
std::expected<base::ConnectionOptions, Error> parseConnectionString(std::string_view text) {
    auto options = base::ParseConnectionString(text);
    if (!options)
        return std::unexpected(options.error());
    if (options->JournalMode && *options->JournalMode != "WAL")
        return std::unexpected("connection option _journal_mode: only WAL is supported, got " +
                               *options->JournalMode);
    return options;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One SQLite connection with its prepared statements. Used by one thread at a time: the pool
// hands it to one statement and takes it back afterwards.
class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection() {
        for (auto& [sql, stmt] : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Handle() const { return db_; }
    Error LastError() const { return sqlite3_errmsg(db_); }

    // When the current wait for another connection's lock began.
    std::chrono::steady_clock::time_point busySince;
    // How long it waits in all.
    std::chrono::milliseconds busyTimeout{kBusyTimeoutMs};
    // When it was last handed back to the pool's idle ones.
    std::chrono::steady_clock::time_point idleSince;
    // Whether it is the pool's writing connection.
    bool writes = false;
    // The pool's count of statistics reloads when it was opened (Pool::State::statistics).
    std::uint64_t statistics = 0;

    // The compiled statement for sql, from the cache or compiled now. Ready to bind. A statement
    // of the cache that is still running (a statement issued from the rows of the same text, on
    // the connection a thread holds for its transaction) is not taken: a copy is compiled for this
    // run and finalised after it.
    std::expected<sqlite3_stmt*, Error> Prepare(std::string_view sql, bool& transient) {
        transient = false;
        if (auto found = statements_.find(sql); found != statements_.end()) {
            if (sqlite3_stmt_busy(found->second) == 0)
                return found->second;
            transient = true;
            return compile(sql);
        }
        if (statements_.size() >= kMaxCachedStatements)
            dropStatements();
        auto stmt = compile(sql);
        if (stmt)
            statements_.emplace(std::string(sql), *stmt);
        return stmt;
    }

  private:
    std::expected<sqlite3_stmt*, Error> compile(std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
        if (rc != SQLITE_OK)
            return std::unexpected(LastError());
        if (stmt == nullptr)
            return std::unexpected(std::string("the statement text holds no statement"));
        // A second statement after the first would be silently skipped; refuse it instead.
        for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';') {
                sqlite3_finalize(stmt);
                return std::unexpected(
                    std::string("the statement text holds more than one statement"));
            }
        }
        return stmt;
    }

    // Those still running (the statement whose rows issue the one being compiled) stay.
    void dropStatements() {
        std::erase_if(statements_, [](const auto& entry) {
            if (sqlite3_stmt_busy(entry.second) != 0)
                return false;
            sqlite3_finalize(entry.second);
            return true;
        });
    }

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> statements_;
};

// Runs a PRAGMA and gives its first result column as text (empty when it returns no row).
std::expected<std::string, Error> pragma(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return std::unexpected(Error(sqlite3_errmsg(db)));
    std::string value;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        if (auto text = sqlite3_column_text(stmt, 0))
            value = reinterpret_cast<const char*>(text);
        rc = sqlite3_step(stmt);
    }
    std::expected<std::string, Error> result = value;
    if (rc != SQLITE_DONE)
        result = std::unexpected(Error(sqlite3_errmsg(db)));
    sqlite3_finalize(stmt);
    return result;
}

// Waits for another connection's lock, up to its busyTimeout in all. SQLite's own busy wait sleeps
// a millisecond or more at a time, while another connection's commit holds the lock for tens of
// microseconds (a message and its sync task are written by two threads at once): the waits here
// sleep 20 microseconds first and twice as long each time after, up to a millisecond. They never
// spin: a waiter that only gives the processor away keeps it busy for as long as the lock is held,
// and the holder, which shares the processors with every waiter, takes longer to let it go.
int busyWait(void* connection, int count) {
    auto& conn = *static_cast<Connection*>(connection);
    auto& since = conn.busySince;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        since = now;
    if (now - since >= conn.busyTimeout)
        return 0;
    const auto step = std::chrono::microseconds(20) * (1 << std::min(count, 6));
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(step, kLongestBusySleep));
    return 1;
}

// The write-ahead log's checkpoints, off the commit path. SQLite's own automatic checkpoint is
// PASSIVE: while any other connection reads, it copies what it can but the log never starts over,
// so under the writers and readers of many sessions it grew by a hundred megabytes a second. The
// log starts over only at a moment when every page of it is in the file and no reader holds a
// snapshot in it. A RESTART checkpoint makes that moment by holding the writers while it waits for
// the readers; but a reader outside the service (a backup, a database browser) may keep its
// snapshot for minutes, and a RESTART that waited for it held every writer of the file that long.
// So a commit that finds the log at its size only wakes the pool's checkpointer, which holds the
// service's own new reads for a short moment (kReadsStepAside) while those running finish, the
// writers going on meanwhile and a PASSIVE checkpoint copying what those reads let it; then it
// holds the writers for the commits running and a RESTART that copies the rest and gives up at
// once where anybody is still in the way, and lets both go. A writer thus waits for part of the
// copy of the log, where it waited for all of it when the commit that filled the log ran the
// RESTART itself, and never for a reader outside the service. Only when writers fill the log faster
// than the service's running reads finish (kWalGrowthPages more while they do) do new writes wait
// too, for those reads: a moment (kReadsStepAside at most), and the log stays within about twice
// its size. The next commit starts the log from its beginning, and journal_size_limit cuts the file
// back. A reader outside the service leaves the log to grow while it holds its snapshot, as it
// must; the RESTART that gives up still copies what that reader lets it, as a PASSIVE one would,
// and the checkpointer tries again once the log has grown by kWalCheckpointPages more, or after
// kRetryBehind.
struct LogWatch {
    // The log's size in pages at which a commit wakes the checkpointer.
    std::atomic<int> wakeAt{kWalCheckpointPages};
    // Set by the commit that wakes it, cleared once its checkpoint is done.
    std::atomic<bool> woken{false};
    // The log's size at the last commit, and the size from which new writes wait until the
    // checkpointer is done: kWalGrowthPages above the size that woke it.
    std::atomic<int> pages{0};
    std::atomic<int> crowdedAt{std::numeric_limits<int>::max()};

    bool Crowded() const {
        return pages.load(std::memory_order_relaxed) >= crowdedAt.load(std::memory_order_relaxed);
    }
    std::mutex mutex;
    std::condition_variable wake;
};

int wakeCheckpointer(void* watch, sqlite3*, const char*, int pages) {
    auto& w = *static_cast<LogWatch*>(watch);
    w.pages.store(pages, std::memory_order_relaxed);
    if (pages >= w.wakeAt.load(std::memory_order_relaxed) && !w.woken.exchange(true)) {
        w.crowdedAt.store(pages + kWalGrowthPages);
        // Taken between the flag and the notice, so that a checkpointer about to wait sees one.
        std::lock_guard lock(w.mutex);
        w.wake.notify_one();
    }
    return SQLITE_OK;
}

// A connection of the pool; its commits wake the checkpointer through watch.
std::expected<std::unique_ptr<Connection>, Error> openConnection(
    const base::ConnectionOptions& options, LogWatch& watch) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(options.Path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (db == nullptr)
        return std::unexpected(std::string("out of memory"));
    auto conn = std::make_unique<Connection>(db);
    if (rc != SQLITE_OK)
        return std::unexpected(conn->LastError());
    conn->busyTimeout = std::chrono::milliseconds(options.BusyTimeoutMs.value_or(kBusyTimeoutMs));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, busyWait, conn.get());

    // Reading the schema makes SQLite really open the file: a folder in its place, or a file that
    // is not a database, fails here rather than at the first statement.
    if (auto read = pragma(db, "PRAGMA schema_version"); !read)
        return std::unexpected(read.error());
    // SQLite falls back to reading only when it may not write the file; the store must write.
    if (sqlite3_db_readonly(db, "main") == 1)
        return std::unexpected(std::string("attempt to write a readonly database"));

    if (options.ForeignKeys) {
        auto set = pragma(
            db, *options.ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        if (!set)
            return std::unexpected(set.error());
    }
    if (options.JournalMode) {
        auto mode = pragma(db, "PRAGMA journal_mode = WAL");
        if (!mode)
            return std::unexpected(mode.error());
        // An in-memory database has no write-ahead log and says "memory"; a file must say "wal".
        if (!base::EqualFold(*mode, "wal") && !base::EqualFold(*mode, "memory"))
            return std::unexpected("the database could not switch to WAL (journal mode " + *mode +
                                   ")");
        // With WAL, NORMAL keeps the file consistent through crashes and power loss at a fraction
        // of FULL's cost per commit.
        if (auto sync = pragma(db, "PRAGMA synchronous = NORMAL"); !sync)
            return std::unexpected(sync.error());
        if (auto limit = pragma(db, kWalSizeLimit); !limit)
            return std::unexpected(limit.error());
        sqlite3_wal_hook(db, wakeCheckpointer, &watch);
    }
    // ANALYZE holds the write lock while it reads: bounded to a sample of each index, on whichever
    // connection of the pool it runs, it does not hold the writers of a large file for seconds.
    if (auto limit = pragma(db, kAnalysisLimit); !limit)
        return std::unexpected(limit.error());
    return conn;
}

class StatementRow final : public Row {
  public:
    explicit StatementRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int Columns() const override { return sqlite3_column_count(stmt_); }
    bool IsNull(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string Text(int col) const override { return std::string(TextView(col)); }
    std::string_view TextView(int col) const override {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        if (text == nullptr)
            return {};
        return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    int64_t Int(int col) const override { return sqlite3_column_int64(stmt_, col); }
    bool Bool(int col) const override { return sqlite3_column_int64(stmt_, col) != 0; }

    // Columns declared date, datetime or timestamp are read by the store's forms. A column without
    // such a declaration (an expression such as max(send_time), or a text column) is read the
    // same way, so that a query may compute a time. Only text is a time: a number in such a
    // column fits no form and reads as the zero time.
    std::optional<Time> GetTime(int col) const override {
        int type = sqlite3_column_type(stmt_, col);
        if (type == SQLITE_NULL)
            return std::nullopt;
        if (type != SQLITE_TEXT)
            return Time::Zero();
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
        if (auto parsed = itypes::ParseSqlTime(view))
            return *parsed;
        return Time::Zero();
    }

  private:
    sqlite3_stmt* stmt_;
};

// Puts the statement back into its reusable state (rows dropped, bindings cleared) however the
// run ends, so that the next user of the connection finds it clean; a copy compiled for one run
// is finalised.
class StatementReset {
  public:
    StatementReset(sqlite3_stmt* stmt, bool transient) : stmt_(stmt), transient_(transient) {}
    ~StatementReset() {
        if (transient_) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

  private:
    sqlite3_stmt* stmt_;
    bool transient_;
};

std::expected<void, Error> bindAll(Connection& conn, sqlite3_stmt* stmt, const Params& params) {
    int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
        return std::unexpected("expected " + std::to_string(expected) + " arguments, got " +
                               std::to_string(params.size()));
    }
    for (int i = 0; i < expected; ++i) {
        int index = i + 1;
        int rc = std::visit(
            [&](const auto& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return sqlite3_bind_null(stmt, index);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // The parameters outlive the statement's run, so SQLite need not copy them.
                    // data() of an empty string is not null, so empty text stays text.
                    return sqlite3_bind_text64(stmt, index, value.data(), value.size(),
                                               SQLITE_STATIC, SQLITE_UTF8);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return sqlite3_bind_int64(stmt, index, value);
                } else if constexpr (std::is_same_v<T, bool>) {
                    return sqlite3_bind_int64(stmt, index, value ? 1 : 0);
                } else if constexpr (std::is_same_v<T, Time>) {
                    std::string text = value.SqlText();
                    return sqlite3_bind_text64(stmt, index, text.data(), text.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8);
                } else {
                    static_assert(std::is_same_v<T, std::optional<Time>>);
                    if (!value)
                        return sqlite3_bind_null(stmt, index);
                    std::string text = value->SqlText();
                    return sqlite3_bind_text64(stmt, index, text.data(), text.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            params[static_cast<std::size_t>(i)]);
        if (rc != SQLITE_OK)
            return std::unexpected(conn.LastError());
    }
    return {};
}

// Runs step(stmt) on sql compiled (or taken from the cache) and bound on c; the statement is
// reset, or finalised when it was compiled for this run alone, however step ends.
template <class Step>
auto withStatement(Connection& c, std::string_view sql, const Params& params, Step&& step)
    -> decltype(step(std::declval<sqlite3_stmt*>())) {
    bool transient = false;
    auto stmt = c.Prepare(sql, transient);
    if (!stmt)
        return std::unexpected(stmt.error());
    StatementReset reset(*stmt, transient);
    if (auto bound = bindAll(c, *stmt, params); !bound)
        return std::unexpected(bound.error());
    return step(*stmt);
}

// The pool: one connection that writes, and idle connections for reading on a stack.
//
// SQLite lets one connection write at a time. Every write of the pool (a statement of Exec, a
// thread's transaction from its BEGIN to its commit) runs on the writing connection, handed to
// the writers first come, first served; a writer that finds it taken sleeps until it is handed
// over. Without it, 50 sessions storing texts at once each took a connection of its own and met
// at SQLite's lock, where each waited in a loop of sleeps and retries (a sixth of the processor
// in waking and sleeping, and a writer that came later could take the lock before one that had
// waited longer). One connection writing also keeps its page cache: SQLite empties a connection's
// cache whenever another connection committed since its last read, which every connection of
// the pool did after every commit. Connections outside the pool (the client library's session
// store, a database browser) still meet the writer at SQLite's lock, within its busy wait.
//
// A read takes the most recently used idle connection (its caches are warm) or opens a new one
// when none is idle. At most kMaxConnections are open at once (the writer's and the
// checkpointer's among them), so that a burst of sessions cannot open files and statement caches
// without end; a read that finds them all busy queues, and each connection handed back (or the
// room a closed one leaves) goes straight to the first read in the queue, which waits for it
// within the busy wait. Of those handed back with nobody waiting, kMaxIdleConnections stay open
// and the rest until they have been idle for kIdleLinger: each connection handed back closes the
// longest idle one past that age, so the pool shrinks again after a burst, while a steady load
// keeps what it uses. With a write-ahead log, a connection of its own on a thread of its own
// starts the log over (LogWatch above).
class Pool final : public Db {
  public:
    static std::expected<std::unique_ptr<Pool>, Error> Open(base::ConnectionOptions options) {
        std::unique_ptr<Pool> pool(new Pool(std::move(options)));
        auto first = openConnection(pool->options_, pool->watch_);
        if (!first)
            return std::unexpected(first.error());
        (*first)->idleSince = std::chrono::steady_clock::now();
        auto writer = openConnection(pool->options_, pool->watch_);
        if (!writer)
            return std::unexpected(writer.error());
        (*writer)->writes = true;
        pool->state_.With([&](State& s) {
            s.idle.push_back(std::move(*first));
            s.writer = std::move(*writer);
            s.open = 2;
        });
        // The only journal mode the pool takes.
        if (pool->options_.JournalMode) {
            auto own = openConnection(pool->options_, pool->watch_);
            if (!own)
                return std::unexpected(own.error());
            // Its checkpoints never wait for anybody: where a RESTART finds a reader or a writer in
            // the way, it gives up at once and is tried again.
            sqlite3_busy_handler((*own)->Handle(), nullptr, nullptr);
            pool->checkpointer_ = std::move(*own);
            pool->state_.With([](State& s) { ++s.open; });
            pool->checkpointThread_ = std::thread([p = pool.get()] { p->checkpoints(); });
        }
        return pool;
    }

    ~Pool() override {
        if (!checkpointThread_.joinable())
            return;
        {
            std::lock_guard lock(watch_.mutex);
            stopping_ = true;
        }
        watch_.wake.notify_one();
        checkpointThread_.join();
    }

    std::expected<ExecResult, Error> Exec(std::string_view sql, const Params& params) override {
        return onConnection(Use::Write, [&](Connection& c) {
            return withStatement(c, sql, params,
                                 [&](sqlite3_stmt* stmt) -> std::expected<ExecResult, Error> {
                                     int rc;
                                     while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                                     }
                                     if (rc != SQLITE_DONE)
                                         return std::unexpected(c.LastError());
                                     return ExecResult{sqlite3_changes64(c.Handle()),
                                                       sqlite3_last_insert_rowid(c.Handle())};
                                 });
        });
    }

    std::expected<void, Error> Query(
        std::string_view sql, const Params& params,
        const std::function<std::expected<void, Error>(const Row&)>& onRow) override {
        return onConnection(Use::Read, [&](Connection& c) {
            return withStatement(c, sql, params,
                                 [&](sqlite3_stmt* stmt) -> std::expected<void, Error> {
                                     StatementRow row(stmt);
                                     int rc;
                                     while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                                         if (auto taken = onRow(row); !taken)
                                             return taken;
                                     }
                                     if (rc != SQLITE_DONE)
                                         return std::unexpected(c.LastError());
                                     return {};
                                 });
        });
    }

    bool BeginThreadTransaction() override {
        if (held.pool == this) {
            ++held.depth;
            return true;
        }
        // A thread in a transaction of another pool runs this pool's statements one by one.
        if (held.pool != nullptr)
            return false;
        held.pool = this;
        held.depth = 1;
        begin();
        return true;
    }

    std::expected<void, Error> CommitThreadTransaction() override {
        if (held.pool != this || held.depth == 0)
            return std::unexpected(Error("no transaction is open on this thread"));
        if (--held.depth > 0)
            return {};
        commit();
        std::optional<Error> lost = std::move(held.lost);
        held = HeldTransaction{};
        if (lost)
            return std::unexpected(*lost);
        return {};
    }

    void PauseThreadTransaction() override {
        if (held.pool == this)
            commit();
    }

    void ResumeThreadTransaction() override {
        if (held.pool == this && held.conn == nullptr)
            begin();
    }

    // The writer loads them at once, the idle readers close, and those reading now close when
    // they are handed back: the next reads open connections that load them.
    std::expected<void, Error> ReloadStatistics() override {
        if (auto reloaded = Exec("ANALYZE sqlite_schema", {}); !reloaded)
            return std::unexpected(reloaded.error());
        std::vector<std::unique_ptr<Connection>> stale;
        state_.With([&](State& s) {
            ++s.statistics;
            stale.swap(s.idle);
            // Nobody waits for a connection while some are idle.
            s.open -= stale.size();
        });
        return {};
    }

  private:
    explicit Pool(base::ConnectionOptions options) : options_(std::move(options)) {}

    // A statement of Exec, or a read of Query: the checkpointer holds new ones of each for a
    // moment, the reads first. A thread's transaction is a write from its BEGIN to its commit.
    enum class Use { Write, Read };
    static constexpr std::size_t kUses = 2;
    static std::size_t index(Use use) { return static_cast<std::size_t>(use); }

    // The write transaction of the calling thread: the connection it began on, which the thread
    // keeps until the outermost commit, and what was lost on the way. Every statement the thread
    // runs on this pool meanwhile runs on that connection: another one would wait for the lock
    // that this one holds.
    struct HeldTransaction {
        const Pool* pool = nullptr;        // none when the thread has no transaction open
        std::unique_ptr<Connection> conn;  // none while paused, or when BEGIN failed
        int depth = 0;
        int running = 0;            // statements running on conn (one issued from another's rows)
        std::optional<Error> lost;  // why not everything run in it is stored
    };
    static thread_local HeldTransaction held;

    // Runs a statement on the thread's transaction, or else on a connection of its own.
    template <class Run>
    auto onConnection(Use use, Run&& run) -> decltype(run(std::declval<Connection&>())) {
        if (held.pool == this && held.conn != nullptr) {
            ++held.running;
            auto result = run(*held.conn);
            --held.running;
            // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction
            // back; the statements after it would commit one by one, as they do on any
            // connection, but what came before is gone. The connection goes back once no
            // statement runs on it any more.
            if (sqlite3_get_autocommit(held.conn->Handle()) != 0) {
                if (!held.lost)
                    held.lost = "the transaction was rolled back: " + held.conn->LastError();
                if (held.running == 0)
                    release(std::move(held.conn), Use::Write);
            }
            return result;
        }
        auto conn = acquire(use);
        if (!conn)
            return std::unexpected(conn.error());
        Lease lease(*this, std::move(*conn), use);
        return run(*lease.conn);
    }

    // BEGIN IMMEDIATE takes the write lock at once (within the busy wait): a transaction that read
    // first and wrote later could fail at its first write when another connection wrote meanwhile.
    // When it cannot begin, the thread's statements commit one by one. The transaction's
    // connection counts as a running write until the commit, for the checkpointer.
    void begin() {
        auto conn = acquire(Use::Write);
        if (!conn) {
            ilog::Error("transaction not begun, the statements commit one by one: %s",
                        conn.error());
            return;
        }
        auto begun = run(**conn, "BEGIN IMMEDIATE");
        if (!begun) {
            ilog::Error("transaction not begun, the statements commit one by one: %s",
                        begun.error());
            release(std::move(*conn), Use::Write);
            return;
        }
        held.conn = std::move(*conn);
    }

    void commit() {
        if (held.conn == nullptr)
            return;
        if (auto committed = run(*held.conn, "COMMIT"); !committed) {
            held.lost = committed.error();
            // A failed COMMIT leaves the transaction open: it goes, so that the connection
            // returns to the pool clean.
            (void)run(*held.conn, "ROLLBACK");
        }
        release(std::move(held.conn), Use::Write);
    }

    static std::expected<void, Error> run(Connection& c, std::string_view sql) {
        return withStatement(c, sql, {}, [&](sqlite3_stmt* stmt) -> std::expected<void, Error> {
            if (sqlite3_step(stmt) != SQLITE_DONE)
                return std::unexpected(c.LastError());
            return {};
        });
    }

    // Gives the connection back to the pool when the statement is done, however it ends.
    struct Lease {
        Lease(Pool& pool, std::unique_ptr<Connection> c, Use use)
            : pool(pool), conn(std::move(c)), use(use) {}
        ~Lease() { pool.release(std::move(conn), use); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Pool& pool;
        std::unique_ptr<Connection> conn;
        const Use use;
    };

    // A statement queued for a connection: it is handed the one given back, or the room to open
    // one, under the pool's lock.
    struct Waiter {
        std::unique_ptr<Connection> conn;
        bool mayOpen = false;
        std::condition_variable served;
    };

    struct State {
        std::unique_ptr<Connection> writer;  // none while a write runs on it
        std::deque<Waiter*> writers;         // waiting for it, first come, first served
        std::vector<std::unique_ptr<Connection>> idle;
        std::size_t open = 0;         // the writer, idle, in use, and the checkpointer's
        std::deque<Waiter*> waiters;  // reads waiting for a connection, first come, first served
        // Statements of each use between their acquire and release, and whether new ones wait for
        // the checkpointer (at most kReadsStepAside).
        std::array<std::size_t, kUses> running{};
        std::array<bool, kUses> held{};
        // Counts ReloadStatistics: a reader opened before the last one goes when handed back.
        std::uint64_t statistics = 0;
    };

    std::expected<std::unique_ptr<Connection>, Error> acquire(Use use) {
        const auto deadline = std::chrono::steady_clock::now() + busyTimeout();
        Waiter waiter;
        std::uint64_t statistics = 0;
        {
            auto s = state_.Lock();
            // The checkpointer lets them go within kReadsStepAside; the bound here only keeps the
            // wait finite whatever happens.
            s.WaitUntil(letGo_[index(use)], std::chrono::steady_clock::now() + 2 * kReadsStepAside,
                        [&](const State& st) { return !heldBack(st, use); });
            ++s->running[index(use)];
            if (use == Use::Write)
                return takeWriter(s, waiter, deadline, use);
            if (s->waiters.empty() && !s->idle.empty()) {
                auto conn = std::move(s->idle.back());
                s->idle.pop_back();
                return conn;
            }
            statistics = s->statistics;
            if (s->waiters.empty() && s->open < kMaxConnections) {
                ++s->open;
            } else {
                s->waiters.push_back(&waiter);
                const bool served = s.WaitUntil(waiter.served, deadline, [&](const State&) {
                    return waiter.conn != nullptr || waiter.mayOpen;
                });
                if (!served) {
                    std::erase(s->waiters, &waiter);
                    ended(*s, use);
                    return std::unexpected(
                        std::string("database is busy: all connections are in use"));
                }
                if (waiter.conn)
                    return std::move(waiter.conn);
            }
        }
        auto conn = openConnection(options_, watch_);
        if (!conn)
            closed(use);
        else
            (*conn)->statistics = statistics;
        return conn;
    }

    // The writing connection, at once when nobody writes or waits for it, else when the writers
    // before have had it; a writer that waits longer than the busy wait fails as SQLite's lock
    // would fail it.
    std::expected<std::unique_ptr<Connection>, Error> takeWriter(
        base::Guarded<State>::Locked& s, Waiter& waiter,
        std::chrono::steady_clock::time_point deadline, Use use) {
        if (s->writers.empty() && s->writer != nullptr)
            return std::move(s->writer);
        s->writers.push_back(&waiter);
        if (!s.WaitUntil(waiter.served, deadline,
                         [&](const State&) { return waiter.conn != nullptr; })) {
            std::erase(s->writers, &waiter);
            ended(*s, use);
            return std::unexpected(std::string("database is locked"));
        }
        return std::move(waiter.conn);
    }

    void release(std::unique_ptr<Connection> conn, Use use) {
        std::unique_ptr<Connection> stale;
        {
            auto s = state_.Lock();
            ended(*s, use);
            if (conn->writes) {
                if (!handToFirst(s->writers, conn))
                    s->writer = std::move(conn);
                return;
            }
            if (conn->statistics != s->statistics) {
                stale = std::move(conn);  // its planner has the statistics of before
            } else if (handToFirst(s->waiters, conn)) {
                return;
            } else {
                const auto now = std::chrono::steady_clock::now();
                // The stack's bottom is the longest idle.
                if (s->idle.size() >= kMaxIdleConnections &&
                    now - s->idle.front()->idleSince >= kIdleLinger) {
                    stale = std::move(s->idle.front());
                    s->idle.erase(s->idle.begin());
                }
                conn->idleSince = now;
                s->idle.push_back(std::move(conn));
                if (!stale)
                    return;
            }
        }
        stale.reset();  // closed outside the lock: closing may checkpoint
        closed(std::nullopt);
    }

    // Gives the connection to the first of the waiters, if any waits. Under the pool's lock: once
    // served, the waiter may return and its Waiter be gone.
    static bool handToFirst(std::deque<Waiter*>& waiters, std::unique_ptr<Connection>& conn) {
        if (waiters.empty())
            return false;
        Waiter* next = waiters.front();
        waiters.pop_front();
        next->conn = std::move(conn);
        next->served.notify_one();
        return true;
    }

    // A connection is closed, or could not be opened for a statement of that use: its room goes to
    // the first waiter.
    void closed(std::optional<Use> use) {
        auto s = state_.Lock();
        if (use)
            ended(*s, *use);
        if (!s->waiters.empty()) {
            Waiter* next = s->waiters.front();
            s->waiters.pop_front();
            next->mayOpen = true;
            next->served.notify_one();
            return;
        }
        --s->open;
    }

    // Whether a new statement of that use waits for the checkpointer: reads while it holds them,
    // writes while it holds them or the log outgrows the reads it waits for.
    bool heldBack(const State& s, Use use) const {
        return s.held[index(use)] || (use == Use::Write && watch_.Crowded());
    }

    void ended(State& s, Use use) {
        if (--s.running[index(use)] == 0 && s.held[index(use)])
            drained_.notify_one();
    }

    // The checkpointer's thread: woken by a commit that finds the log at its size (or, while a
    // reader outside the service holds the log, every kRetryBehind), it starts the log over.
    void checkpoints() {
        base::NameThisThread("db-checkpoint");
        bool behind = false;
        auto lastTry = std::chrono::steady_clock::time_point{};
        for (;;) {
            {
                std::unique_lock lock(watch_.mutex);
                watch_.wake.wait_for(lock, kRetryBehind,
                                     [&] { return stopping_ || watch_.woken.load(); });
                if (stopping_)
                    return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!watch_.woken.load() && !(behind && now - lastTry >= kRetryBehind))
                continue;
            lastTry = now;
            const auto [restarted, pages] = startOver();
            behind = !restarted;
            watch_.wakeAt.store(restarted ? kWalCheckpointPages : pages + kWalCheckpointPages);
            watch_.woken.store(false);
        }
    }

    struct StartOver {
        bool restarted = false;
        int pages = 0;  // in the log when it started over or when it could not
    };

    StartOver startOver() {
        sqlite3* db = checkpointer_->Handle();
        StartOver result;
        // The service's reads step aside and those running finish, while the writers go on
        // (unless the log grows by kWalGrowthPages meanwhile); then the writers step aside too,
        // for the commits running and a RESTART checkpoint, which copies the log into the file and
        // gives up at once where anybody is in the way (a connection outside the pool).
        const auto until = std::chrono::steady_clock::now() + kReadsStepAside;
        // While the reads finish, what they let it copy is copied with the writers going on, so
        // that they are held for the rest only.
        state_.With([](State& s) { s.held[index(Use::Read)] = true; });
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (hold(Use::Read, until) && hold(Use::Write, until)) {
            // A writer outside the pool (the session store's) may hold the log for a moment: tried
            // again a few times in short steps, so that the writers wait a millisecond at most
            // where a reader outside the service is in the way.
            auto step = std::chrono::microseconds(20);
            for (int tries = 0;; ++tries, step *= 2) {
                int logPages = -1;
                result.restarted = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART,
                                                             &logPages, nullptr) == SQLITE_OK;
                result.pages = std::max(result.pages, logPages);
                if (result.restarted || tries == kRestartRetries)
                    break;
                std::this_thread::sleep_for(step);
            }
        }
        letGo(Use::Write);
        letGo(Use::Read);
        if (!result.restarted && result.pages == 0) {
            // Not tried (a read or a write of the pool ran all the moment): the size the last
            // commit found.
            result.pages = watch_.pages.load();
        }
        return result;
    }

    // Holds new statements of that use and waits, until the deadline, for those running to finish:
    // whether they did.
    bool hold(Use use, std::chrono::steady_clock::time_point until) {
        auto s = state_.Lock();
        s->held[index(use)] = true;
        return s.WaitUntil(drained_, until,
                           [&](const State& st) { return st.running[index(use)] == 0; });
    }

    void letGo(Use use) {
        state_.With([&](State& s) {
            s.held[index(use)] = false;
            if (use == Use::Write)
                watch_.crowdedAt.store(std::numeric_limits<int>::max());
        });
        letGo_[index(use)].notify_all();
    }

    std::chrono::milliseconds busyTimeout() const {
        return std::chrono::milliseconds(options_.BusyTimeoutMs.value_or(kBusyTimeoutMs));
    }

    const base::ConnectionOptions options_;
    LogWatch watch_;         // outlives every connection below, whose commits tell it of the log
    bool stopping_ = false;  // guarded by watch_.mutex
    base::Guarded<State> state_;
    std::condition_variable drained_;  // the last running statement of a held use ended
    std::array<std::condition_variable, kUses> letGo_;  // the checkpointer let the held ones go
    std::unique_ptr<Connection> checkpointer_;
    std::thread checkpointThread_;
};

thread_local Pool::HeldTransaction Pool::held;

struct SchemaStatement {
    const char* name;
    const char* sql;
};

// The service's own tables, created only when missing and never migrated. The texts are kept as
// they have always been (a few tabs among the blanks included), since an existing file's schema
// shows them.
constexpr std::array<SchemaStatement, 9> kTables = {{
    {"whats_chat_list",
     "create table if not exists whats_chat_list (created_time\tdatetime,updated_time\tdatetime, "
     "deleted_time\tdatetime,chat_jid text,name text,last_send_time datetime,read_only "
     "numeric,unread_count integer,my_jid text,head_url text,is_group numeric,is_announce\tnumeric,"
     "is_leave numeric,is_own numeric,is_replay numeric ,is_del numeric,  PRIMARY "
     "KEY(\"chat_jid\",\"my_jid\"))"},
    {"whats_chat_message",
     "create table if not exists whats_chat_message(id integer,created_time\tdatetime,updated_time "
     "datetime,deleted_time\tdatetime,msg_id\ttext,chat_jid text,sender_jid text,msg text,from_me\t"
     "numeric,send_time datetime,msg_type\ttext,my_jid\ttext,file_url text,download_times\tinteger,"
     "download_status\tinteger,status integer,original_url "
     "text,UNIQUE(\"msg_id\",\"chat_jid\",\"sender_jid\",\"my_jid\"),PRIMARY KEY(\"id\" "
     "AUTOINCREMENT))"},
    {"whats_receive_event",
     "create table if not exists whats_receive_event(id integer,created_time datetime,updated_time "
     "datetime,deleted_time datetime,my_jid text,name text,content text,PRIMARY KEY(\"id\" "
     "AUTOINCREMENT))"},
    {"whats_profile",
     "create table if not exists whats_profile (jid text,name text,push_name text,head_url "
     "text,my_jid text,PRIMARY KEY(\"jid\",\"my_jid\"))"},
    {"whats_task_quene",
     "create table if not exists whats_task_quene (task_id INTEGER ,task_code text,task_type "
     "text,status numeric,created_time datetime,updated_time datetime, PRIMARY KEY(\"task_id\" "
     "AUTOINCREMENT))"},
    {"whats_login_log",
     "create table if not exists whats_login_log (my_jid text,last_login_time datetime, PRIMARY "
     "KEY(\"my_jid\"))"},
    {"whats_media_oss",
     "create table if not exists whats_media_oss (file_md5 text,oss_url text, PRIMARY "
     "KEY(\"file_md5\"))"},
    // The incoming messages that the message store passes over and that were counted unread: a
    // message can come again (delivery is at least once), and only its first coming counts.
    {"whats_counted_message",
     "create table if not exists whats_counted_message (msg_id text,chat_jid text,sender_jid "
     "text,my_jid text,created_time datetime, PRIMARY "
     "KEY(\"msg_id\",\"chat_jid\",\"sender_jid\",\"my_jid\"))"},
    // Each account's unread number: the sum of unread_count over its chats that are not deleted,
    // kept by the triggers of unreadTriggers with every write of whats_chat_list. The total that
    // follows every message reads one row per logged-in account here instead of all their chats.
    {"whats_unread_total",
     "create table if not exists whats_unread_total (my_jid text,unread_count integer, PRIMARY "
     "KEY(\"my_jid\")) WITHOUT ROWID"},
}};

constexpr std::array<SchemaStatement, 5> kIndexes = {{
    {"chat_multi_index",
     "create index if not exists chat_multi_index ON whats_chat_list "
     "(my_jid,is_replay,is_del,last_send_time)"},
    {"message_multi_index",
     "create index if not exists message_multi_index ON whats_chat_message "
     "(chat_jid,my_jid,send_time)"},
    // The service's own notices of an account are removed after every conversation of a history
    // sync: without this index each removal reads the whole table, and a bootstrap of many chats
    // takes time that grows with the square of its size. It holds the few notices only, so
    // storing an ordinary message costs nothing more.
    {"message_custom_index",
     "create index if not exists message_custom_index ON whats_chat_message (my_jid) where "
     "msg_type = 'custom'"},
    // The status counts the task queue by type and status on every request: through this index
    // it reads the queue's small index entries, never the payloads, however long a backend that
    // is down lets the queue grow.
    {"task_quene_status_index",
     "create index if not exists task_quene_status_index ON whats_task_quene "
     "(task_type,status,created_time)"},
    // The unread incoming messages of each chat, in the order of message_multi_index: the recount
    // after every receipt and the marking of a chat read read these only, where they used to walk
    // every message of the chat (8 ms a receipt in a chat of 50,000). A message leaves it once
    // read.
    {"message_unread_index",
     "create index if not exists message_unread_index ON whats_chat_message "
     "(chat_jid,my_jid,send_time) where from_me = 0 and status<4"},
}};

std::expected<ExecResult, Error> runSchema(const SchemaStatement& statement) {
    if (localDb == nullptr)
        iutils::Raise("the database is not open");
    return localDb->Exec(statement.sql, {});
}

// Whether the last createTable made the triggers and measured the totals (UnreadTotalsKept).
std::atomic<bool> unreadTotalsKept{false};

// What a chat row adds to its account's unread number, for the row before (old) or after (new) a
// write: its unread_count while it is not deleted. A NULL count adds nothing, as sum() skips it;
// a NULL is_del is not 0, so such a row is not counted either.
std::string unreadPart(std::string_view row) {
    const std::string r(row);
    return "(case when " + r + ".is_del=0 then coalesce(" + r + ".unread_count,0) else 0 end)";
}

// Adds the selected number to the account's total, making its row when it has none.
std::string addToTotal(const std::string& account, const std::string& number,
                       const std::string& where) {
    return "insert into whats_unread_total(my_jid,unread_count) select " + account + "," + number +
           " where " + where +
           " on conflict(my_jid) do update set unread_count=unread_count+excluded.unread_count;";
}

// The triggers that keep whats_unread_total, each on one line so that the file's schema shows it
// as one. They run inside the statement that wrote the chat, so a total never differs from its
// sum, whichever build or connection writes. Rows without an account (NULL my_jid) are in no
// total, as they match no account in the sum.
std::vector<std::pair<std::string, std::string>> unreadTriggers() {
    const std::string before = unreadPart("old");
    const std::string after = unreadPart("new");
    const std::string make = "create trigger if not exists ";
    return {
        {"whats_unread_total_insert",
         make +
             "whats_unread_total_insert after insert on whats_chat_list when new.my_jid is not "
             "null and " +
             after + "<>0 begin " + addToTotal("new.my_jid", after, "true") + " end"},
        {"whats_unread_total_update",
         make +
             "whats_unread_total_update after update of unread_count,is_del on "
             "whats_chat_list when new.my_jid is not null and new.my_jid is old.my_jid and " +
             after + "<>" + before + " begin " +
             addToTotal("new.my_jid", after + "-" + before, "true") + " end"},
        {"whats_unread_total_move",
         make +
             "whats_unread_total_move after update of my_jid on whats_chat_list when "
             "new.my_jid is not old.my_jid begin " +
             addToTotal("old.my_jid", "-" + before, "old.my_jid is not null") + " " +
             addToTotal("new.my_jid", after, "new.my_jid is not null") + " end"},
        {"whats_unread_total_delete",
         make +
             "whats_unread_total_delete after delete on whats_chat_list when old.my_jid is not "
             "null and " +
             before + "<>0 begin update whats_unread_total set unread_count=unread_count-" +
             before + " where my_jid=old.my_jid; end"},
    };
}

// The triggers of whats_unread_total, then the totals measured again from the chats, at every
// start: a file of an older build gets them the first time, and whatever was written without the
// triggers is made good. Each statement is atomic and only rows that differ are written. Like an
// index, the triggers are left out on a chat table of an older file that lacks their columns (a
// trigger naming a missing column would fail every write of the table; the totals stay empty);
// every other failure ends the start.
void keepUnreadTotals() {
    unreadTotalsKept = false;
    if (auto probed =
            localDb->Exec("select my_jid,unread_count,is_del from whats_chat_list limit 0", {});
        !probed) {
        if (probed.error().starts_with("no such column")) {
            ilog::Error("unread totals not kept, the chat table has other columns: %s",
                        probed.error());
            return;
        }
        iutils::Raise("cannot read the chat table: " + probed.error());
    }
    for (const auto& [name, sql] : unreadTriggers()) {
        if (auto done = localDb->Exec(sql, {}); !done)
            iutils::Raise("cannot create the trigger " + name + ": " + done.error());
    }
    const std::string measured =
        "insert into whats_unread_total(my_jid,unread_count) select my_jid,sum(" +
        unreadPart("whats_chat_list") +
        ") from whats_chat_list where my_jid is not null group by my_jid on conflict(my_jid) do "
        "update set unread_count=excluded.unread_count where unread_count is not "
        "excluded.unread_count";
    const std::string pruned =
        "delete from whats_unread_total where my_jid not in (select my_jid from whats_chat_list "
        "where my_jid is not null)";
    for (const auto& sql : {measured, pruned}) {
        if (auto done = localDb->Exec(sql, {}); !done)
            iutils::Raise("cannot measure the unread totals: " + done.error());
    }
    unreadTotalsKept = true;
}

// SQLite counts the memory it takes under one mutex of the process, in every allocation of every
// connection: with 50 sessions storing at once, threads queued on it. Nothing here reads the
// counts. Only a process that has not used SQLite yet can leave them out; later the call fails
// and changes nothing.
void leaveOutMemoryCounts() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::expected<std::unique_ptr<Db>, Error> Open(const std::string& connectionString) {
    leaveOutMemoryCounts();
    auto options = parseConnectionString(connectionString);
    if (!options)
        return std::unexpected(options.error());
    auto pool = Pool::Open(std::move(*options));
    if (!pool)
        return std::unexpected(pool.error());
    return std::move(*pool);
}

WriteTransaction::WriteTransaction(Db* db) : db_(db != nullptr ? db : localDb), open_(false) {
    if (db_ != nullptr)
        open_ = db_->BeginThreadTransaction();
}

WriteTransaction::~WriteTransaction() {
    if (open_)
        Commit();
}

bool WriteTransaction::Commit() {
    if (!open_)
        return true;
    open_ = false;
    auto committed = db_->CommitThreadTransaction();
    if (!committed)
        ilog::Error("transaction not stored: %s", committed.error());
    return committed.has_value();
}

TransactionPause::TransactionPause(Db* db) : db_(db != nullptr ? db : localDb) {
    if (db_ != nullptr)
        db_->PauseThreadTransaction();
}

TransactionPause::~TransactionPause() {
    if (db_ != nullptr)
        db_->ResumeThreadTransaction();
}

std::string ConnectionString(const std::string& homeDir) {
    return homeDir + "/brevant/" + "whatsAppV4.db?_foreign_keys=on&_journal_mode=WAL";
}

void createTable() {
    for (const auto& table : kTables) {
        if (auto done = runSchema(table); !done)
            iutils::Raise(std::string("cannot create the table ") + table.name + ": " +
                          done.error());
    }
    keepUnreadTotals();
}

void CreateIndex() {
    for (const auto& index : kIndexes) {
        auto done = runSchema(index);
        if (done)
            continue;
        // A table of an older file that lacks an indexed column cannot carry the index. Such a
        // file is left as it is and still starts (its statements may fail later); every other
        // failure ends the start.
        if (done.error().starts_with("no such column")) {
            ilog::Error("index %s not created, its table has other columns: %s", index.name,
                        done.error());
            continue;
        }
        iutils::Raise(std::string("cannot create the index ") + index.name + ": " + done.error());
    }
}

// Without statistics SQLite's planner takes message_multi_index (chat_jid, my_jid, ...) for a
// lookup by message ID, which names the chat and the account as well, and so walks the whole chat:
// 10 ms in a chat of 50,000 messages on every incoming message and receipt, instead of microseconds
// through the unique key. So the planner always has statistics: measured ones when the table holds
// messages (ANALYZE at start-up, bounded to a sample so that a large file starts quickly), and
// until then the shape every store of this service has (a message ID names about one row, a chat
// many rows, of which few are unread), written as SQLite documents for statistics kept by hand. A
// later ANALYZE replaces them.
void KeepPlannerStatistics() {
    const auto fail = [](const std::string& step, const Error& error) {
        iutils::Raise("cannot keep the planner statistics (" + step + "): " + error);
    };
    bool hasMessages = false;
    auto probed = localDb->Query("select exists(select 1 from whats_chat_message)", {},
                                 [&](const Row& row) -> std::expected<void, Error> {
                                     hasMessages = row.Int(0) != 0;
                                     return {};
                                 });
    if (!probed)
        fail("probe", probed.error());
    if (hasMessages) {
        if (auto analyzed = localDb->Exec("ANALYZE", {}); !analyzed)
            fail("analyze", analyzed.error());
        if (auto reloaded = localDb->ReloadStatistics(); !reloaded)
            fail("reload", reloaded.error());
        return;
    }
    // On the empty table ANALYZE makes the statistics table and clears the table's rows in it.
    if (auto analyzed = localDb->Exec("ANALYZE whats_chat_message", {}); !analyzed)
        fail("analyze", analyzed.error());
    for (const auto& [index, stat] :
         {std::pair{"sqlite_autoindex_whats_chat_message_1", "1000000 1 1 1 1"},
          std::pair{"message_multi_index", "1000000 1000 1000 1"},
          std::pair{"message_unread_index", "10000 10 10 1"}}) {
        auto written =
            localDb->Exec("insert into sqlite_stat1(tbl,idx,stat) values('whats_chat_message',?,?)",
                          {std::string(index), std::string(stat)});
        if (!written)
            fail(index, written.error());
    }
    if (auto reloaded = localDb->ReloadStatistics(); !reloaded)
        fail("reload", reloaded.error());
}

bool UnreadTotalsKept() {
    return unreadTotalsKept;
}

bool HasPlannerStatistics() {
    // The statistics table exists only once something was analysed, and a statement that names a
    // missing table does not compile: it is looked for first.
    for (const char* sql :
         {"select exists(select 1 from sqlite_schema where name='sqlite_stat1')",
          "select exists(select 1 from sqlite_stat1 where tbl='whats_chat_message')"}) {
        bool found = false;
        auto probed = localDb->Query(sql, {}, [&](const Row& row) -> std::expected<void, Error> {
            found = row.Int(0) != 0;
            return {};
        });
        if (!probed)
            iutils::Raise("cannot read the planner statistics: " + probed.error());
        if (!found)
            return false;
    }
    return true;
}

std::string Placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += '?';
    }
    return text;
}

std::shared_ptr<wa::Container> SqlLiteContainer;

std::expected<std::shared_ptr<wa::Device>, std::string> GetDevice(const std::string& jidStr) {
    wa::JID jid = iutils::ParseJidFromStr(jidStr);  // raises on a text that is not a JID
    if (!SqlLiteContainer)
        return std::unexpected(std::string("the session store is not open"));
    return SqlLiteContainer->GetDevice(jid);
}

std::shared_ptr<wa::Device> NewDevice() {
    if (!SqlLiteContainer)
        iutils::Raise("the session store is not open");
    return SqlLiteContainer->NewDevice();
}

namespace {

// A file that already holds statistics from an earlier start gets them measured again on a thread
// of its own, so that the port answers first: ANALYZE reads every index and commits, and after a
// crash that commit is the one that copies the whole write-ahead log into the file (a large log
// takes hundreds of milliseconds), while the statistics kept from before serve the planner
// meanwhile. A file without them gets them before anything else runs.
void startPlannerStatistics() {
    if (!HasPlannerStatistics()) {
        KeepPlannerStatistics();
        return;
    }
    std::thread([] {
        base::NameThisThread("db-analyze");
        try {
            KeepPlannerStatistics();
        } catch (const std::exception& e) {
            ilog::Error("planner statistics not measured again: %s", e.what());
        }
    }).detach();
}

// Makes the database file, when it is missing, with mode 0600 whatever the umask: SQLite would
// make it 0644 less the umask, readable by every local user, and it gives the write-ahead log and
// shared-memory files the mode of the database file. The file stays empty, which SQLite takes for
// an empty database. A file that cannot be made is left to SQLite, which reports why it cannot
// open it.
void createPrivately(const std::string& path) {
    const int fd =
        base::OpenCreating(path.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC, base::PrivateFileMode);
    if (fd >= 0)
        ::close(fd);
}

base::Guarded<std::string> databasePath;

int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

std::optional<FileSizes> DatabaseFileSizes() {
    const std::string path = databasePath.Get();
    if (path.empty())
        return std::nullopt;
    return FileSizes{fileSize(path), fileSize(path + "-wal")};
}

void InitSqlLite(const std::string& homeDir) {
    ilog::Log("正在初始化sqlite数据库");
    std::string connection = ConnectionString(homeDir);
    const auto options = base::ParseConnectionString(connection);
    if (!options)
        iutils::Raise("cannot open the database: " + options.error());
    createPrivately(options->Path);
    databasePath.Set(options->Path);
    leaveOutMemoryCounts();  // before the session store's connection starts SQLite

    // The client library's session store first, on the same file: it creates or upgrades its own
    // tables. Its console logger prints debug entries and everything above them, coloured on a
    // terminal.
    auto logger = wa::NewConsoleLogger("Database",
                                       wa::LogLevelFromName("DEBUG").value_or(wa::LogLevel::Debug),
                                       ilog::ColourOnStandardOutput());
    auto container = wa::Container::Open("sqlite3", connection, logger);
    if (!container)
        iutils::Raise("cannot open the session store: " + container.error());
    SqlLiteContainer = *container;

    auto db = Open(connection);
    if (!db)
        iutils::Raise("cannot open the database " + options->Path + ": " + db.error());
    // Kept for the life of the process, like every start-up resource.
    localDb = db->release();

    createTable();
    ilog::Log("数据库启动成功");
    CreateIndex();
    ilog::Log("创建索引成功");
    startPlannerStatistics();
}

}  // namespace isqlLite
