// The local database: one SQLite file, ~/brevant/whatsAppV4.db, shared by the service's own tables
// and the WhatsApp client library's session store.
//
// localDb is a pool of connections shared by every thread: each statement takes a connection of its
// own for its duration, so a connection is never used by two threads at once. Each statement is
// committed on its own, unless the calling thread holds a WriteTransaction: its statements then
// run on the transaction's connection and commit together. Prepared statements are kept per
// connection and reused, so a statement text is compiled once per connection. A thread of the pool
// starts the write-ahead log over once it has grown to 1000 pages: new reads wait for it a moment
// (50 ms at most) while the running ones finish, and new writes (a transaction counts as one from
// its BEGIN to its commit) while it copies the log into the file; a reader in another process
// never makes a write wait.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "itypes/dateTime.h"
#include "iutils/raise.h"
#include "wa/store.h"

namespace isqlLite {

using Time = itypes::DateTime;

// A value bound to a "?" placeholder. Text is bound as text (empty text stays empty, never NULL),
// booleans as 1/0, integers as 64-bit, times as the store's text form ("2024-03-05
// 14:07:09.5+08:00"; see itypes::DateTime::SqlText), an empty optional time as NULL.
using Param = std::variant<std::nullptr_t, std::string, int64_t, bool, Time, std::optional<Time>>;
using Params = std::vector<Param>;

// One row of a query, valid only inside the row callback.
class Row {
  public:
    virtual ~Row() = default;
    virtual int Columns() const = 0;
    virtual bool IsNull(int col) const = 0;
    // NULL reads as empty text / 0 / false.
    virtual std::string Text(int col) const = 0;
    // The same text without a copy, valid until the callback returns or the column is read again.
    virtual std::string_view TextView(int col) const = 0;
    virtual int64_t Int(int col) const = 0;
    virtual bool Bool(int col) const = 0;
    // A column declared date, datetime or timestamp: the text read by the store's list of forms
    // (itypes::ParseSqlTime; zero time for text that fits none); none for NULL. Columns of any
    // other declared type and computed columns (max(send_time)) are read the same way, so that a
    // query may compute a time; an integer or real value fits no form and reads as the zero time.
    virtual std::optional<Time> GetTime(int col) const = 0;
};

// A database failure: the SQLite message, e.g. "database is locked".
using Error = std::string;

// What a write that raises its failure throws (the chat's deletion, the unread recount, the
// status and message updates): the write did not happen, so the work that asked for it is not
// done. The session's event handler leaves such an event for the next login.
class WriteError : public iutils::RaisedError {
  public:
    using iutils::RaisedError::RaisedError;
};

[[noreturn]] inline void RaiseWriteError(const Error& error) {
    throw WriteError(error);
}

struct ExecResult {
    int64_t Changes = 0;       // rows changed by the statement
    int64_t LastInsertId = 0;  // row id of the row it inserted, if any
};

class Db {
  public:
    virtual ~Db() = default;

    // Runs a statement that returns no rows. Every call below takes one statement text (a second
    // statement in it is an error) and exactly as many params as it has "?" placeholders. Any
    // thread may call them at once; each waits at most the busy wait (5000 ms) on another
    // connection's lock, then fails with "database is locked".
    virtual std::expected<ExecResult, Error> Exec(std::string_view sql, const Params& params) = 0;

    // Runs a query and calls onRow for every row, in order. onRow may return an error to stop
    // (a row that cannot be read); that error is returned.
    virtual std::expected<void, Error> Query(
        std::string_view sql, const Params& params,
        const std::function<std::expected<void, Error>(const Row&)>& onRow) = 0;

    // The calling thread's write transaction, for WriteTransaction and TransactionPause (below).
    // Begin opens it, or joins the one the thread holds (false when the thread holds one of
    // another pool: this pool's statements then commit one by one); Commit ends the outermost
    // and tells whether all that ran in it is stored; Pause commits what ran so far and lets the
    // connection go, Resume begins again.
    virtual bool BeginThreadTransaction() = 0;
    virtual std::expected<void, Error> CommitThreadTransaction() = 0;
    virtual void PauseThreadTransaction() = 0;
    virtual void ResumeThreadTransaction() = 0;

    // Loads the planner's statistics (sqlite_stat1) again after they were written: a connection
    // reads them with the schema, and only a change of the schema makes it read them again. The
    // connections opened before serve no more statements.
    virtual std::expected<void, Error> ReloadStatistics() = 0;
};

// Makes the statements that the calling thread runs on a pool, until Commit, one write transaction
// (BEGIN IMMEDIATE on a connection that the thread keeps meanwhile), so that they cost one commit
// and one lock instead of one each, and a crash leaves all of them or none. The store's functions
// keep their own error styles inside it: each statement's failure is the statement's alone.
// Nested ones join the outermost, whose Commit decides. When the transaction cannot begin (the
// lock stays taken beyond the busy wait), the statements commit one by one, as without it.
//
// Other writers of the file wait while it is open, so nothing slow may happen inside: no network
// call, no download, no call into the client library (whose session store writes the same file
// from its own connection); TransactionPause lets the lock go around such a step. One thread
// only: it is made, used and ended on the same thread.
class WriteTransaction {
  public:
    // db null: localDb.
    explicit WriteTransaction(Db* db = nullptr);
    // Commits what is still open: what was stored stays stored, also when an exception leaves the
    // work unfinished. A failed commit is logged.
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    // Ends the transaction. False when something that ran in it was lost: its commit failed, or
    // SQLite rolled it back after a failure (logged). The statements' own failures are not its.
    bool Commit();

  private:
    Db* db_;
    bool open_;
};

// For its lifetime the calling thread's open transaction, if any, is committed and its lock let go,
// for a step that may wait (a download, a question to the client library); it begins again after.
class TransactionPause {
  public:
    explicit TransactionPause(Db* db = nullptr);
    ~TransactionPause();
    TransactionPause(const TransactionPause&) = delete;
    TransactionPause& operator=(const TransactionPause&) = delete;

  private:
    Db* db_;
};

// Opens a pool on the file named by a connection string
// "<path>?_foreign_keys=on&_journal_mode=WAL", read as base::ParseConnectionString reads it (an
// unknown option is an error, and so is a journal mode other than WAL); every connection waits up
// to 5000 ms, or _busy_timeout, on a locked database.
std::expected<std::unique_ptr<Db>, Error> Open(const std::string& connectionString);

// "?,?,?": one placeholder per value of an IN list, so that every value is bound.
std::string Placeholders(std::size_t count);

// The service's pool, set by InitSqlLite; null before.
extern Db* localDb;

// The client library's session store in the same file, opened by InitSqlLite; null before.
extern std::shared_ptr<wa::Container> SqlLiteContainer;

// The stored device of a full device JID text: null when none is stored under it, an error value
// when the lookup fails. A text that is not a JID raises.
std::expected<std::shared_ptr<wa::Device>, std::string> GetDevice(const std::string& jidStr);

// A new unpaired device of the session store; the library stores it once it is paired.
std::shared_ptr<wa::Device> NewDevice();

// The connection string: home directory + "/brevant/" +
// "whatsAppV4.db?_foreign_keys=on&_journal_mode=WAL".
std::string ConnectionString(const std::string& homeDir);

// Opens the database and prepares the tables and indexes, with its log lines. A database file it
// makes has mode 0600, and so have the write-ahead log and shared-memory files beside it, whatever
// the umask (an existing file keeps its mode: start-up tightens it first). Raises on any failure
// (start-up ends the process). The planner's statistics are in place when it returns: made now on a
// file that has none, else kept from before and measured again in the background.
void InitSqlLite(const std::string& homeDir);

// The sizes in bytes of the database file and of its write-ahead log beside it ("-wal"), as the
// file system has them now; 0 for a file that is not there. None before InitSqlLite. Two stat
// calls, nothing read.
struct FileSizes {
    int64_t Database = 0;
    int64_t Log = 0;
};
std::optional<FileSizes> DatabaseFileSizes();

// Creates the service's tables when missing, and the triggers that keep each account's unread
// total (whats_unread_total) with the totals measured again from the chats. Raises on failure.
void createTable();
// True when the last createTable keeps the unread totals; false on a chat table of an older file
// that lacks the columns they are made of, whose total is then summed over the chats.
bool UnreadTotalsKept();
void CreateIndex();
// Gives the query planner statistics of the message table, measured or, for an empty table, of the
// shape every store has, so that lookups by message ID take the unique key. Raises on failure.
void KeepPlannerStatistics();
// True when the file holds statistics of the message table, measured or kept by hand.
bool HasPlannerStatistics();

}  // namespace isqlLite
