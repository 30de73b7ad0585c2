// What each backend call puts on the wire, checked at the fake backend over real HTTPS.
#include <functional>

#include "backendTest.h"

using backendtest::BackendTest;
using backendtest::ClientOf;
using backendtest::Received;
using nlohmann::json;

namespace {

// The two differ only in the ":12" before the "@", so a call that swapped its account and login
// arguments would show up in the expected body.
const std::string kCid = "8613800000001@s.whatsapp.net";
const std::string kJid = "8613800000001:12@s.whatsapp.net";

iutils::JsonMap message() {
    return iutils::JsonMap{{"chatJid", "8613900000002@s.whatsapp.net"},
                           {"fileUrl", ""},
                           {"fromMe", true},
                           {"msg", "a<b & \"c\" 你好"},
                           {"msgId", "3EB0C0FFEE"},
                           {"msgType", "text"},
                           {"myJid", kCid},
                           {"originalUrl", ""},
                           {"sendTime", "2024-05-01T09:30:00+08:00"},
                           {"senderJid", kCid},
                           {"serverFileUrl", "https://media.example/x.jpg"},
                           {"status", 3}};
}

// The fields are listed out of order on purpose of the comparison: "name" comes first here and
// last in kProfileText, where the keys are sorted.
iutils::JsonMap profile() {
    return iutils::JsonMap{{"name", "Zoe"},
                           {"jid", "8613900000002@s.whatsapp.net"},
                           {"myJid", kCid},
                           {"headUrl", "/home/u/brevant/resources/head.jpg"},
                           {"fileMd5", "0123456789abcdef0123456789abcdef"}};
}

// Left open after "senderJid", with a trailing comma and no brace, because its two users end
// differently: SaveNewMessage adds "serverFileUrl" and "status", QueryOssUrl only "status". It
// must stay defined above kWireCases, which copies it during static initialization.
const std::string kMessageText =
    R"({"chatJid":"8613900000002@s.whatsapp.net","fileUrl":"","fromMe":true,)"
    R"("msg":"a\u003cb \u0026 \"c\" 你好","msgId":"3EB0C0FFEE","msgType":"text",)"
    R"("myJid":"8613800000001@s.whatsapp.net","originalUrl":"",)"
    R"("sendTime":"2024-05-01T09:30:00+08:00","senderJid":"8613800000001@s.whatsapp.net",)";
const std::string kProfileText =
    R"({"fileMd5":"0123456789abcdef0123456789abcdef",)"
    R"("headUrl":"/home/u/brevant/resources/head.jpg","jid":"8613900000002@s.whatsapp.net",)"
    R"("myJid":"8613800000001@s.whatsapp.net","name":"Zoe"})";

// The calls differ in arguments and return type; wrapping each in a function that returns a string
// lets one table hold them. The client is passed in, so the same cases run against a working
// client and against one without a base URL.
struct WireCase {
    std::string name;
    std::string path;
    std::string body;  // the exact bytes expected
    std::string result;
    // Runs the call and renders its result.
    std::function<std::string(const serverApi::Client&)> call;
};

// Keeps a false answer apart from a failed call: the first gives "false", the second "error: " and
// the message, which the empty base URL test searches.
std::string rendered(const std::expected<bool, std::string>& r) {
    return r ? (*r ? "true" : "false") : "error: " + r.error();
}

// The name does more than label a case: it becomes the test's suffix, so it must be unique and a
// valid identifier part, and a name containing "OssUrl" marks a call that reports failure as an
// empty string.
const WireCase kWireCases[] = {
    {"QueryChatIsReplay", "/whatsapp/whatsChatMessage/chatIsReplay",
     R"({"chatJid":"8613900000002@s.whatsapp.net","myJid":"8613800000001@s.whatsapp.net"})", "true",
     [](const serverApi::Client& c) {
         return rendered(c.QueryChatIsReplay("8613900000002@s.whatsapp.net", kCid));
     }},
    {"SaveNewMessage", "/whatsapp/whatsChatMessage/upsert",
     "[" + kMessageText + R"("serverFileUrl":"https://media.example/x.jpg","status":3}])", "true",
     [](const serverApi::Client& c) { return rendered(c.SaveNewMessage({message()})); }},
    {"SaveWhatsProfile", "/whatsapp/whatsChatProfile/upsert",
     "[" + kProfileText + "," + kProfileText + "]", "true",
     [](const serverApi::Client& c) {
         // Two equal profiles go in and two are expected in the array, so duplicates are not
         // merged.
         return rendered(c.SaveWhatsProfile({profile(), profile()}));
     }},
    {"SaveLoginLog", "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
     R"({"isCheck":true,"loginJid":"8613800000001:12@s.whatsapp.net",)"
     R"("loginWaAccount":"8613800000001@s.whatsapp.net",)"
     R"("macAddress":"bb:bb:bb:bb:bb:02,aa:aa:aa:aa:aa:01"})",
     "shouldSync=true canLogin=true",
     [](const serverApi::Client& c) {
         // There are three outcomes: an error, a success that holds nothing, and a success with
         // both flags. The inner check must come before (*r)-> is used.
         auto r = c.SaveLoginLog(kCid, kJid, true);
         if (!r)
             return "error: " + r.error();
         if (!*r)
             return std::string("none");
         return std::string("shouldSync=") + ((*r)->ShouldSync ? "true" : "false") +
                " canLogin=" + ((*r)->CanLogin ? "true" : "false");
     }},
    {"RefreshLogin", "/whatsapp/whatsAppAccount/refresh",
     R"({"loginJid":"8613800000001:12@s.whatsapp.net","loginWaAccount":"8613800000001@s.whatsapp.net"})",
     "true", [](const serverApi::Client& c) { return rendered(c.RefreshLogin(kCid, kJid)); }},
    {"WaLoginOut", "/whatsapp/whatsAppAccount/waLoginOut",
     R"({"loginJid":"8613800000001:12@s.whatsapp.net","loginWaAccount":"8613800000001@s.whatsapp.net"})",
     "true", [](const serverApi::Client& c) { return rendered(c.WaLoginOut(kCid, kJid)); }},
    // The message's "serverFileUrl" is never asked about.
    {"QueryOssUrl", "/whatsapp/whatsChatMessage/queryOss", kMessageText + R"("status":3})", "",
     [](const serverApi::Client& c) { return c.QueryOssUrl(message()); }},
    {"QueryProfileOssUrl", "/whatsapp/whatsChatProfile/queryOss", kProfileText, "",
     [](const serverApi::Client& c) { return c.QueryProfileOssUrl(profile()); }},
};

class Wire : public BackendTest, public ::testing::WithParamInterface<WireCase> {};

// The body is compared as a string, not as parsed JSON, so key order, escapes and spacing count
// too. The call runs first, since Received can only show what has already arrived.
TEST_P(Wire, SendsOnePostWithTokenJsonTypeAndExactBody) {
    const WireCase& c = GetParam();
    EXPECT_EQ(c.call(ClientOf()), c.result);

    json got = Received();
    // Stops the test here unless there is exactly one request; on an empty array, got[0] would
    // insert a null instead of failing.
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["method"], "POST");
    EXPECT_EQ(got[0]["path"], c.path);
    EXPECT_EQ(got[0]["headers"]["Authorization"], backendtest::kToken);
    EXPECT_EQ(got[0]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(got[0]["body"].get<std::string>(), c.body);
}

// The generator turns a case's name into the end of the test name, as in
// EightCalls/Wire.SendsOnePostWithTokenJsonTypeAndExactBody/RefreshLogin, so one call can be run
// by filter.
INSTANTIATE_TEST_SUITE_P(EightCalls, Wire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(BackendTest, BeforeATokenIsSetTheHeaderIsSentEmpty) {
    serverApi::ClientOptions options;
    options.BaseUrl = backendtest::Sandbox().BackendUrl();
    options.Transport = serverApi::NewCurlExchange({.CaFile = backendtest::Sandbox().CaFile()});
    options.Token = [] { return std::string(); };
    ASSERT_TRUE(serverApi::Client(options).RefreshLogin(kCid, kJid).has_value());

    json got = Received();
    ASSERT_EQ(got.size(), 1u);
    // Presence is asserted on its own because a header that is missing and one that is empty are
    // different results, and operator[] would add a missing key as null.
    ASSERT_TRUE(got[0]["headers"].contains("Authorization")) << got.dump();
    EXPECT_EQ(got[0]["headers"]["Authorization"], "");
}

TEST_F(BackendTest, ATokenThatCannotBeAHeaderIsNotSent) {
    // The first token holds a line break that would start another header line. The second needs
    // its explicit length of 7, as a string built from the literal alone would end at the NUL,
    // leaving a valid "abc".
    for (const std::string& token :
         {std::string("abc\r\nX-Injected: 1"), std::string("abc\0def", 7)}) {
        serverApi::ClientOptions options;
        options.BaseUrl = backendtest::Sandbox().BackendUrl();
        options.Transport = serverApi::NewCurlExchange({.CaFile = backendtest::Sandbox().CaFile()});
        options.Token = [token] { return token; };
        auto r = serverApi::Client(options).WaLoginOut(kCid, kJid);
        ASSERT_FALSE(r.has_value());
        // Both tokens start with "abc", so this shows that the error message does not quote the
        // token.
        EXPECT_EQ(r.error().find("abc"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(Received().empty());
}

TEST_F(BackendTest, LoginLogSendsAddressesLastFirstAndNeedsThemListed) {
    using Macs = std::expected<std::vector<std::string>, std::string>;
    struct Case {
        Macs macs;
        // A separate mark is needed because an empty string is a real expectation: an empty
        // address list still sends a request, with "macAddress" empty.
        std::string sent;  // "macAddress", or "-" for no request at all
    };
    const Case cases[] = {
        {Macs(std::vector<std::string>{"A", "B"}), "B,A"},
        {Macs(std::vector<std::string>{"only"}), "only"},
        {Macs(std::vector<std::string>{}), ""},
        {Macs(std::unexpected(std::string("getifaddrs: no permission"))), "-"},
    };
    for (const auto& c : cases) {
        // The cases share one test, so requests of the previous case must be gone before this
        // one's are counted.
        backendtest::Sandbox().Reset();
        // The lambda holds c by reference, which is fine as the client ends with this turn of the
        // loop.
        auto client = ClientOf({}, "", [&] { return c.macs; });
        auto r = client.SaveLoginLog(kCid, kJid, false);
        json got = Received();
        if (c.sent == "-") {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "getifaddrs: no permission");
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(got.size(), 1u);
        // The recorded body is a JSON string inside the record, so it has to be parsed a second
        // time before its fields can be read.
        json body = json::parse(got[0]["body"].get<std::string>());
        EXPECT_EQ(body["macAddress"], c.sent);
        EXPECT_EQ(body["isCheck"], false);
    }
}

TEST_F(BackendTest, EmptyBaseUrlFailsEveryCallWithoutARequest) {
    serverApi::ClientOptions options;
    // Transport and token are set as usual and only BaseUrl is left out, so the failures below can
    // come from nothing else.
    options.Transport = serverApi::NewCurlExchange({.CaFile = backendtest::Sandbox().CaFile()});
    options.Token = [] { return backendtest::kToken; };
    const serverApi::Client client(options);

    for (const auto& c : kWireCases) {
        std::string result = c.call(client);
        // The two OssUrl calls return a bare string and show failure as empty; the other six must
        // name the setting in their error.
        if (c.name.find("OssUrl") != std::string::npos) {
            EXPECT_EQ(result, "") << c.name;
        } else {
            EXPECT_NE(result.find("KESTRUNE_BACKEND_URL"), std::string::npos) << c.name << result;
        }
    }
    EXPECT_TRUE(Received().empty());
}

}  // namespace
