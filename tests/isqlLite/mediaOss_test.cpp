/*
 * Tests the cache that maps a media file's digest to its uploaded URL. The first URL stored for a
 * digest wins, and a later one is refused by the table's unique key. Lookups give an empty string
 * both for an unknown digest and for a NULL URL; only a database failure is an error.
 */
#include "isqlLite/mediaOss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isqlLite/storeFixture.h"

namespace {

constexpr const char* kDigest = "9e107d9d372bb6826bd81d3542a419d6";
constexpr const char* kOtherDigest = "e4d909c290d0fb1ca068ffaddf22cbd0";

// A fresh database and log folder in a home of its own.
class MediaCache : public storetest::StoreTest {};

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. The
// "<error>" fallback keeps a failed lookup apart from a miss, which is "".
std::string cached(const char* digest) {
    auto url = isqlLite::QueryOssPathById(digest);
    EXPECT_TRUE(url) << url.error();
    return url.value_or("<error>");
}

TEST_F(MediaCache, TheFirstUrlOfADigestStays) {
    EXPECT_EQ(cached(kDigest), "");

    isqlLite::UpdateOssUrl(kDigest, "https://media.example/a.jpg");
    EXPECT_TRUE(logs().empty());
    // The refusal shows up only in the log, so the test reads the entry.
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
