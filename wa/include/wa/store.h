// The device store: paired devices (identity key, JID, account data) and the contacts their
// account sees, kept in tables of their own ("wa_" prefix) inside the service's database file.
//
// Thread rules: a Container, its Devices and their ContactStores may be used from any thread; each
// holds its own connection to the file, guarded by a mutex of its own.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wa/logger.h"
#include "wa/types.h"

namespace wa {

struct ContactInfo {
    bool Found = false;
    std::string FirstName;
    std::string FullName;
    std::string PushName;
    std::string BusinessName;
};

// The address book of one account as its devices see it.
class ContactStore {
  public:
    virtual ~ContactStore() = default;
    // Found false for an unknown contact; an error value only when the lookup itself fails.
    virtual std::expected<ContactInfo, std::string> GetContact(const JID& jid) = 0;
    // Replaces the contact's names (the JID is taken in its short form).
    virtual std::expected<void, std::string> PutContact(const JID& jid,
                                                        const ContactInfo& info) = 0;
    // Replaces the names of each of contacts, all in one transaction: either all are stored or
    // none is (an error value then).
    virtual std::expected<void, std::string> PutContacts(
        const std::vector<std::pair<JID, ContactInfo>>& contacts) = 0;
    // Only the push name, keeping the other names.
    virtual std::expected<void, std::string> PutPushName(const JID& jid, std::string_view name) = 0;
};

struct DB;

// One linked device. A new device has an identity key but no JID; it is written to the store only
// when pairing gives it one (Save), and removed when it is unlinked (Delete).
class Device {
  public:
    Device(std::shared_ptr<DB> db, std::string identityPrivateKey);

    // The full device JID; none while the device is not paired.
    std::optional<JID> ID() const;
    std::string PushName() const;
    std::string BusinessName() const;
    std::string Platform() const;

    // The raw 32-byte Ed25519 public key of the device's identity.
    std::string IdentityPublicKey() const;
    // The Ed25519 signature of data with the identity key.
    std::string Sign(std::string_view data) const;

    // Sets the JID and account data of a freshly paired device and stores it.
    std::expected<void, std::string> SetPaired(const JID& id, std::string pushName,
                                               std::string businessName, std::string platform);
    // Updates the account data the network reports at login.
    std::expected<void, std::string> SetAccountData(std::string pushName, std::string businessName);
    // Removes the device (and its contacts) from the store. ID() keeps the JID it had, so that
    // whoever handles the logout can still tell which device it was; the device cannot log in
    // again and is not paired again (a new pairing takes a new device).
    std::expected<void, std::string> Delete();

    // The contacts of the device's account; lookups on an unpaired device find nothing.
    std::shared_ptr<ContactStore> Contacts() const { return contacts_; }

    // Loads a stored row; used by the container.
    void load(JID id, std::string pushName, std::string businessName, std::string platform);

  private:
    std::expected<void, std::string> save();

    std::shared_ptr<DB> db_;
    std::string privateKey_;  // raw Ed25519 seed; never logged
    std::string publicKey_;
    std::shared_ptr<ContactStore> contacts_;
    struct Fields;
    std::shared_ptr<Fields> fields_;
};

class Container {
  public:
    // Opens the store in the database file named by the connection string
    // "<path>?_foreign_keys=on&_journal_mode=WAL" (read as base::ParseConnectionString reads it:
    // _foreign_keys, _journal_mode and _busy_timeout in ms, default 5000; any other option, or a
    // value the option does not take, is an error), and creates or upgrades the store's tables.
    // dialect must be "sqlite3".
    static std::expected<std::shared_ptr<Container>, std::string> Open(
        std::string_view dialect, std::string_view connectionString,
        std::shared_ptr<Logger> logger);

    // The stored device of that JID (matched on user, device and server); null when none is
    // stored; an error value only when the lookup fails.
    std::expected<std::shared_ptr<Device>, std::string> GetDevice(const JID& jid);
    std::expected<std::vector<std::shared_ptr<Device>>, std::string> GetAllDevices();
    // A new unpaired device with a fresh identity key.
    std::shared_ptr<Device> NewDevice();

    explicit Container(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  private:
    std::shared_ptr<DB> db_;
};

}  // namespace wa
