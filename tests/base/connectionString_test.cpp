#include "base/connectionString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The session store and the service's pool open the same file with this: what one accepts the
// other does, and a mistyped option fails both instead of being left out by one.
TEST(ConnectionString, ReadsTheKnownOptionsAndRefusesEveryOther) {
    auto options = base::ParseConnectionString(
        "/home/u/brevant/whatsAppV4.db?_foreign_keys=on&_journal_mode=WAL");
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->Path, "/home/u/brevant/whatsAppV4.db");
    EXPECT_EQ(options->ForeignKeys, true);
    EXPECT_EQ(options->JournalMode, "WAL");
    EXPECT_FALSE(options->BusyTimeoutMs);

    options = base::ParseConnectionString(
        "s.db?_foreign_keys=OFF&&_journal_mode=delete&_busy_timeout=250&_foreign_keys=Yes");
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->Path, "s.db");
    EXPECT_EQ(options->ForeignKeys, true) << "a later value replaces an earlier one";
    EXPECT_EQ(options->JournalMode, "DELETE");
    EXPECT_EQ(options->BusyTimeoutMs, 250);

    options = base::ParseConnectionString("file:s.db");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->Path, "./file:s.db") << "never read as a URI";

    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "the connection string names no database file"},
        {"?_foreign_keys=on", "the connection string names no database file"},
        {"s.db?_loc=auto", "unknown connection option _loc"},
        {"s.db?_fk=1", "unknown connection option _fk"},
        {"s.db?_journal=WAL", "unknown connection option _journal"},
        {"s.db?cache=shared&_foreign_keys=on", "unknown connection option cache"},
        {"s.db?_foreign_keys=maybe", "connection option _foreign_keys: expected on or off"},
        {"s.db?_foreign_keys", "connection option _foreign_keys: expected on or off"},
        {"s.db?_journal_mode=x;y", "connection option _journal_mode: unknown journal mode x;y"},
        {"s.db?_journal_mode=", "connection option _journal_mode: unknown journal mode "},
        {"s.db?_busy_timeout=abc",
         "connection option _busy_timeout: expected milliseconds from 0 to 2147483647"},
        {"s.db?_busy_timeout=-1",
         "connection option _busy_timeout: expected milliseconds from 0 to 2147483647"},
        {"s.db?_busy_timeout=2147483648",
         "connection option _busy_timeout: expected milliseconds from 0 to 2147483647"},
        {"s.db?_busy_timeout=",
         "connection option _busy_timeout: expected milliseconds from 0 to 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto refused = base::ParseConnectionString(c.text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

}  // namespace
