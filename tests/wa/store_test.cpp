// The device store on a real SQLite file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "support/files.h"
#include "wa/store.h"

namespace {

class StoreTest : public ::testing::Test {
  protected:
    // Every call opens another container on the same file, so a second one sees just what the
    // first has written to disk. A failure is reported here and gives a null pointer.
    std::shared_ptr<wa::Container> open() {
        auto c = wa::Container::Open(
            "sqlite3", (dir_ / "s.db").string() + "?_foreign_keys=on&_journal_mode=WAL",
            wa::NoopLogger());
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return c ? *c : nullptr;
    }
    // Must stay declared before dir_, which is initialised from it; members are initialised in the
    // order of their declaration.
    support::TempDir tempDir_{"wa-store"};
    std::filesystem::path dir_ = tempDir_.path();
};

const wa::JID kDevice{"8613800000000", 0, 3, 0, "s.whatsapp.net"};
const wa::JID kFriend{"8613900000000", 0, 0, 0, "s.whatsapp.net"};

TEST_F(StoreTest, NewDeviceIsStoredOnlyOncePairedAndSurvivesReopening) {
    auto store = open();
    auto device = store->NewDevice();
    // A device has its keys from the start but no ID until SetPaired gives it one, and that call
    // is also what stores it.
    EXPECT_FALSE(device->ID());
    EXPECT_EQ(device->IdentityPublicKey().size(), 32u);
    auto all = store->GetAllDevices();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty()) << "an unpaired device is not stored";

    ASSERT_TRUE(device->SetPaired(kDevice, "Push", "Biz", "chrome"));
    auto reopened = open();  // also runs the upgrade again on existing tables
    auto found = reopened->GetDevice(kDevice);
    // Two levels of result: the outer one says whether the lookup worked, the inner one whether
    // there is such a device.
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->PushName(), "Push");
    EXPECT_EQ((*found)->BusinessName(), "Biz");
    EXPECT_EQ((*found)->IdentityPublicKey(), device->IdentityPublicKey()) << "same key";
    // Equal signatures show that the private key came back too, which the public key alone would
    // not prove.
    EXPECT_EQ((*found)->Sign("nonce"), device->Sign("nonce"));

    // Same user, other device number: the lookup must compare the whole JID, not only the user.
    auto other = kDevice;
    other.Device = 4;
    auto none = reopened->GetDevice(other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(StoreTest, ContactsBelongToTheDeviceAndGoWithIt) {
    auto store = open();
    auto device = store->NewDevice();
    auto before = device->Contacts()->GetContact(kFriend);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->Found) << "an unpaired device knows nobody";
    ASSERT_TRUE(device->SetPaired(kDevice, "", "", ""));
    ASSERT_TRUE(device->Contacts()->PutContact(kFriend, {true, "Ann", "Ann Lee", "", ""}));
    // Adds to the entry made just before; the full name must survive it, as the checks below show.
    ASSERT_TRUE(device->Contacts()->PutPushName(kFriend, "annie"));
    auto withDevice = kFriend;
    withDevice.Device = 7;  // looked up in short form
    auto c = device->Contacts()->GetContact(withDevice);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Found);
    EXPECT_EQ(c->FullName, "Ann Lee");
    EXPECT_EQ(c->PushName, "annie");

    ASSERT_TRUE(device->Delete());
    EXPECT_EQ(device->ID(), kDevice) << "the removed device still tells who it was";
    auto row = store->GetDevice(kDevice);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    // Paired under the same JID on purpose: contacts left behind by the removed device would turn
    // up again here.
    auto again = store->NewDevice();
    ASSERT_TRUE(again->SetPaired(kDevice, "", "", ""));
    auto after = again->Contacts()->GetContact(kFriend);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->Found) << "contacts were removed with the device";
}

// An address book is stored in one transaction: whole, or not at all.
TEST_F(StoreTest, AnAddressBookIsStoredWholeOrNotAtAll) {
    auto store = open();
    auto device = store->NewDevice();
    ASSERT_TRUE(device->SetPaired(kDevice, "", "", ""));
    auto contacts = device->Contacts();
    auto jid = [](const char* user) { return wa::JID{user, 0, 0, 0, "s.whatsapp.net"}; };
    // The contact to be refused stands last, so the first two have already gone in when the
    // failure comes and there is something to undo.
    const std::vector<std::pair<wa::JID, wa::ContactInfo>> book = {
        {jid("8613900000001"), {true, "Ann", "Ann Lee", "annie", ""}},
        {jid("8613900000002"), {true, "Bo", "Bo Wu", "", "Shop"}},
        {jid("8613900000003"), {true, "Cy", "Cy Ma", "", ""}},
    };
    // Someone else makes the file refuse the third contact.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "s.db").c_str(), &db), SQLITE_OK);
    // A trigger is part of the database file, so it also acts on the store's own connection. ABORT
    // undoes just the failing statement; the two rows before it disappear only if the store rolls
    // back its transaction.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON wa_contacts"
                           " WHEN NEW.their_jid = '8613900000003@s.whatsapp.net'"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(contacts->PutContacts(book));
    auto first = contacts->GetContact(book[0].first);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Found) << "nothing of a failed address book stays";

    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The same book on the same container: this works only if the failed attempt has not left its
    // transaction open.
    ASSERT_TRUE(contacts->PutContacts(book));
    for (const auto& [who, info] : book) {
        auto c = contacts->GetContact(who);
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->Found);
        EXPECT_EQ(c->FullName, info.FullName);
        EXPECT_EQ(c->PushName, info.PushName);
        EXPECT_EQ(c->BusinessName, info.BusinessName);
    }
}

TEST_F(StoreTest, OpenRefusesOtherDialectsAndUnusableFiles) {
    EXPECT_FALSE(wa::Container::Open("postgres", (dir_ / "s.db").string(), wa::NoopLogger()));
    EXPECT_FALSE(
        wa::Container::Open("sqlite3", (dir_ / "missing" / "s.db").string(), wa::NoopLogger()));
    EXPECT_FALSE(wa::Container::Open("sqlite3", (dir_ / "s.db").string() + "?_journal_mode=x;y",
                                     wa::NoopLogger()));
    // The service's pool opens the same file with the same string: neither leaves out an option
    // the other would refuse.
    for (const char* options : {"?cache=shared", "?_foreign_keys=maybe", "?_busy_timeout=abc",
                                "?_busy_timeout=99999999999"}) {
        auto opened =
            wa::Container::Open("sqlite3", (dir_ / "s.db").string() + options, wa::NoopLogger());
        ASSERT_FALSE(opened) << options;
        EXPECT_NE(opened.error().find("connection option"), std::string::npos) << opened.error();
    }
    EXPECT_FALSE(wa::Container::Open("sqlite3", "", wa::NoopLogger()));
}

TEST_F(StoreTest, LookupFailuresAreErrorValuesNotAbsence) {
    auto store = open();
    auto device = store->NewDevice();
    ASSERT_TRUE(device->SetPaired(kDevice, "", "", ""));
    // Someone else damages the file under the store.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "s.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "DROP TABLE wa_contacts; DROP TABLE wa_device", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    // Here the outer result fails. For a device that merely does not exist it would succeed and
    // hold nothing, so callers can tell a damaged file from an unpaired device.
    EXPECT_FALSE(store->GetDevice(kDevice));
    EXPECT_FALSE(device->Contacts()->GetContact(kFriend));
}

}  // namespace
