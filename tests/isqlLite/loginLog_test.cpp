/*
 * Tests how the last login time of an account is saved and read back, against a real database.
 * Saving keeps one row per account in whats_login_log, and the query returns that row's time, or
 * nullopt when the account has none. The stored text carries no zone, so the local wall-clock
 * digits come back labelled as UTC, and expected times are built in the same form. Some tests
 * write rows directly or drop the table to reach states that saving alone does not produce.
 */
#include "isqlLite/loginLog.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kMe = "8613800000000@s.whatsapp.net";
constexpr const char* kOther = "8613900000000@s.whatsapp.net";

// A fresh database and log folder in a home of its own.
class LoginLog : public storetest::StoreTest {
  protected:
    // Counts the rows of all accounts. n starts at -1 so that a query that never reaches the
    // callback cannot pass for an empty table.
    int64_t rowCount() {
        int64_t n = -1;
        auto done = db_->Query("select count(*) from whats_login_log", {},
                               [&](const isqlLite::Row& r) -> std::expected<void, isqlLite::Error> {
                                   n = r.Int(0);
                                   return {};
                               });
        EXPECT_TRUE(done);
        return n;
    }
};

// The local wall-clock digits of now, taken as if they were UTC: the form a login time reads back
// in.
std::chrono::sys_seconds localDigitsAsUtc() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // timegm reads the broken-down local time as UTC. In a zone eight hours ahead, 06:00 UTC
    // becomes local 14:00 and is returned as 14:00 UTC.
    return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&local)));
}

TEST_F(LoginLog, RecentLoginIsNoneBeforeTheFirstAndTheLocalTimeAfter) {
    auto before = isqlLite::QueryRecentLoginLog(kMe);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, std::nullopt);

    // The two readings bracket the save. Both are whole seconds, so the bounds below are
    // inclusive: a save within the same second gives from == to.
    const auto from = localDigitsAsUtc();
    ASSERT_TRUE(isqlLite::SaveOrUpdateLoginLog(kMe));
    const auto to = localDigitsAsUtc();

    auto after = isqlLite::QueryRecentLoginLog(kMe);
    ASSERT_TRUE(after) << after.error();
    ASSERT_TRUE(after->has_value());
    // Under a zone eight hours east of UTC a time read in the wrong zone would be far outside.
    EXPECT_GE((*after)->Seconds, from);
    EXPECT_LE((*after)->Seconds, to);
    EXPECT_EQ((*after)->Offset, 0min);

    auto other = isqlLite::QueryRecentLoginLog(kOther);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, std::nullopt) << "another account has not logged in";
}

TEST_F(LoginLog, RepeatedLoginsKeepOneRowPerAccount) {
    // An old row is already there, so even the first save for kMe has to replace a time rather
    // than add a row. The four writes must leave two rows, one per account.
    exec("insert into whats_login_log (my_jid,last_login_time) VALUES (?,?)",
         {std::string(kMe), std::string("2020-01-02 03:04:05")});
    ASSERT_TRUE(isqlLite::SaveOrUpdateLoginLog(kMe));
    ASSERT_TRUE(isqlLite::SaveOrUpdateLoginLog(kMe));
    ASSERT_TRUE(isqlLite::SaveOrUpdateLoginLog(kOther));
    EXPECT_EQ(rowCount(), 2);

    auto last = isqlLite::QueryRecentLoginLog(kMe);
    ASSERT_TRUE(last && last->has_value());
    // The minute is slack for a slow run; the seeded 2020 time would still fall far short of it.
    EXPECT_GE((*last)->Seconds, localDigitsAsUtc() - 1min) << "the old login was replaced";
}

TEST_F(LoginLog, StoredValuesReadBackByTheStoresTimeForms) {
    struct Case {
        const char* stored;  // nullptr: NULL
        std::optional<isqlLite::Time> want;
    };
    using std::chrono::sys_days;
    const sys_days day = std::chrono::year(2024) / 3 / 5;
    // NULL means no time at all, while text that fits no time form gives the zero time rather than
    // an error or nullopt.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"2024-03-05 14:07:09", isqlLite::Time{day + 14h + 7min + 9s, 0, 0min}},
        {"not a time", isqlLite::Time::Zero()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "NULL");
        // Leaves the row inserted below as the only one, so the query cannot return the previous
        // case's time.
        exec("delete from whats_login_log");
        isqlLite::Param value = nullptr;
        if (c.stored)
            value = std::string(c.stored);
        exec("insert into whats_login_log (my_jid,last_login_time) VALUES (?,?)",
             {std::string(kMe), value});
        auto got = isqlLite::QueryRecentLoginLog(kMe);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.want);
    }
}

TEST_F(LoginLog, DatabaseFailuresAreLoggedAndReturned) {
    // Without the table both the save and the query fail inside SQLite, whose error text names the
    // missing table.
    exec("drop table whats_login_log");

    auto saved = isqlLite::SaveOrUpdateLoginLog(kMe);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("whats_login_log"), std::string::npos) << saved.error();
    // Comparing the whole vector also proves that the failure was logged once. A failed save is
    // logged as an error, a failed query below as info.
    EXPECT_EQ(logs("error", "保存登录日志失败,"),
              std::vector<std::string>{"保存登录日志失败," + saved.error()});

    auto queried = isqlLite::QueryRecentLoginLog(kMe);
    ASSERT_FALSE(queried);
    EXPECT_EQ(logs("info", "查询最近登录日志失败"),
              std::vector<std::string>{"查询最近登录日志失败," + queried.error()});
}

}  // namespace
