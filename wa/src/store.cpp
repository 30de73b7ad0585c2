#include "wa/store.h"

#include <sqlite3.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "base/connectionString.h"
#include "base/threadSafety.h"

namespace wa {

// The store's connection. Every statement runs under mu, so the connection is used by one thread
// at a time.
struct DB {
    base::Mutex mu;
    sqlite3* conn GUARDED_BY(mu) = nullptr;
    std::shared_ptr<Logger> log;
    ~DB() {
        if (conn)
            sqlite3_close_v2(conn);
    }
};

namespace {

// How long a statement waits for another connection's lock when the connection string does not
// say.
constexpr int kBusyTimeoutMs = 5000;

// Each upgrade step takes the schema from version i to i + 1; the version lives in wa_version.
const char* const kUpgrades[] = {
    "CREATE TABLE IF NOT EXISTS wa_device ("
    " jid TEXT PRIMARY KEY,"
    " identity_key BLOB NOT NULL,"
    " push_name TEXT NOT NULL DEFAULT '',"
    " business_name TEXT NOT NULL DEFAULT '',"
    " platform TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS wa_contacts ("
    " our_jid TEXT NOT NULL REFERENCES wa_device(jid) ON DELETE CASCADE ON UPDATE CASCADE,"
    " their_jid TEXT NOT NULL,"
    " first_name TEXT NOT NULL DEFAULT '',"
    " full_name TEXT NOT NULL DEFAULT '',"
    " push_name TEXT NOT NULL DEFAULT '',"
    " business_name TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY (our_jid, their_jid));",
};

// A prepared statement that finalises itself.
class Stmt {
  public:
    // A failed prepare leaves stmt_ null and its message in error_, so callers check ok() before
    // they bind or step.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            error_ = sqlite3_errmsg(db);
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Parameters count from 1, the columns of column() from 0. SQLITE_TRANSIENT makes SQLite copy
    // the bytes, so a temporary such as owner->String() may be gone by the time step runs.
    Stmt& text(int i, std::string_view v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& blob(int i, std::string_view v) {
        sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code (then error() tells).
    int step() {
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            error_ = sqlite3_errmsg(db_);
        return rc;
    }
    // Ready to be bound and stepped again.
    void reset() {
        // A reset alone keeps the old bindings, hence the separate clearing.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // Copies the value out, since SQLite's pointer holds only until the next step, reset or
    // finalise. Reading as a blob works for text too and keeps zero bytes inside a key. NULL and
    // an empty value both give an empty string.
    std::string column(int i) {
        const void* p = sqlite3_column_blob(stmt_, i);
        int n = sqlite3_column_bytes(stmt_, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

// Drops agent and device number, so that all devices of a user share one contact row: 123:4@host
// and 123@host both give 123@host.
std::string shortKey(const JID& jid) {
    return jid.ToNonAD().ShortString();
}

// OpenSSL refuses a raw Ed25519 key that is not 32 bytes long, and this then throws; the
// container's readers therefore check the length of a stored key first.
std::string publicKeyOf(std::string_view privateKey) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()),
        privateKey.size());
    if (!key)
        throw std::runtime_error("invalid identity key");
    std::string pub(32, '\0');
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
    EVP_PKEY_free(key);
    pub.resize(len);
    return pub;
}

std::expected<void, std::string> exec(DB& db, const char* sql) REQUIRES(db.mu) {
    char* err = nullptr;
    if (sqlite3_exec(db.conn, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "unknown error";
        sqlite3_free(err);
        return std::unexpected(text);
    }
    return {};
}

class SQLContacts final : public ContactStore {
  public:
    SQLContacts(std::shared_ptr<DB> db, std::function<std::optional<JID>()> owner)
        : db_(std::move(db)), owner_(std::move(owner)) {}

    std::expected<ContactInfo, std::string> GetContact(const JID& jid) override {
        auto owner = owner_();
        if (!owner)
            return ContactInfo{};
        base::MutexLock lock(db_->mu);
        Stmt st(db_->conn,
                "SELECT first_name, full_name, push_name, business_name FROM wa_contacts"
                " WHERE our_jid = ? AND their_jid = ?");
        if (!st.ok())
            return std::unexpected("failed to get contact " + jid.String() + ": " + st.error());
        st.text(1, owner->String()).text(2, shortKey(jid));
        int rc = st.step();
        if (rc == SQLITE_DONE)
            return ContactInfo{};
        if (rc != SQLITE_ROW)
            return std::unexpected("failed to get contact " + jid.String() + ": " + st.error());
        return ContactInfo{true, st.column(0), st.column(1), st.column(2), st.column(3)};
    }

    std::expected<void, std::string> PutContact(const JID& jid, const ContactInfo& info) override {
        auto owner = owner_();
        if (!owner)
            return std::unexpected("device is not paired");
        base::MutexLock lock(db_->mu);
        Stmt st(db_->conn, kUpsertContact);
        if (!st.ok())
            return std::unexpected(st.error());
        return upsert(st, owner->String(), jid, info);
    }

    // An address book has up to many thousand contacts: one transaction and one statement for
    // all, instead of a commit per row.
    std::expected<void, std::string> PutContacts(
        const std::vector<std::pair<JID, ContactInfo>>& contacts) override {
        auto owner = owner_();
        if (!owner)
            return std::unexpected("device is not paired");
        base::MutexLock lock(db_->mu);
        if (auto begun = exec(*db_, "BEGIN IMMEDIATE"); !begun)
            return std::unexpected("failed to store contacts: " + begun.error());
        auto stored = upsertAll(owner->String(), contacts);
        if (stored)
            stored = exec(*db_, "COMMIT");
        if (!stored) {
            exec(*db_, "ROLLBACK");
            return std::unexpected("failed to store contacts: " + stored.error());
        }
        return {};
    }

    std::expected<void, std::string> PutPushName(const JID& jid, std::string_view name) override {
        auto owner = owner_();
        if (!owner)
            return std::unexpected("device is not paired");
        base::MutexLock lock(db_->mu);
        Stmt st(db_->conn,
                "INSERT INTO wa_contacts (our_jid, their_jid, push_name) VALUES (?, ?, ?)"
                " ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name = excluded.push_name");
        if (!st.ok())
            return std::unexpected(st.error());
        st.text(1, owner->String()).text(2, shortKey(jid)).text(3, name);
        if (st.step() != SQLITE_DONE)
            return std::unexpected("failed to store push name of " + jid.String() + ": " +
                                   st.error());
        return {};
    }

  private:
    static constexpr const char* kUpsertContact =
        "INSERT INTO wa_contacts (our_jid, their_jid, first_name, full_name, push_name,"
        " business_name) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (our_jid, their_jid) DO"
        " UPDATE SET first_name = excluded.first_name, full_name = excluded.full_name,"
        " push_name = excluded.push_name, business_name = excluded.business_name";

    // Under db_->mu.
    static std::expected<void, std::string> upsert(Stmt& st, const std::string& owner,
                                                   const JID& jid, const ContactInfo& info) {
        st.text(1, owner)
            .text(2, shortKey(jid))
            .text(3, info.FirstName)
            .text(4, info.FullName)
            .text(5, info.PushName)
            .text(6, info.BusinessName);
        if (st.step() != SQLITE_DONE)
            return std::unexpected("failed to store contact " + jid.String() + ": " + st.error());
        return {};
    }

    // Inside a transaction.
    std::expected<void, std::string> upsertAll(
        const std::string& owner, const std::vector<std::pair<JID, ContactInfo>>& contacts)
        REQUIRES(db_->mu) {
        Stmt st(db_->conn, kUpsertContact);
        if (!st.ok())
            return std::unexpected(st.error());
        for (const auto& [jid, info] : contacts) {
            if (auto r = upsert(st, owner, jid, info); !r)
                return r;
            st.reset();
        }
        return {};
    }

    std::shared_ptr<DB> db_;
    std::function<std::optional<JID>()> owner_;
};

}  // namespace

struct Device::Fields {
    mutable base::Mutex mu;
    std::optional<JID> id GUARDED_BY(mu);
    std::string pushName GUARDED_BY(mu), businessName GUARDED_BY(mu), platform GUARDED_BY(mu);
};

Device::Device(std::shared_ptr<DB> db, std::string identityPrivateKey)
    : db_(std::move(db)),
      privateKey_(std::move(identityPrivateKey)),
      publicKey_(publicKeyOf(privateKey_)),
      fields_(std::make_shared<Fields>()) {
    std::weak_ptr<Fields> fields = fields_;
    contacts_ = std::make_shared<SQLContacts>(db_, [fields]() -> std::optional<JID> {
        auto f = fields.lock();
        if (!f)
            return std::nullopt;
        base::MutexLock lock(f->mu);
        return f->id;
    });
}

std::optional<JID> Device::ID() const {
    base::MutexLock lock(fields_->mu);
    return fields_->id;
}
std::string Device::PushName() const {
    base::MutexLock lock(fields_->mu);
    return fields_->pushName;
}
std::string Device::BusinessName() const {
    base::MutexLock lock(fields_->mu);
    return fields_->businessName;
}
std::string Device::Platform() const {
    base::MutexLock lock(fields_->mu);
    return fields_->platform;
}
std::string Device::IdentityPublicKey() const {
    return publicKey_;
}

// Ed25519 does its own hashing, so no digest is named and the data is signed in one call, giving
// 64 bytes. Key and context are made anew for each call, so concurrent calls share no OpenSSL
// state.
std::string Device::Sign(std::string_view data) const {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey_.data()),
        privateKey_.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // Both frees accept null, so they can run before the check, and the throw leaks neither
    // object.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok)
        throw std::runtime_error("signing with the identity key failed");
    sig.resize(len);
    return sig;
}

void Device::load(JID id, std::string pushName, std::string businessName, std::string platform) {
    base::MutexLock lock(fields_->mu);
    fields_->id = std::move(id);
    fields_->pushName = std::move(pushName);
    fields_->businessName = std::move(businessName);
    fields_->platform = std::move(platform);
}

std::expected<void, std::string> Device::save() {
    std::string jid, push, business, platform;
    {
        base::MutexLock lock(fields_->mu);
        if (!fields_->id)
            return std::unexpected("device is not paired");
        jid = fields_->id->String();
        push = fields_->pushName;
        business = fields_->businessName;
        platform = fields_->platform;
    }
    base::MutexLock lock(db_->mu);
    Stmt st(db_->conn,
            "INSERT INTO wa_device (jid, identity_key, push_name, business_name, platform)"
            " VALUES (?, ?, ?, ?, ?) ON CONFLICT (jid) DO UPDATE SET"
            " identity_key = excluded.identity_key, push_name = excluded.push_name,"
            " business_name = excluded.business_name, platform = excluded.platform");
    if (!st.ok())
        return std::unexpected(st.error());
    st.text(1, jid).blob(2, privateKey_).text(3, push).text(4, business).text(5, platform);
    if (st.step() != SQLITE_DONE)
        return std::unexpected("failed to store device " + jid + ": " + st.error());
    db_->log->Debugf("stored device " + jid);
    return {};
}

std::expected<void, std::string> Device::SetPaired(const JID& id, std::string pushName,
                                                   std::string businessName, std::string platform) {
    // The fields are set first because save takes its values from them and refuses without an id.
    load(id, std::move(pushName), std::move(businessName), std::move(platform));
    return save();
}

std::expected<void, std::string> Device::SetAccountData(std::string pushName,
                                                        std::string businessName) {
    {
        base::MutexLock lock(fields_->mu);
        fields_->pushName = std::move(pushName);
        fields_->businessName = std::move(businessName);
        if (!fields_->id)
            return {};
    }
    return save();
}

std::expected<void, std::string> Device::Delete() {
    std::optional<JID> id;
    {
        base::MutexLock lock(fields_->mu);
        id = fields_->id;
    }
    if (!id)
        return {};
    base::MutexLock lock(db_->mu);
    Stmt st(db_->conn, "DELETE FROM wa_device WHERE jid = ?");
    if (!st.ok())
        return std::unexpected(st.error());
    st.text(1, id->String());
    if (st.step() != SQLITE_DONE)
        return std::unexpected("failed to delete device " + id->String() + ": " + st.error());
    db_->log->Debugf("deleted device " + id->String());
    return {};
}

std::expected<std::shared_ptr<Container>, std::string> Container::Open(
    std::string_view dialect, std::string_view connectionString, std::shared_ptr<Logger> logger) {
    if (dialect != "sqlite3")
        return std::unexpected("unsupported database dialect \"" + std::string(dialect) + "\"");
    auto db = std::make_shared<DB>();
    db->log = logger ? std::move(logger) : NoopLogger();

    auto options = base::ParseConnectionString(connectionString);
    if (!options)
        return std::unexpected(options.error());
    const std::string& path = options->Path;

    // Nobody else has the connection yet; the lock is for the analysis.
    base::MutexLock lock(db->mu);
    int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string err = db->conn ? sqlite3_errmsg(db->conn) : sqlite3_errstr(rc);
        return std::unexpected("failed to open " + path + ": " + err);
    }
    sqlite3_busy_timeout(db->conn, options->BusyTimeoutMs.value_or(kBusyTimeoutMs));
    if (options->ForeignKeys) {
        const char* pragma =
            *options->ForeignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF";
        if (auto r = exec(*db, pragma); !r)
            return std::unexpected(r.error());
    }
    if (options->JournalMode) {
        // One of the modes the connection string knows, so the text is never outside input.
        const std::string pragma = "PRAGMA journal_mode = " + *options->JournalMode;
        if (auto r = exec(*db, pragma.c_str()); !r)
            return std::unexpected(r.error());
    }

    // Upgrade the tables, one version at a time, each step in its own write transaction.
    if (auto r = exec(*db, "CREATE TABLE IF NOT EXISTS wa_version (version INTEGER)"); !r)
        return std::unexpected("failed to create wa_version: " + r.error());
    int version = 0;
    {
        Stmt st(db->conn, "SELECT version FROM wa_version LIMIT 1");
        if (st.ok() && st.step() == SQLITE_ROW)
            version = std::stoi("0" + st.column(0));
    }
    const int latest = static_cast<int>(std::size(kUpgrades));
    for (int v = version; v < latest; ++v) {
        db->log->Debugf("upgrading device store to version " + std::to_string(v + 1));
        std::string sql = std::string("BEGIN IMMEDIATE;") + kUpgrades[v] +
                          "DELETE FROM wa_version; INSERT INTO wa_version VALUES (" +
                          std::to_string(v + 1) + "); COMMIT;";
        if (auto r = exec(*db, sql.c_str()); !r) {
            exec(*db, "ROLLBACK");
            return std::unexpected("failed to upgrade device store: " + r.error());
        }
    }
    return std::make_shared<Container>(std::move(db));
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> Container::GetAllDevices() {
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> rows;
    {
        base::MutexLock lock(db_->mu);
        Stmt st(db_->conn,
                "SELECT jid, identity_key, push_name, business_name, platform FROM wa_device");
        if (!st.ok())
            return std::unexpected(st.error());
        int rc;
        while ((rc = st.step()) == SQLITE_ROW)
            rows.emplace_back(st.column(0), st.column(1), st.column(2), st.column(3), st.column(4));
        if (rc != SQLITE_DONE)
            return std::unexpected("failed to list devices: " + st.error());
    }
    std::vector<std::shared_ptr<Device>> out;
    for (auto& [jid, key, push, business, platform] : rows) {
        auto parsed = ParseJID(jid);
        if (!parsed || key.size() != 32)
            continue;  // a row this version cannot use; left alone
        auto device = std::make_shared<Device>(db_, key);
        device->load(*parsed, push, business, platform);
        out.push_back(std::move(device));
    }
    return out;
}

std::expected<std::shared_ptr<Device>, std::string> Container::GetDevice(const JID& jid) {
    const JID& wanted = jid;
    std::string key, push, business, platform;
    {
        base::MutexLock lock(db_->mu);
        Stmt st(db_->conn,
                "SELECT identity_key, push_name, business_name, platform FROM wa_device"
                " WHERE jid = ?");
        if (!st.ok())
            return std::unexpected("failed to get device " + jid.String() + ": " + st.error());
        st.text(1, wanted.String());
        int rc = st.step();
        if (rc == SQLITE_DONE)
            return std::shared_ptr<Device>{};
        if (rc != SQLITE_ROW)
            return std::unexpected("failed to get device " + jid.String() + ": " + st.error());
        key = st.column(0);
        push = st.column(1);
        business = st.column(2);
        platform = st.column(3);
    }
    if (key.size() != 32)
        return std::unexpected("stored identity key of " + jid.String() + " is damaged");
    auto device = std::make_shared<Device>(db_, key);
    device->load(wanted, push, business, platform);
    return device;
}

// The device exists in memory only, without an id, until SetPaired gives it one and stores it. A
// failing random generator throws, so no device gets the zero-filled key.
std::shared_ptr<Device> Container::NewDevice() {
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1)
        throw std::runtime_error("no random bytes for a new identity key");
    return std::make_shared<Device>(db_, key);
}

}  // namespace wa
