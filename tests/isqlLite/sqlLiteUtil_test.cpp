#include "isqlLite/sqlLiteUtil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace isqlLite {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const char* const kOptions = "?_foreign_keys=on&_journal_mode=WAL";

// A pool on a fresh file in a temporary folder.
class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = Open(file() + kOptions);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db = std::move(*opened);
    }

    std::string file() const { return folder.str() + "/store.db"; }

    // Another connection, holding the write lock of table w (with a row 0) until it commits.
    sqlite3* holdWriteLock() {
        exec("create table w (v integer)");
        sqlite3* other = nullptr;
        EXPECT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO w VALUES (0)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        return other;
    }
    static void releaseWriteLock(sqlite3* other) {
        EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    }

    void exec(const std::string& sql, const Params& params = {}) {
        auto done = db->Exec(sql, params);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
    }

    // The first column of every row, as text.
    std::vector<std::string> texts(const std::string& sql, const Params& params = {}) {
        std::vector<std::string> out;
        auto done = db->Query(sql, params, [&](const Row& row) -> std::expected<void, Error> {
            out.push_back(row.Text(0));
            return {};
        });
        EXPECT_TRUE(done.has_value()) << sql << ": " << done.error();
        return out;
    }

    support::TempDir folder{"storecore"};
    std::unique_ptr<Db> db;
};

Time at(sys_seconds seconds, int32_t nanos, minutes offset) {
    Time t;
    t.Seconds = seconds;
    t.Nanosecond = nanos;
    t.Offset = offset;
    return t;
}

// How each kind of parameter lands in the file, and how a time column reads back.
TEST_F(DbTest, BindsEachKindOfValueInTheStoresForm) {
    // s has no declared type, so SQLite keeps each value as it was bound.
    exec("create table v (id integer, t datetime, s, n integer)");
    const Time eastern = at(sys_days(2024y / March / 5) + 6h + 7min + 9s, 500000000, 8h);
    struct Case {
        Param value;
        const char* type;  // typeof() of the stored value
        std::string text;  // the stored value as text
    };
    const Case cases[] = {
        {eastern, "text", "2024-03-05 14:07:09.5+08:00"},
        {std::optional<Time>(eastern), "text", "2024-03-05 14:07:09.5+08:00"},
        {std::optional<Time>(), "null", ""},
        {nullptr, "null", ""},
        {std::string(), "text", ""},
        {std::string("a\0b", 3), "text", std::string("a\0b", 3)},
        {true, "integer", "1"},
        {false, "integer", "0"},
        {int64_t{-9007199254740993}, "integer", "-9007199254740993"},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + ("|" + c.text));
        exec("insert into v (id, s) values (?, ?)", {++id, c.value});
        auto got = texts("select typeof(s) || '|' || coalesce(s, '') from v where id = ?", {id});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::string(c.type) + "|" + c.text);
    }

    // The time bound with +08:00 reads back as the same instant with its offset; booleans read
    // back as booleans.
    exec("insert into v (id, t, n) values (100, ?, ?), (101, ?, ?)",
         {eastern, true, Param(nullptr), false});
    std::vector<std::optional<Time>> times;
    std::vector<bool> bools;
    auto read = db->Query("select t, n from v where id >= 100 order by id", {},
                          [&](const Row& row) -> std::expected<void, Error> {
                              times.push_back(row.GetTime(0));
                              bools.push_back(row.Bool(1));
                              return {};
                          });
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], std::optional<Time>(eastern));
    EXPECT_EQ(times[1], std::nullopt);
    EXPECT_EQ(bools, (std::vector<bool>{true, false}));
}

// Every form a time column may hold, in the order they are tried; what fits none is the zero time.
TEST_F(DbTest, ReadsEveryStoredTimeForm) {
    exec("create table f (id integer, t DateTime, d date, s timestamp)");
    const sys_seconds base = sys_days(2024y / March / 5) + 14h + 7min;
    struct Case {
        Param stored;
        std::optional<Time> want;
    };
    const Time zero = Time::Zero();
    const Case cases[] = {
        {std::string("2024-03-05 14:07:09.5+08:00"), at(base + 9s - 8h, 500000000, 8h)},
        {std::string("2024-03-05T14:07:09.5+08:00"), at(base + 9s - 8h, 500000000, 8h)},
        {std::string("2024-03-05 14:07:09-05:30"), at(base + 9s + 330min, 0, -330min)},
        {std::string("2024-03-05 14:07:09.123456789123"), at(base + 9s, 123456789, 0min)},
        {std::string("2024-03-05T14:07:09.5"), at(base + 9s, 500000000, 0min)},
        {std::string("2024-03-05 14:07:09"), at(base + 9s, 0, 0min)},
        {std::string("2024-03-05T14:07:09"), at(base + 9s, 0, 0min)},
        {std::string("2024-03-05 14:07"), at(base, 0, 0min)},
        {std::string("2024-03-05T14:07"), at(base, 0, 0min)},
        {std::string("2024-03-05"), at(sys_days(2024y / March / 5), 0, 0min)},
        // One trailing "Z" goes before the forms are tried.
        {std::string("2024-03-05T14:07:09Z"), at(base + 9s, 0, 0min)},
        {std::string("2024-03-05 14:07:09+08:00Z"), at(base + 9s - 8h, 0, 8h)},
        {std::string("2024-03-05Z"), at(sys_days(2024y / March / 5), 0, 0min)},
        // Fits none.
        {std::string("2024-03-05T14:07:09ZZ"), zero},
        {std::string("2024-03-05 14:07+08:00"), zero},
        {std::string("2024-03-05 14:07:09 +08:00"), zero},
        {std::string("2024-03-05 14:07:09."), zero},
        {std::string("2024-02-30"), zero},
        {std::string("2024-03-05 24:00:00"), zero},
        {std::string("05/03/2024"), zero},
        {std::string("not a time"), zero},
        {std::string(""), zero},
        {int64_t{1709647629}, zero},
        {nullptr, std::nullopt},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        exec("insert into f values (?, ?, ?, ?)", {++id, c.stored, c.stored, c.stored});
    }
    id = 0;
    auto read = db->Query("select t, d, s, t || '' from f order by id", {},
                          [&](const Row& row) -> std::expected<void, Error> {
                              const auto& c = cases[id++];
                              SCOPED_TRACE(row.Text(0));
                              // Every declared time type alike, and an expression column too.
                              for (int col = 0; col < 4; ++col)
                                  EXPECT_EQ(row.GetTime(col), c.want) << "column " << col;
                              return {};
                          });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(id, static_cast<int64_t>(std::size(cases)));
}

// A value the database sets with its own local clock carries no offset: it reads back with the
// same digits, labelled UTC.
TEST_F(DbTest, LocalNowReadsBackAsTheSameDigitsInUtc) {
    exec("create table n (t datetime)");
    exec("insert into n values (datetime('now','localtime'))");
    std::string text;
    std::optional<Time> time;
    auto read = db->Query("select t from n", {}, [&](const Row& row) -> std::expected<void, Error> {
        text = row.Text(0);
        time = row.GetTime(0);
        return {};
    });
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->Offset, 0min);
    EXPECT_EQ(time->SqlText(), text + "+00:00");
    // The digits are the local wall clock: ahead of the true instant by the zone's offset.
    auto now = Time::FromLocal(system_clock::now());
    auto drift = time->Seconds - (now.Seconds + now.Offset);
    EXPECT_LT(drift < 0s ? -drift : drift, 60s);
}

TEST_F(DbTest, ReportsTheDatabasesOwnErrorText) {
    exec("create table k (a text primary key)");
    exec("insert into k values ('x')");
    struct Case {
        const char* sql;
        Params params;
        const char* error;
    };
    const Case cases[] = {
        {"insert into k values (?)", {std::string("x")}, "UNIQUE constraint failed: k.a"},
        {"selec 1", {}, "near \"selec\": syntax error"},
        {"select * from missing", {}, "no such table: missing"},
        {"insert into k values (?)", {}, "expected 1 arguments, got 0"},
        {"insert into k values ('y'); insert into k values ('z')",
         {},
         "the statement text holds more than one statement"},
    };
    for (const auto& c : cases) {
        auto done = db->Exec(c.sql, c.params);
        ASSERT_FALSE(done.has_value()) << c.sql;
        EXPECT_EQ(done.error(), c.error);
    }
    // None of those left anything behind.
    EXPECT_EQ(texts("select a from k"), std::vector<std::string>{"x"});
}

TEST_F(DbTest, ExecCountsChangesAndTheInsertedRow) {
    exec("create table r (id integer primary key autoincrement, v integer)");
    for (int64_t i = 1; i <= 3; ++i) {
        auto done = db->Exec("insert into r (v) values (?)", {i * 10});
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(done->Changes, 1);
        EXPECT_EQ(done->LastInsertId, i);
    }
    auto updated = db->Exec("update r set v = v + 1 where v >= ?", {int64_t{20}});
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(updated->Changes, 2);
}

// A cached statement is reset and cleared after every use, even one stopped halfway, so its next
// use sees only its own parameters.
TEST_F(DbTest, ReusesStatementsWithFreshParameters) {
    exec("create table p (k integer, v text)");
    for (int64_t k = 1; k <= 5; ++k)
        exec("insert into p values (?, ?)", {k, "v" + std::to_string(k)});

    const std::string query = "select v from p where k >= ? order by k";
    auto stopped = db->Query(query, {int64_t{1}}, [](const Row&) -> std::expected<void, Error> {
        return std::unexpected(std::string("stop here"));
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "stop here");

    EXPECT_EQ(texts(query, {int64_t{4}}), (std::vector<std::string>{"v4", "v5"}));
    EXPECT_EQ(texts(query, {int64_t{5}}), (std::vector<std::string>{"v5"}));
    EXPECT_EQ(texts(query, {int64_t{9}}), std::vector<std::string>{});

    // A callback that throws leaves the statement usable too.
    EXPECT_THROW((void)db->Query(query, {int64_t{1}},
                                 [](const Row&) -> std::expected<void, Error> {
                                     throw std::runtime_error("bad row");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(texts(query, {int64_t{3}}), (std::vector<std::string>{"v3", "v4", "v5"}));
}

// Every connection of the pool runs with the options, including ones opened while another is busy.
TEST_F(DbTest, EveryConnectionHasForeignKeysAndWal) {
    auto settings = [&] {
        return texts(
            "select (select foreign_keys from pragma_foreign_keys) || ' ' || (select journal_mode "
            "from pragma_journal_mode) || ' ' || (select synchronous from pragma_synchronous)");
    };
    std::vector<std::string> outer, inner;
    auto read = db->Query("select 1", {}, [&](const Row&) -> std::expected<void, Error> {
        outer = settings();  // the first connection is busy: this one is new
        return {};
    });
    ASSERT_TRUE(read.has_value()) << read.error();
    inner = settings();
    EXPECT_EQ(outer, std::vector<std::string>{"1 wal 1"});
    EXPECT_EQ(inner, std::vector<std::string>{"1 wal 1"});

    exec("create table parent (id integer primary key)");
    exec("create table child (pid integer references parent(id))");
    auto orphan = db->Exec("insert into child values (?)", {int64_t{7}});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

    auto off = Open(file() + "?_foreign_keys=off");
    ASSERT_TRUE(off.has_value()) << off.error();
    auto done = (*off)->Exec("insert into child values (?)", {int64_t{7}});
    EXPECT_TRUE(done.has_value());
}

TEST(OpenTest, RefusesUnknownOrUnsupportedOptions) {
    support::TempDir folder{"storecore"};
    const std::string file = folder.str() + "/x.db";
    struct Case {
        const char* options;
        const char* error;
    };
    const Case cases[] = {
        {"?_loc=auto", "unknown connection option _loc"},
        {"?_foreign_keys=on&cache=shared", "unknown connection option cache"},
        {"?_foreign_keys=maybe", "connection option _foreign_keys: expected on or off"},
        {"?_journal_mode=DELETE",
         "connection option _journal_mode: only WAL is supported, got DELETE"},
        {"?_journal_mode=wal&_busy_timeout=soon",
         "connection option _busy_timeout: expected milliseconds from 0 to 2147483647"},
    };
    for (const auto& c : cases) {
        auto opened = Open(file + c.options);
        ASSERT_FALSE(opened.has_value()) << c.options;
        EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_FALSE(Open("?_foreign_keys=on").has_value());
    EXPECT_EQ(ConnectionString("/home/u"),
              "/home/u/brevant/whatsAppV4.db?_foreign_keys=on&_journal_mode=WAL");
}

// A file that cannot be opened for writing fails the open itself, not some later statement.
TEST(OpenTest, FailsWhenTheFileCannotBeOpenedOrWritten) {
    support::TempDir folder{"storecore"};
    const std::string dir = folder.str();
    fs::create_directory(dir + "/folder.db");
    std::ofstream(dir + "/plain") << "x";
    std::ofstream(dir + "/garbage.db") << std::string(4096, 'g');
    std::vector<std::string> paths = {dir + "/folder.db", dir + "/plain/under.db",
                                      dir + "/missing/x.db", dir + "/garbage.db"};
    if (geteuid() != 0) {
        // Permissions bind only those who are not root.
        fs::create_directory(dir + "/locked");
        fs::permissions(dir + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
        std::ofstream(dir + "/readonly.db");
        fs::permissions(dir + "/readonly.db", fs::perms::owner_read);
        paths.push_back(dir + "/locked/x.db");
        paths.push_back(dir + "/readonly.db");
    }
    for (const auto& path : paths) {
        auto opened = Open(path + kOptions);
        EXPECT_FALSE(opened.has_value()) << path;
        if (!opened.has_value()) {
            EXPECT_FALSE(opened.error().empty());
        }
    }
}

// Many threads on one pool at once: every statement succeeds and nothing is lost.
TEST_F(DbTest, ServesManyThreadsAtOnce) {
    exec("create table c (thread integer, n integer, at datetime)");
    constexpr int kThreads = 16, kStatements = 500;
    std::atomic<int> failures{0};
    std::atomic<int> seen{0};
    std::string firstError;
    std::mutex errorMutex;
    auto fail = [&](const std::string& e) {
        if (failures++ == 0) {
            std::lock_guard lock(errorMutex);
            firstError = e;
        }
    };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kStatements; ++i) {
                    if (i % 2 == 0) {
                        auto done = db->Exec(
                            "insert into c values (?, ?, ?)",
                            {int64_t{t}, int64_t{i}, Time::FromLocal(system_clock::now())});
                        if (!done)
                            fail(done.error());
                    } else {
                        auto done =
                            db->Query("select count(*) from c where thread = ?", {int64_t{t}},
                                      [&](const Row& row) -> std::expected<void, Error> {
                                          if (row.Int(0) == (i + 1) / 2)
                                              ++seen;
                                          return {};
                                      });
                        if (!done)
                            fail(done.error());
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0) << firstError;
    // Each thread sees all of its own earlier inserts.
    EXPECT_EQ(seen.load(), kThreads * kStatements / 2);
    EXPECT_EQ(texts("select count(*) from c"),
              std::vector<std::string>{std::to_string(kThreads * kStatements / 2)});
}

// The connections of the pool: open file descriptors of the database file itself. SQLite keeps a
// closed connection's descriptor for reuse while others hold locks on the file, so this counts the
// most connections open at once rather than those open now.
int openConnections(const std::string& file) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == fs::path(file))
            ++count;
    }
    return count;
}

// A burst of statements far beyond the pool's bound: every one succeeds, and no more than 32
// connections are ever open.
TEST_F(DbTest, BoundsItsConnectionsAndShrinksAfterABurst) {
    exec("create table b (v integer)");
    exec("insert into b values (1)");
    std::atomic<int> failures{0};
    std::atomic<int> peak{0};
    std::atomic<bool> done{false};
    std::jthread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), openConnections(file()));
            std::this_thread::sleep_for(2ms);
        }
    });
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 64; ++t) {
            threads.emplace_back([&] {
                // Each statement holds its connection for a while, as a slow reader would.
                auto read = db->Query("select v from b", {}, [](const Row&) {
                    std::this_thread::sleep_for(30ms);
                    return std::expected<void, Error>{};
                });
                if (!read)
                    ++failures;
            });
        }
    }
    done = true;
    watch.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(peak.load(), 8);
    EXPECT_LE(peak.load(), 32);
}

// A write lock that another connection holds past the busy wait fails the statement with SQLite's
// text after about 5 s; once the lock is gone the same pool writes again.
TEST_F(DbTest, LockHeldPastTheBusyWaitFailsTheWrite) {
    sqlite3* other = holdWriteLock();
    auto started = steady_clock::now();
    auto blocked = db->Exec("insert into w values (?)", {int64_t{1}});
    auto waited = steady_clock::now() - started;
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "database is locked");
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 30s);

    releaseWriteLock(other);
    exec("insert into w values (?)", {int64_t{2}});
    EXPECT_EQ(texts("select v from w order by v"), (std::vector<std::string>{"0", "2"}));
}

// Statements that another connection sees: what the file holds committed.
class CommittedReader {
  public:
    explicit CommittedReader(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    }
    ~CommittedReader() { sqlite3_close(db_); }
    std::string values(const char* sql = "select group_concat(v) from w") {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// A thread's transaction: its statements, nested transactions and statements issued from rows
// included, run on one connection and reach the file together at the commit; a pause commits
// what came before it.
TEST_F(DbTest, AThreadsTransactionCommitsItsStatementsTogether) {
    exec("create table w (v integer)");
    CommittedReader reader(file());
    {
        WriteTransaction transaction(db.get());
        exec("insert into w values (?)", {int64_t{1}});
        {
            WriteTransaction nested(db.get());
            exec("insert into w values (?)", {int64_t{2}});
            EXPECT_TRUE(nested.Commit());
        }
        EXPECT_EQ(reader.values(), "") << "nothing is committed before the outermost commit";
        // The thread reads its own writes; a statement of the same text run from the rows of
        // another works on the same connection.
        std::vector<std::string> seen;
        auto done = db->Query("select v from w order by v", {},
                              [&](const Row& row) -> std::expected<void, Error> {
                                  for (const auto& v : texts("select v from w order by v"))
                                      seen.push_back(row.Text(0) + ":" + v);
                                  return {};
                              });
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "1:2", "2:1", "2:2"}));
        // Another thread has a connection of its own, which sees only what is committed.
        std::vector<std::string> other;
        std::thread([&] { other = texts("select v from w"); }).join();
        EXPECT_TRUE(other.empty());
        {
            TransactionPause pause(db.get());
            EXPECT_EQ(reader.values(), "1,2") << "a pause commits what came before it";
        }
        exec("insert into w values (?)", {int64_t{3}});
        EXPECT_EQ(reader.values(), "1,2");
        EXPECT_TRUE(transaction.Commit());
    }
    EXPECT_EQ(reader.values(), "1,2,3");
    // Without a transaction each statement commits on its own again.
    exec("insert into w values (?)", {int64_t{4}});
    EXPECT_EQ(reader.values(), "1,2,3,4");
}

// Statements issued from the rows of another on the transaction's connection may fill the
// statement cache, which then starts over: the running statement is kept and reads on.
TEST_F(DbTest, AStatementRunningWhileTheCacheStartsOverReadsOn) {
    exec("create table w (v integer)");
    for (int64_t v = 1; v <= 3; ++v)
        exec("insert into w values (?)", {v});
    WriteTransaction transaction(db.get());
    std::vector<std::string> rows;
    auto done = db->Query("select v from w order by v", {},
                          [&](const Row& row) -> std::expected<void, Error> {
                              rows.push_back(row.Text(0));
                              for (int i = 0; i < 300; ++i)
                                  texts("select " + std::to_string(i) + " + v from w limit 1");
                              return {};
                          });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(transaction.Commit());
}

// What a transaction stored stays stored when an exception leaves it; one that ended under it (a
// ROLLBACK, as SQLite makes after some failures) reports that its statements are not all stored,
// and the statements after it commit one by one.
TEST_F(DbTest, ATransactionKeepsWhatItStoredAndReportsALoss) {
    exec("create table w (v integer)");
    CommittedReader reader(file());
    try {
        WriteTransaction transaction(db.get());
        exec("insert into w values (?)", {int64_t{1}});
        throw std::runtime_error("the work fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(reader.values(), "1");

    WriteTransaction transaction(db.get());
    exec("insert into w values (?)", {int64_t{2}});
    exec("ROLLBACK");
    exec("insert into w values (?)", {int64_t{3}});
    EXPECT_EQ(reader.values(), "1,3");
    EXPECT_FALSE(transaction.Commit());
    EXPECT_EQ(reader.values(), "1,3");
}

// Another thread's write waits for the transaction's lock, within the busy wait, and goes in once
// it is committed; the transaction's own statements never wait for it.
TEST_F(DbTest, OtherThreadsWriteOnceTheTransactionCommits) {
    exec("create table w (v integer)");
    CommittedReader reader(file());
    std::atomic<bool> written = false;
    std::thread other;
    {
        WriteTransaction transaction(db.get());
        exec("insert into w values (?)", {int64_t{1}});
        other = std::thread([&] {
            auto done = db->Exec("insert into w values (?)", {int64_t{2}});
            EXPECT_TRUE(done.has_value()) << done.error();
            written = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(written) << "the lock is the transaction's";
        exec("insert into w values (?)", {int64_t{3}});
        EXPECT_TRUE(transaction.Commit());
    }
    other.join();
    EXPECT_EQ(reader.values("select group_concat(v) from (select v from w order by v)"), "1,2,3");
}

// The pool's writes wait for one another in the order they came, each handed the writing
// connection by the one before (SQLite's own busy wait lets whichever retries first in), and a
// write kept waiting past the busy wait fails as SQLite's lock would fail it, while reads go on.
TEST_F(DbTest, WritesTakeTurnsInTheOrderTheyCameAndWaitNoLongerThanTheBusyWait) {
    exec("create table w (v integer)");
    exec("insert into w values (0)");
    auto shortWait = Open(file() + kOptions + "&_busy_timeout=1500");
    ASSERT_TRUE(shortWait.has_value()) << shortWait.error();
    Db& pool = **shortWait;
    constexpr int kWriters = 5;
    std::vector<std::thread> writers;
    {
        WriteTransaction transaction(&pool);
        ASSERT_TRUE(pool.Exec("insert into w values (?)", {int64_t{100}}).has_value());
        for (int i = 1; i <= kWriters; ++i) {
            std::atomic<bool> started = false;
            writers.emplace_back([&pool, &started, i] {
                started = true;
                auto done = pool.Exec("insert into w values (?)", {int64_t{i}});
                EXPECT_TRUE(done.has_value()) << done.error();
            });
            while (!started)
                std::this_thread::yield();
            std::this_thread::sleep_for(100ms);  // in the queue before the next one comes
        }
        // The transaction holds the writer: a read goes on, a write that cannot wait fails.
        std::vector<std::string> seen;
        ASSERT_TRUE(pool.Query("select count(*) from w", {},
                               [&](const Row& row) {
                                   seen.push_back(row.Text(0));
                                   return std::expected<void, Error>{};
                               })
                        .has_value());
        EXPECT_EQ(seen, std::vector<std::string>{"2"}) << "the transaction's own row included";
        std::thread late([&] {
            auto waited = db->Exec("insert into w values (?)", {int64_t{-1}});
            EXPECT_TRUE(waited.has_value()) << "another pool meets SQLite's lock and waits";
        });
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(transaction.Commit());
        late.join();
        for (auto& writer : writers)
            writer.join();
    }
    // The other pool's write came in whenever SQLite's busy wait let it; the pool's own in order.
    EXPECT_EQ(texts("select group_concat(v) from (select v from w where v between 1 and 99 order "
                    "by rowid)"),
              std::vector<std::string>{"1,2,3,4,5"});

    WriteTransaction held(&pool);
    std::thread timedOut([&] {
        const auto started = steady_clock::now();
        auto blocked = pool.Exec("insert into w values (?)", {int64_t{6}});
        const auto waited = steady_clock::now() - started;
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error(), "database is locked");
        EXPECT_GE(waited, 1400ms);
        EXPECT_LT(waited, 4500ms) << "the pool's own busy wait";
    });
    timedOut.join();
    EXPECT_TRUE(held.Commit());
    EXPECT_TRUE(pool.Exec("insert into w values (?)", {int64_t{7}}).has_value());
}

// The connection string's _busy_timeout is the pool's wait, as it is the session store's.
TEST_F(DbTest, BusyTimeoutOfTheConnectionStringBoundsTheWait) {
    auto shortWait = Open(file() + kOptions + "&_busy_timeout=50");
    ASSERT_TRUE(shortWait.has_value()) << shortWait.error();
    sqlite3* other = holdWriteLock();
    auto started = steady_clock::now();
    auto blocked = (*shortWait)->Exec("insert into w values (?)", {int64_t{1}});
    auto waited = steady_clock::now() - started;
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "database is locked");
    EXPECT_LT(waited, 4500ms) << "not the default wait";
    releaseWriteLock(other);
}

}  // namespace
}  // namespace isqlLite
