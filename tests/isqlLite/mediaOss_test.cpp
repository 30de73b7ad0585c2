#include "isqlLite/mediaOss.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDigest = "9e107d9d372bb6826bd81d3542a419d6";
constexpr const char* kOtherDigest = "e4d909c290d0fb1ca068ffaddf22cbd0";

// A fresh database and log folder in a home of its own.
class MediaCache : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mediaoss-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "brevant");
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
        fs::remove_all(home_);
    }

    void exec(const std::string& sql, const isqlLite::Params& params = {}) {
        auto done = db_->Exec(sql, params);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // The messages of all entries written so far.
    std::vector<std::string> logs() {
        std::vector<std::string> out;
        if (!fs::exists(home_ / "brevant" / "log"))
            return out;
        for (const auto& entry : fs::recursive_directory_iterator(home_ / "brevant" / "log")) {
            if (!entry.is_regular_file() || entry.is_symlink())
                continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                out.push_back(nlohmann::json::parse(line)["@message"]);
        }
        return out;
    }

    fs::path home_;
    std::unique_ptr<isqlLite::Db> db_;
};

std::string cached(const char* digest) {
    auto url = isqlLite::QueryOssPathById(digest);
    EXPECT_TRUE(url) << url.error();
    return url.value_or("<error>");
}

TEST_F(MediaCache, TheFirstUrlOfADigestStays) {
    EXPECT_EQ(cached(kDigest), "");

    isqlLite::UpdateOssUrl(kDigest, "https://media.example/a.jpg");
    EXPECT_TRUE(logs().empty());
    isqlLite::UpdateOssUrl(kDigest, "https://media.example/b.jpg");

    EXPECT_EQ(cached(kDigest), "https://media.example/a.jpg");
    EXPECT_EQ(cached(kOtherDigest), "");
    auto written = logs();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].starts_with("保存媒体文件oss地址到本地数据库失败")) << written[0];
    EXPECT_NE(written[0].find("UNIQUE"), std::string::npos) << written[0];
}

TEST_F(MediaCache, ANullUrlReadsAsEmpty) {
    exec("insert into whats_media_oss(file_md5,oss_url) values(?,NULL)", {std::string(kDigest)});
    EXPECT_EQ(cached(kDigest), "");
}

TEST_F(MediaCache, ALookupThatFailsReturnsTheErrorWithoutALogEntry) {
    exec("drop table whats_media_oss");
    auto url = isqlLite::QueryOssPathById(kDigest);
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().find("whats_media_oss"), std::string::npos) << url.error();
    EXPECT_TRUE(logs().empty());
}

}  // namespace
