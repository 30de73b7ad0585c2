// The object-store upload: keys, names and addressing, and real PUTs over HTTPS to the sandbox's
// object store, which checks each signature against the keys it was given.
#include "iutils/ossutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "iutils/fileUtils.h"
#include "support/files.h"
#include "support/sandboxProcess.h"

namespace {

using json = nlohmann::json;

// The process starts on the first call and is shared by the tests of this file, so what one test
// stores in it stays there until a Reset.
support::SandboxProcess& sandbox() {
    static support::SandboxProcess process(WA_SANDBOX_BIN);
    return process;
}

// The Upload tests give this pair to the sandbox and to the client alike, and search the error
// texts for both values.
const std::string kKeyId = "LTAI5tQk9Zr3Xw2Yv8Np4Hs1";         // 24 characters
const std::string kSecret = "q7Wm2Kd9Lx4Rb8Tz1Vc6Nf3Hj5Gp0S";  // 30 characters

// 2024-12-31 23:59:30 in the zone the tests run in.
std::chrono::system_clock::time_point localMoment(int year, int month, int day, int hour,
                                                  int minute) {
    // The struct counts years from 1900 and months from 0, so December 2024 becomes 124 and 11.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 30;
    // With -1, mktime itself works out whether summer time holds on that date. The 0 left by the
    // initialisation would claim that it does not and shift a summer moment by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Checks a key piece by piece: the folder from the local date, 36 characters of random UUID that
// can only be matched by pattern, then the extension.
TEST(ObjectKey, DateFolderUuidAndExtension) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    struct Case {
        std::chrono::system_clock::time_point at;
        std::string path;
        std::string prefix;
        std::string ending;
    };
    const Case cases[] = {
        // The last minute of the year in local time (in UTC it is already afternoon).
        {localMoment(2024, 12, 31, 23, 59), "/home/u/voice.ogg", "whatsapp/2024/12/31/", ".ogg"},
        // A one-digit day has no leading zero, a one-digit month has one.
        {localMoment(2024, 5, 7, 0, 0), "/r/pic.jpg", "whatsapp/2024/05/7/", ".jpg"},
        // Shortly after local midnight on New Year's Day, still the old year in UTC.
        {localMoment(2025, 1, 1, 0, 5), "/r/data", "whatsapp/2025/01/1/", ""},
        // A "." in a folder is no extension of the file.
        {localMoment(2024, 3, 9, 12, 0), "/r/a.b/data", "whatsapp/2024/03/9/", ""},
    };
    for (const auto& c : cases) {
        // The extension is cut from the path first and handed over with its dot. For "/r/a.b/data"
        // it must be empty, not ".b/data".
        const std::string key = iutils::getKey("whatsapp", iutils::FileExtension(c.path), c.at);
        // This check and the one on the length stop the test, because the substr calls after them
        // cut at fixed offsets and throw when the text is too short.
        ASSERT_TRUE(key.starts_with(c.prefix)) << key;
        const std::string rest = key.substr(c.prefix.size());
        // A UUID in text is 32 hex digits and 4 hyphens, so a ".ogg" key has 40 characters after
        // its folder.
        ASSERT_EQ(rest.size(), 36 + c.ending.size()) << key;
        EXPECT_TRUE(std::regex_match(rest.substr(0, 36), uuid)) << key;
        EXPECT_EQ(rest.substr(36), c.ending) << key;
    }
    // Two keys of the same second differ.
    const auto now = std::chrono::system_clock::now();
    // Both calls get the same moment and extension, which leaves only the UUID to tell the keys
    // apart.
    EXPECT_NE(iutils::getKey("whatsapp", ".jpg", now), iutils::getKey("whatsapp", ".jpg", now));
}

TEST(ObjectStoreNames, BucketRulesContentTypesAndAddressing) {
    for (const std::string& good :
         {std::string("abc"), std::string("media-2024"), std::string("a1b"), std::string(63, 'b')})
        EXPECT_TRUE(iutils::IsValidBucketName(good)) << good;
    for (const std::string& bad :
         {std::string(""), std::string("ab"), std::string("Media"), std::string("-abc"),
          std::string("abc-"), std::string("a_bc"), std::string("a.bc"), std::string(64, 'b')})
        EXPECT_FALSE(iutils::IsValidBucketName(bad)) << bad;

    EXPECT_EQ(iutils::ContentTypeOf(".jpg"), "image/jpeg");
    EXPECT_EQ(iutils::ContentTypeOf(".JPG"), "image/jpeg");
    EXPECT_EQ(iutils::ContentTypeOf(".mp4"), "video/mp4");
    EXPECT_EQ(iutils::ContentTypeOf(".ogg"), "audio/ogg");
    EXPECT_EQ(iutils::ContentTypeOf(".pdf"), "application/pdf");
    EXPECT_EQ(iutils::ContentTypeOf(""), "application/octet-stream");
    EXPECT_EQ(iutils::ContentTypeOf(".xyz"), "application/octet-stream");

    struct Case {
        std::string endpoint;
        std::string url;  // empty: refused
    };
    const Case cases[] = {
        {"oss-cn-beijing.aliyuncs.com", "https://bkt.oss-cn-beijing.aliyuncs.com/k/a%20b.jpg"},
        {"https://oss.example.com:8443/", "https://bkt.oss.example.com:8443/k/a%20b.jpg"},
        {"10.0.0.5", "https://10.0.0.5/bkt/k/a%20b.jpg"},
        {"127.0.0.1:9000", "https://127.0.0.1:9000/bkt/k/a%20b.jpg"},
        {"[::1]:9000", "https://[::1]:9000/bkt/k/a%20b.jpg"},
        {"::1", "https://[::1]/bkt/k/a%20b.jpg"},
        {"http://oss.example.com", ""},
        {"oss.example.com:http", ""},
        {"oss.example.com:70000", ""},
        {"oss.example.com:0", ""},
        {"oss.example.com:", ""},
        {"HTTPS://OSS.Example.com/", "https://bkt.oss.example.com/k/a%20b.jpg"},
        {"fe80::1:zz", ""},
        {"[oss.example.com]", ""},
        {"ann@oss.example.com", ""},
        {"https://oss.example.com/path", ""},
        {"oss.example.com/path", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto url = iutils::ObjectUrl(c.endpoint, "bkt", "k/a b.jpg");
        if (c.url.empty())
            EXPECT_FALSE(url) << c.endpoint << " gave " << url.value_or("");
        else
            EXPECT_EQ(url.value_or(url.error()), c.url) << c.endpoint;
    }
}

// Each input is a fixed string, the date included, so the result does not depend on the clock. The
// 20 bytes of an HMAC-SHA1 make 28 Base64 characters.
TEST(ObjectStoreNames, SignatureIsTheBase64HmacSha1OfTheSignedLines) {
    // The expected value made apart from this code: printf 'PUT\n...\n/oss-example/nelson' |
    // openssl dgst -sha1 -hmac <secret> -binary | base64.
    EXPECT_EQ(iutils::OssSignature("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", "PUT",
                                   "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=", "text/html",
                                   "Thu, 17 Nov 2005 18:49:58 GMT", "/oss-example/nelson"),
              "XfDIapCyHttdc2xIv/72C4BAuEs=");
}

class Upload : public testing::Test {
  protected:
    // The reset comes before the keys, so each test starts without the objects and faults of the
    // one before.
    void SetUp() override {
        sandbox().Reset();
        keys(kKeyId, kSecret);
        // The base URL ends in a slash because the tests expect the object key directly behind it.
        config_ = {.Endpoint = "127.0.0.1:" + std::to_string(sandbox().BackendPort()),
                   .Bucket = "kestrune-media",
                   .AccessKeyId = kKeyId,
                   .AccessKeySecret = kSecret,
                   .MediaBaseUrl = "https://media.example.com/",
                   .CaFile = sandbox().CaFile()};
    }

    // A failed ASSERT leaves only this helper; the caller runs on with the failure recorded.
    void keys(const std::string& id, const std::string& secret) {
        auto r = sandbox().Request("POST", "/sandbox/oss/keys",
                                   json{{"accessKeyId", id}, {"accessKeySecret", secret}}.dump());
        ASSERT_EQ(r.Status, 200) << r.Body;
    }
    json objects() { return json::parse(sandbox().Request("GET", "/sandbox/oss/objects").Body); }
    // The name may contain folders. The stream is a temporary, closed at the end of its statement,
    // so the content is written out before the path is returned.
    std::string file(const std::string& name, const std::string& content) {
        auto path = dir_.path() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    support::TempDir dir_{"oss-test"};
    iutils::OssConfig config_;
};

TEST_F(Upload, EachUploadIsANewObjectUnderTheBucketOfEitherAddressing) {
    const std::string path = file("pic.jpg", "jpeg bytes");
    // An IP endpoint is addressed by path, a name endpoint by virtual host.
    const std::string port = std::to_string(sandbox().BackendPort());
    // A set, so that two equal URLs would collapse into one and show in the count.
    std::set<std::string> urls;
    for (const std::string& endpoint : {"127.0.0.1:" + port, "oss.localhost:" + port}) {
        config_.Endpoint = endpoint;
        auto url = iutils::UploadMediaData(config_, path);
        ASSERT_TRUE(url) << endpoint << ": " << url.error();
        EXPECT_TRUE(url->starts_with("https://media.example.com/whatsapp/")) << *url;
        EXPECT_TRUE(url->ends_with(".jpg")) << *url;
        urls.insert(*url);
    }
    EXPECT_EQ(urls.size(), 2u) << "the same content twice gives two keys";

    const json stored = objects();
    ASSERT_EQ(stored.size(), 2u) << stored;
    for (const auto& object : stored) {
        EXPECT_EQ(object["bucket"], "kestrune-media");
        // Base URL plus stored key must be a URL that was handed out, which ties each object to
        // its upload without relying on the listing's order.
        EXPECT_TRUE(urls.contains("https://media.example.com/" + object["key"].get<std::string>()))
            << object;
        // "jpeg bytes" is 10 bytes long.
        EXPECT_EQ(object["size"], 10);
        EXPECT_EQ(object["contentType"], "image/jpeg");
        EXPECT_EQ(object["md5"], iutils::Md5FileContent(path).value());
    }
}

TEST_F(Upload, RefusalsFailWithoutAnObjectAndWithoutTheKeys) {
    const std::string path = file("a.b/clip", "video bytes");
    struct Case {
        std::string name;
        std::function<void(iutils::OssConfig&)> change;
        std::string error;
    };
    // The order matters: the last case deletes the file that the cases before it need. Wrong keys
    // differ from the real ones in the first character only, so their length stays plausible.
    const Case cases[] = {
        {"wrong secret", [](auto& c) { c.AccessKeySecret = "x" + kSecret.substr(1); },
         "HTTP 403 SignatureDoesNotMatch"},
        {"unknown key id", [](auto& c) { c.AccessKeyId = "Q" + kKeyId.substr(1); },
         "HTTP 403 InvalidAccessKeyId"},
        {"bucket against the naming rules", [](auto& c) { c.Bucket = "Kestrune_Media"; },
         "naming rules"},
        {"no keys", [](auto& c) { c.AccessKeyId.clear(); }, "access key is not set"},
        {"plain HTTP endpoint", [](auto& c) { c.Endpoint = "http://" + c.Endpoint; }, "HTTPS"},
        {"missing file", [&](auto&) { std::filesystem::remove(path); }, "no such file"},
    };
    for (const auto& c : cases) {
        // Each case changes a copy, so it starts from the working settings and has one thing
        // wrong.
        auto config = config_;
        c.change(config);
        auto url = iutils::UploadMediaData(config, path);
        ASSERT_FALSE(url) << c.name;
        EXPECT_NE(url.error().find(c.error), std::string::npos) << c.name << ": " << url.error();
        for (const auto& secret : {kKeyId, kSecret, config.AccessKeyId, config.AccessKeySecret}) {
            // The "no keys" case has an empty key ID, and find("") matches at position 0 in any
            // text, which would fail the check.
            if (!secret.empty()) {
                EXPECT_EQ(url.error().find(secret), std::string::npos) << c.name;
            }
        }
    }
    EXPECT_EQ(objects(), json::array());
}

TEST_F(Upload, AStoreFaultFailsOneUploadAndTheNextGoesThrough) {
    const std::string path = file("voice.ogg", "ogg bytes");
    // The fault hits one request only. The first upload must therefore fail rather than be
    // repeated inside UploadMediaData, where a second try would succeed and hide it.
    auto fault = sandbox().Request("POST", "/sandbox/oss/faults", R"({"count":1})");
    ASSERT_EQ(fault.Status, 200) << fault.Body;
    auto failed = iutils::UploadMediaData(config_, path);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("HTTP 500 InternalError"), std::string::npos) << failed.error();
    EXPECT_EQ(objects(), json::array());

    auto url = iutils::UploadMediaData(config_, path);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(objects().at(0)["contentType"], "audio/ogg");
}

}  // namespace
