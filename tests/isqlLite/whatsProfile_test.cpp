/*
 * Checks how contact profiles are stored, renamed and read back in whats_profile, where rows are
 * told apart by jid and my_jid, and which of those writes also put an accountProfile task into
 * whats_task_quene. The tests call the isqlLite functions and then read both tables through the
 * fixture's db_ handle, so writes are judged by the rows they leave. The parameterised tests seed
 * an optional old row, make one call and compare. The failure tests drop whats_profile first, then
 * look at the info log or the returned error.
 */
#include "isqlLite/whatsProfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"

namespace {

constexpr const char* kMe = "8613800000000@s.whatsapp.net";
// Rows under this second my_jid belong to the same contact, so a statement that filtered on jid
// alone would change or return them and fail the tests.
constexpr const char* kOtherAccount = "8613900000000@s.whatsapp.net";
constexpr const char* kContact = "8613700000000@s.whatsapp.net";

struct ProfileRow {
    // An empty optional stands for SQL NULL and differs from an empty text: a row expected as {"",
    // "annie", ""} does not match one whose name is NULL.
    std::optional<std::string> name, pushName, headUrl;
    bool operator==(const ProfileRow&) const = default;
};

// A fresh database and log folder in a home of its own.
class ProfileStore : public storetest::StoreTest {
  protected:
    // Gives none when no row matches, which is different from a row whose three columns are NULL.
    // The callback overwrites out, so if several rows matched, the last would win.
    std::optional<ProfileRow> profileRow(const std::string& jid, const std::string& myJid) {
        std::optional<ProfileRow> out;
        auto nullable = [](const isqlLite::Row& r, int c) {
            return r.IsNull(c) ? std::nullopt : std::optional<std::string>(r.Text(c));
        };
        auto done = db_->Query(
            "select name,push_name,head_url from whats_profile where jid=? and my_jid=?",
            {jid, myJid}, [&](const isqlLite::Row& r) -> std::expected<void, isqlLite::Error> {
                out = ProfileRow{nullable(r, 0), nullable(r, 1), nullable(r, 2)};
                return {};
            });
        EXPECT_TRUE(done);
        return out;
    }

    // The payloads of the queued profile tasks, in insertion order.
    std::vector<std::string> profileTasks() {
        std::vector<std::string> out;
        auto done = db_->Query(
            "select task_code from whats_task_quene where task_type='accountProfile' order by "
            "task_id",
            {}, [&](const isqlLite::Row& r) -> std::expected<void, isqlLite::Error> {
                out.push_back(r.Text(0));
                return {};
            });
        EXPECT_TRUE(done);
        return out;
    }

    // The messages of the info entries written so far that start with prefix.
    std::vector<std::string> infoLogs(const std::string& prefix) { return logs("info", prefix); }
};

std::string task(const std::string& headUrl, const std::string& name) {
    return R"({"headUrl":")" + headUrl + R"(","jid":")" + kContact + R"(","myJid":")" + kMe +
           R"(","name":")" + name + R"("})";
}

// One call with the state before and after it. No before means that no old row is seeded, and no
// after means that no row may exist afterwards. Both vectors need exactly three texts, since the
// test reads indexes 0 to 2 without a check.
struct UpsertCase {
    // Also becomes the last part of the test's name, so it must be unique within the suite and
    // hold only letters, digits or underscores.
    const char* label;
    std::optional<std::vector<std::string>> before;  // name, push_name, head_url of an old row
    std::string name, pushName, headUrl;
    std::optional<std::vector<std::string>> after;
    std::vector<std::string> tasks;
    // GoogleTest finds this by argument-dependent lookup and shows the label where it would
    // otherwise dump the struct's bytes.
    friend void PrintTo(const UpsertCase& c, std::ostream* os) { *os << c.label; }
};

class UpsertProfile : public ProfileStore, public ::testing::WithParamInterface<UpsertCase> {};

TEST_P(UpsertProfile, ChangesOnlyTheGivenColumnsAndQueuesNamesAndPictures) {
    const UpsertCase& c = GetParam();
    // The same contact seen by another account must never be touched.
    exec("insert into whats_profile(jid,name,push_name,head_url,my_jid)values(?,?,?,?,?)",
         {std::string(kContact), std::string("theirs"), std::string("theirs-push"),
          std::string("theirs.jpg"), std::string(kOtherAccount)});
    if (c.before) {
        exec("insert into whats_profile(jid,name,push_name,head_url,my_jid)values(?,?,?,?,?)",
             {std::string(kContact), (*c.before)[0], (*c.before)[1], (*c.before)[2],
              std::string(kMe)});
    }

    isqlLite::UpsertWhatsProfile(c.name, c.pushName, c.headUrl, kContact, kMe);

    // Stays empty when the case expects no row. Two empty optionals compare equal, so the same
    // check covers both a missing row and a wrong one.
    std::optional<ProfileRow> want;
    if (c.after)
        want = ProfileRow{(*c.after)[0], (*c.after)[1], (*c.after)[2]};
    EXPECT_EQ(profileRow(kContact, kMe), want);
    EXPECT_EQ(profileRow(kContact, kOtherAccount),
              (ProfileRow{"theirs", "theirs-push", "theirs.jpg"}));
    // Compares the whole list, so an extra task fails as well as a missing one.
    EXPECT_EQ(profileTasks(), c.tasks);
}

// An empty argument keeps the stored column: {"Ann", "old", "a.jpg"} with only the push name
// "annie" becomes {"Ann", "annie", "a.jpg"}. In a new row the columns not given hold empty texts.
// A name or a picture queues one task, a push name alone queues none. The task carries the
// arguments and not the merged row, so NameOnlyKnownContact expects an empty headUrl although the
// row keeps a.jpg.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpsertProfile,
    ::testing::Values(
        UpsertCase{"NothingGivenNewContact", std::nullopt, "", "", "", std::nullopt, {}},
        UpsertCase{"NothingGivenKnownContact",
                   std::vector<std::string>{"Ann", "annie", "a.jpg"},
                   "",
                   "",
                   "",
                   std::vector<std::string>{"Ann", "annie", "a.jpg"},
                   {}},
        UpsertCase{"PushNameOnlyNewContact",
                   std::nullopt,
                   "",
                   "annie",
                   "",
                   std::vector<std::string>{"", "annie", ""},
                   {}},
        UpsertCase{"PushNameOnlyKeepsKnownName",
                   std::vector<std::string>{"Ann", "old", "a.jpg"},
                   "",
                   "annie",
                   "",
                   std::vector<std::string>{"Ann", "annie", "a.jpg"},
                   {}},
        UpsertCase{"NameOnlyKnownContact",
                   std::vector<std::string>{"Ann", "annie", "a.jpg"},
                   "Anna",
                   "",
                   "",
                   std::vector<std::string>{"Anna", "annie", "a.jpg"},
                   {task("", "Anna")}},
        UpsertCase{"PictureOnlyNewContact",
                   std::nullopt,
                   "",
                   "",
                   "b.jpg",
                   std::vector<std::string>{"", "", "b.jpg"},
                   {task("b.jpg", "")}},
        UpsertCase{"AllThreeKnownContact",
                   std::vector<std::string>{"Ann", "annie", "a.jpg"},
                   "Anna",
                   "anna",
                   "b.jpg",
                   std::vector<std::string>{"Anna", "anna", "b.jpg"},
                   {task("b.jpg", "Anna")}},
        // Texts that need escaping in JSON and quotes that would break a spliced statement.
        UpsertCase{"AwkwardTexts",
                   std::nullopt,
                   "O'Brien <&>",
                   "it's",
                   "",
                   std::vector<std::string>{"O'Brien <&>", "it's", ""},
                   {task("", "O'Brien \\u003c\\u0026\\u003e")}}),
    [](const auto& info) { return std::string(info.param.label); });

// The row and the task live in different tables, so losing the first must not cost the second: one
// log entry is written and the task for "Ann" is still queued.
TEST_F(ProfileStore, UpsertThatCannotWriteLogsAndStillQueuesTheProfile) {
    exec("drop table whats_profile");

    isqlLite::UpsertWhatsProfile("Ann", "annie", "", kContact, kMe);

    auto logs = infoLogs("更新用户信息失败");
    // Has to be an ASSERT, because the next line indexes the list.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("whats_profile"), std::string::npos) << logs[0];
    EXPECT_EQ(profileTasks(), std::vector<std::string>{task("", "Ann")});
}

struct PushNameCase {
    const char* label;
    bool known;
    std::string pushName;
    std::optional<ProfileRow> after;
    friend void PrintTo(const PushNameCase& c, std::ostream* os) { *os << c.label; }
};

class UpdatePushName : public ProfileStore, public ::testing::WithParamInterface<PushNameCase> {};

TEST_P(UpdatePushName, ChangesOnlyAKnownContactsPushName) {
    const PushNameCase& c = GetParam();
    if (c.known) {
        exec("insert into whats_profile(jid,name,push_name,head_url,my_jid)values(?,?,?,?,?)",
             {std::string(kContact), std::string("Ann"), std::string("old"), std::string("a.jpg"),
              std::string(kMe)});
    }

    // Unlike the upsert, this creates no row for an unknown contact and queues no task. An empty
    // push name leaves "old" in place.
    isqlLite::UpdatePushName(kContact, c.pushName, kMe);

    EXPECT_EQ(profileRow(kContact, kMe), c.after);
    EXPECT_TRUE(profileTasks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatePushName,
    ::testing::Values(PushNameCase{"Known", true, "annie", ProfileRow{"Ann", "annie", "a.jpg"}},
                      PushNameCase{"KnownEmptyPushName", true, "",
                                   ProfileRow{"Ann", "old", "a.jpg"}},
                      PushNameCase{"UnknownCreatesNoRow", false, "annie", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProfileStore, UpdatePushNameThatCannotWriteLogs) {
    exec("drop table whats_profile");
    isqlLite::UpdatePushName(kContact, "annie", kMe);
    auto logs = infoLogs("更新用户信息失败");
    ASSERT_EQ(logs.size(), 1u);
}

TEST_F(ProfileStore, QueryByJidGivesNameAndPictureOfTheAccountsOwnRow) {
    // The result has two layers: the outer one fails on a database error, the inner one is empty
    // when the contact has no row.
    auto missing = isqlLite::QueryByJid(kContact, kMe);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt) << "a contact without a row is none, not empty texts";

    exec("insert into whats_profile(jid,name,push_name,my_jid)values(?,?,?,?)",
         {std::string(kContact), std::string("Ann"), std::string("annie"), std::string(kMe)});
    // Has a picture while the account's own row was inserted without one, so mixing up the
    // accounts would show as "t.jpg" or "theirs".
    exec("insert into whats_profile(jid,name,head_url,my_jid)values(?,?,?,?)",
         {std::string(kContact), std::string("theirs"), std::string("t.jpg"),
          std::string(kOtherAccount)});

    auto found = isqlLite::QueryByJid(kContact, kMe);
    ASSERT_TRUE(found);
    // The column left out of the insert comes back as an empty text, and the push name is not part
    // of the result.
    EXPECT_EQ(*found, (isqlLite::ProfileInfo{{"headUrl", ""}, {"name", "Ann"}}));
}

TEST_F(ProfileStore, QueryByJidReturnsAndLogsTheDatabaseError) {
    exec("drop table whats_profile");
    auto found = isqlLite::QueryByJid(kContact, kMe);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("whats_profile"), std::string::npos) << found.error();
    // The log entry is the prefix followed directly by the same error text the caller receives.
    EXPECT_EQ(infoLogs("查询whatsprofile失败"),
              std::vector<std::string>{"查询whatsprofile失败" + found.error()});
}

}  // namespace
