// The fake object store's signature check, request by request: the signed text holds the x-oss-*
// headers and the signed sub-resources, and x-oss-date takes the place of Date.
#include "sandbox/fakeObjectStore.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

using namespace std::chrono_literals;

const sandbox::OssKey kKey{"LTAI5tQk9Zr3Xw2Yv8Np4Hs1", "q7Wm2Kd9Lx4Rb8Tz1Vc6Nf3Hj5Gp0S"};

std::string httpDate(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string sign(const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), kKey.AccessKeySecret.data(), static_cast<int>(kKey.AccessKeySecret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Authorization
    std::string query;
    std::string signedText;  // what the client signed; "{date}" stands for now's HTTP date
    int status;
    std::string code;  // of the error document; empty for a stored object
};

TEST(FakeObjectStore, SignaturesCoverOssHeadersSubResourcesAndXOssDate) {
    const std::string now = httpDate(std::chrono::system_clock::now());
    const std::string stale = httpDate(std::chrono::system_clock::now() - 20min);
    const std::string resource = "/media-bucket/whatsapp/a.txt";
    const std::vector<Case> cases = {
        {"Date only, as the service signs",
         {{"Date", now}},
         "",
         "PUT\n\ntext/plain\n" + now + "\n" + resource,
         200,
         ""},
        {"x-oss-date in the Date line and among the headers, as the SDK signs",
         {{"x-oss-date", now}, {"X-OSS-Meta-Author", "  Li  "}},
         "",
         "PUT\n\ntext/plain\n" + now + "\nx-oss-date:" + now + "\nx-oss-meta-author:Li\n" +
             resource,
         200,
         ""},
        {"x-oss headers left out of the signed text",
         {{"x-oss-date", now}},
         "",
         "PUT\n\ntext/plain\n" + now + "\n" + resource,
         403,
         "SignatureDoesNotMatch"},
        {"x-oss-date before Date, also for the time check",
         {{"Date", now}, {"x-oss-date", stale}},
         "",
         "PUT\n\ntext/plain\n" + stale + "\nx-oss-date:" + stale + "\n" + resource,
         403,
         "RequestTimeTooSkewed"},
        {"a query parameter that is no sub-resource is not signed",
         {{"Date", now}},
         "foo=1",
         "PUT\n\ntext/plain\n" + now + "\n" + resource,
         200,
         ""},
        {"a sub-resource left out of the signed text",
         {{"Date", now}},
         "acl",
         "PUT\n\ntext/plain\n" + now + "\n" + resource,
         403,
         "SignatureDoesNotMatch"},
        {"signed sub-resources, sorted, with their values",
         {{"Date", now}},
         "uploadId=7&partNumber=2&foo=1",
         "PUT\n\ntext/plain\n" + now + "\n" + resource + "?partNumber=2&uploadId=7",
         501,
         "NotImplemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::FakeObjectStore store;
        store.AddKey(kKey);
        sandbox::BackendRequest request;
        request.Method = "PUT";
        request.Path = "/whatsapp/a.txt";
        request.Query = c.query;
        request.Body = "hello";
        request.Headers = {{"Host", "media-bucket.oss.localhost:4443"},
                           {"Content-Type", "text/plain"},
                           {"Authorization", "OSS " + kKey.AccessKeyId + ":" + sign(c.signedText)}};
        request.Headers.insert(request.Headers.end(), c.headers.begin(), c.headers.end());
        const auto answer = store.Answer(request);
        EXPECT_EQ(answer.Status, c.status) << answer.Body;
        if (c.code.empty())
            EXPECT_EQ(store.ObjectsJson().size(), 1u);
        else
            EXPECT_NE(answer.Body.find("<Code>" + c.code + "</Code>"), std::string::npos)
                << answer.Body;
    }
}

}  // namespace
