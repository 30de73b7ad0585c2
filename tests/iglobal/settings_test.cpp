#include "iglobal/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sandbox/certificates.h"
#include "support/files.h"

using iglobal::LoadSettings;

namespace {

// A folder with a CA bundle "ca.pem" that the settings accept.
struct CaFolder {
    CaFolder() {
        auto made = sandbox::MakeCertificates();
        EXPECT_TRUE(made) << made.error();
        write("ca.pem", made ? made->CaPem : "");
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir.path() / name) << text;
        return path(name);
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    support::TempDir dir{"settings-ca"};
};

}  // namespace

TEST(Settings, DefaultsWithoutVariables) {
    // Names outside the service's own prefix are ignored, whereas an unknown name with the prefix
    // is an error, as the last test shows.
    auto s = LoadSettings({"HOME=/tmp", "PATH=/usr/bin"});
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->Port, 23115);
    EXPECT_EQ(s->Listen, "");
    // An empty listen address counts as loopback, so the service is not open to the network unless
    // an address is set.
    EXPECT_TRUE(s->ListensOnLoopbackOnly());
    EXPECT_EQ(s->OssEndpoint, "oss-cn-beijing.aliyuncs.com");
    EXPECT_EQ(s->BackendUrl, "");
    EXPECT_EQ(s->WaServer, "");
    EXPECT_EQ(s->SyncPause, std::chrono::seconds(5));
}

TEST(Settings, ReadsEveryVariable) {
    const CaFolder ca;
    auto s = LoadSettings({
        "KESTRUNE_BACKEND_URL=https://backend.example/",
        "KESTRUNE_MEDIA_BASE_URL=https://media.example/",
        "KESTRUNE_OSS_ENDPOINT=oss.example",
        "KESTRUNE_OSS_BUCKET=bucket",
        "KESTRUNE_OSS_ACCESS_KEY_ID=id",
        "KESTRUNE_OSS_ACCESS_KEY_SECRET=secret=with=equals",
        "KESTRUNE_CA_FILE=" + ca.path("ca.pem"),
        "KESTRUNE_WA_SERVER=ws://127.0.0.1:23116/ws",
        "KESTRUNE_LISTEN=0.0.0.0",
        "KESTRUNE_PORT=4000",
        "KESTRUNE_SYNC_PAUSE_MS=20",
        "KESTRUNE_ALLOWED_ORIGINS= https://console.example.com,,http://10.0.0.5:8080 , "
        "null,file://",
        "KESTRUNE_API_TOKEN=k3Jd-93hf_Q.x~TT",
    });
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->BackendUrl, "https://backend.example") << "a trailing / would double in paths";
    EXPECT_EQ(s->MediaBaseUrl, "https://media.example/");
    EXPECT_EQ(s->OssEndpoint, "oss.example");
    EXPECT_EQ(s->OssBucket, "bucket");
    EXPECT_EQ(s->OssAccessKeyId, "id");
    EXPECT_EQ(s->OssAccessKeySecret, "secret=with=equals");
    EXPECT_EQ(s->CaFile, ca.path("ca.pem"));
    EXPECT_EQ(s->WaServer, "ws://127.0.0.1:23116/ws");
    EXPECT_EQ(s->EffectiveWaServer, s->WaServer) << "a given address is what clients connect to";
    EXPECT_EQ(s->Listen, "0.0.0.0");
    EXPECT_FALSE(s->ListensOnLoopbackOnly());
    EXPECT_EQ(s->Port, 4000);
    EXPECT_EQ(s->SyncPause, std::chrono::milliseconds(20));
    EXPECT_EQ(s->AllowedOrigins,
              (std::vector<std::string>{"https://console.example.com", "http://10.0.0.5:8080",
                                        "null", "file://"}));
    EXPECT_EQ(s->ApiToken, "k3Jd-93hf_Q.x~TT");
}

TEST(Settings, LoopbackListenAddresses) {
    for (const char* addr : {"127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
        auto s = LoadSettings({std::string("KESTRUNE_LISTEN=") + addr});
        ASSERT_TRUE(s.has_value()) << addr;
        EXPECT_TRUE(s->ListensOnLoopbackOnly()) << addr;
    }
    for (const char* addr : {"0.0.0.0", "::", "192.168.1.10"}) {
        auto s = LoadSettings({std::string("KESTRUNE_LISTEN=") + addr});
        ASSERT_TRUE(s.has_value()) << addr;
        EXPECT_FALSE(s->ListensOnLoopbackOnly()) << addr;
    }
}

TEST(Settings, RejectsUnknownAndMalformedValuesNamingTheVariable) {
    struct Case {
        std::string entry;
        std::string mentions;
    };
    const Case cases[] = {
        {"KESTRUNE_PORT=abc", "KESTRUNE_PORT"},
        {"KESTRUNE_PORT=70000", "KESTRUNE_PORT"},
        {"KESTRUNE_PORT=", "KESTRUNE_PORT"},
        {"KESTRUNE_PORT=-1", "KESTRUNE_PORT"},
        {"KESTRUNE_LISTEN=localhost", "KESTRUNE_LISTEN"},
        {"KESTRUNE_BACKEND_URL=backend.example", "KESTRUNE_BACKEND_URL"},
        {"KESTRUNE_WA_SERVER=http://x", "KESTRUNE_WA_SERVER"},
        // The network server speaks no TLS, and the client reads no other address.
        {"KESTRUNE_WA_SERVER=wss://net.example/ws", "KESTRUNE_WA_SERVER"},
        {"KESTRUNE_WA_SERVER=ws://127.0.0.1:0/ws", "KESTRUNE_WA_SERVER"},
        {"KESTRUNE_WA_SERVER=ws://[::1/ws", "KESTRUNE_WA_SERVER"},
        {"KESTRUNE_BACKEND_URL=https://backend.example:99999", "KESTRUNE_BACKEND_URL"},
        {"KESTRUNE_BACKEND_URL=https://", "KESTRUNE_BACKEND_URL"},
        {"KESTRUNE_ALLOWED_ORIGINS=https://console.example.com?x", "KESTRUNE_ALLOWED_ORIGINS"},
        {"KESTRUNE_SYNC_PAUSE_MS=0", "KESTRUNE_SYNC_PAUSE_MS"},
        {"KESTRUNE_SYNC_PAUSE_MS=3600001", "KESTRUNE_SYNC_PAUSE_MS"},
        {"KESTRUNE_SYNC_PAUSE_MS=1.5", "KESTRUNE_SYNC_PAUSE_MS"},
        {"KESTRUNE_SYNC_PAUSE_MS=", "KESTRUNE_SYNC_PAUSE_MS"},
        {"KESTRUNE_PROT=23115", "unknown setting KESTRUNE_PROT"},
        {"KESTRUNE_ALLOWED_ORIGINS=console.example.com", "KESTRUNE_ALLOWED_ORIGINS"},
        {"KESTRUNE_ALLOWED_ORIGINS=https://console.example.com/app", "KESTRUNE_ALLOWED_ORIGINS"},
        {"KESTRUNE_ALLOWED_ORIGINS=nul", "KESTRUNE_ALLOWED_ORIGINS"},
        {"KESTRUNE_API_TOKEN=short-token-15c", "KESTRUNE_API_TOKEN"},
        {"KESTRUNE_API_TOKEN=sixteen chars ok", "KESTRUNE_API_TOKEN"},
        {"KESTRUNE_API_TOKEN=sixteen-chars-ok%", "KESTRUNE_API_TOKEN"},
        {"KESTRUNE_API_TOKEN=" + std::string(257, 'k'), "KESTRUNE_API_TOKEN"},
        // The object key follows the base directly: without its "/" the host would run into it.
        {"KESTRUNE_MEDIA_BASE_URL=https://media.example.com", "KESTRUNE_MEDIA_BASE_URL"},
        {"KESTRUNE_MEDIA_BASE_URL=https://media.example.com/whatsapp", "ending with \"/\""},
        {"KESTRUNE_MEDIA_BASE_URL=media.example.com/", "KESTRUNE_MEDIA_BASE_URL"},
    };
    for (const auto& c : cases) {
        auto s = LoadSettings({c.entry});
        ASSERT_FALSE(s.has_value()) << c.entry;
        EXPECT_NE(s.error().find(c.mentions), std::string::npos) << s.error();
        // A refused token is a secret all the same: the error does not repeat it.
        if (c.mentions == "KESTRUNE_API_TOKEN") {
            EXPECT_EQ(s.error().find(c.entry.substr(c.entry.find('=') + 1)), std::string::npos)
                << s.error();
        }
    }
}

// A CA bundle that curl could not use would fail every backend call and upload later; it is refused
// at start instead.
TEST(Settings, RefusesCaFilesWithoutACertificate) {
    const CaFolder ca;
    struct Case {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {ca.path("missing.pem"), "no such file"},
        {ca.dir.str(), "KESTRUNE_CA_FILE"},
        {ca.write("empty.pem", ""), "no PEM certificate"},
        {ca.write("key.pem",
                  "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n"
                  "-----END PRIVATE KEY-----\n"),
         "no PEM certificate"},
        {ca.write("text.pem", "not a certificate\n"), "no PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = LoadSettings({"KESTRUNE_CA_FILE=" + c.path});
        ASSERT_FALSE(s.has_value());
        EXPECT_NE(s.error().find("KESTRUNE_CA_FILE"), std::string::npos) << s.error();
        EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
    }
    EXPECT_TRUE(LoadSettings({"KESTRUNE_CA_FILE="})) << "empty: the system store";
}

// A refused value is shown in its error so that a typo can be found, but never with the password
// of a URL in it: masked where the URL is one, not shown at all where an "@" is left that could
// follow one.
TEST(Settings, RefusedValuesAreShownWithoutPasswords) {
    struct Case {
        std::string entry;
        std::string shows;  // what the error quotes of the value
    };
    const Case cases[] = {
        {"KESTRUNE_BACKEND_URL=htps://ann:secret@backend.example",
         "\"htps://ann:xxxxx@backend.example\""},
        {"KESTRUNE_WA_SERVER=http://ann:secret@proxy.example:8080/ws",
         "\"http://ann:xxxxx@proxy.example:8080/ws\""},
        {"KESTRUNE_MEDIA_BASE_URL=ftp://ann:secret@media.example/",
         "\"ftp://ann:xxxxx@media.example/\""},
        {"KESTRUNE_ALLOWED_ORIGINS=https://console.example.com,https://ann:secret@evil.example/x",
         "\"https://console.example.com,https://ann:xxxxx@evil.example/x\""},
        {"KESTRUNE_BACKEND_URL=https//ann:secret@backend.example", "(not shown"},
        {"KESTRUNE_BACKEND_URL=ann:secret@backend.example", "(not shown"},
        {"KESTRUNE_BACKEND_URL=http:/ann:secret%40backend.example", "(not shown"},
        {"KESTRUNE_BACKEND_URL=backend.example", "\"backend.example\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto s = LoadSettings({c.entry});
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().find("secret"), std::string::npos) << s.error();
        EXPECT_NE(s.error().find(c.entry.substr(0, c.entry.find('='))), std::string::npos)
            << s.error();
        EXPECT_NE(s.error().find(c.shows), std::string::npos) << s.error();
    }
}
