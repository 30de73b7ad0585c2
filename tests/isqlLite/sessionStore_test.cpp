// The client library's session store, opened by start-up in the service's database file.
#include <gtest/gtest.h>

#include "isqlLite/sqlLiteUtil.h"
#include "iutils/raise.h"
#include "storeFixture.h"

namespace {

class SessionStore : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Opened after the base set-up, as the path is built from the base fixture's home_.
        auto container =
            wa::Container::Open("sqlite3", isqlLite::ConnectionString(home_.string()),
                                wa::NewConsoleLogger("Database", wa::LogLevel::Error, false));
        ASSERT_TRUE(container) << container.error();
        // The device functions take no container argument; they work on this global one, so it
        // must be set before a test calls them.
        isqlLite::SqlLiteContainer = *container;
    }
    void TearDown() override {
        // Drops the global's reference before the base fixture tears down the home that holds the
        // database file.
        isqlLite::SqlLiteContainer.reset();
        StoreTest::TearDown();
    }
};

}  // namespace

TEST_F(SessionStore, DeviceLookupByJidText) {
    auto none = isqlLite::GetDevice("8613800000000:3@s.whatsapp.net");
    ASSERT_TRUE(none.has_value()) << "a JID without a stored device is no error";
    EXPECT_EQ(*none, nullptr);

    // Three dot-separated numbers before the @ do not parse as a JID. This raises an exception,
    // unlike the unknown device above, which gives a null pointer.
    EXPECT_THROW(isqlLite::GetDevice("1.2.3@s.whatsapp.net"), iutils::RaisedError)
        << "a text that is not a JID fails the calling operation";

    auto fresh = isqlLite::NewDevice();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->ID().has_value()) << "a new device is not paired";
}
