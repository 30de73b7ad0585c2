#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "support/files.h"
#include "support/logReader.h"

namespace storetest {

// A fresh database and log folder in a home of its own, opened as the service opens it: the
// tables and indexes exist and isqlLite::localDb points at it for the length of one test, and HOME
// names that home, so that files the code under test writes under the data folder land there.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tempHome_.emplace("store-test");
        home_ = tempHome_->path();
        if (const char* home = std::getenv("HOME"))
            savedHome_ = home;
        setenv("HOME", home_.c_str(), 1);
        std::filesystem::create_directories(home_ / "brevant");
        ilog::InitLogger(home_.string());
        auto db = isqlLite::Open(isqlLite::ConnectionString(home_.string()));
        ASSERT_TRUE(db) << db.error();
        db_ = std::move(*db);
        isqlLite::localDb = db_.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
    }
    void TearDown() override {
        isqlLite::localDb = nullptr;
        db_.reset();
        if (savedHome_)
            setenv("HOME", savedHome_->c_str(), 1);
        else
            unsetenv("HOME");
        tempHome_.reset();
    }

    void exec(const std::string& sql, const isqlLite::Params& params = {}) {
        auto done = db_->Exec(sql, params);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // The first column of every row, as text ("NULL" for NULL).
    std::vector<std::string> column(const std::string& sql, const isqlLite::Params& params = {}) {
        std::vector<std::string> out;
        auto done = db_->Query(sql, params, [&](const isqlLite::Row& row) {
            out.push_back(row.IsNull(0) ? "NULL" : row.Text(0));
            return std::expected<void, isqlLite::Error>{};
        });
        EXPECT_TRUE(done) << sql << ": " << done.error();
        return out;
    }
    // The only value the query yields.
    std::string one(const std::string& sql, const isqlLite::Params& params = {}) {
        auto values = column(sql, params);
        EXPECT_EQ(values.size(), 1u) << sql;
        return values.empty() ? "<none>" : values.front();
    }

    // The messages of all entries written so far.
    std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (const auto& entry : support::LogEntries(home_))
            out.push_back(entry["@message"]);
        return out;
    }
    // The messages of the entries written so far at the given level that start with prefix.
    std::vector<std::string> logs(const std::string& level, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& entry : support::LogEntries(home_)) {
            const std::string message = entry["@message"];
            if (entry["@level"] == level && message.starts_with(prefix))
                out.push_back(message);
        }
        return out;
    }

    std::optional<support::TempDir> tempHome_;
    std::optional<std::string> savedHome_;
    std::filesystem::path home_;
    std::unique_ptr<isqlLite::Db> db_;
};

}  // namespace storetest
