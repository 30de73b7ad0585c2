// What each kind of reply, and each kind of transport failure, makes of a call: its result, its
// error text and its log entry. Replies are scripted at the fake backend and travel real HTTPS.
#include <gmock/gmock.h>

#include <functional>

#include "backendTest.h"
#include "support/freePort.h"

using backendtest::BackendTest;
using backendtest::ClientOf;
using backendtest::kToken;
using backendtest::Received;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs calls of serverApi::Client and turns what comes out into plain text, so that one table row
// can state the whole outcome. The first table scripts a reply at the fake backend, makes one call
// and checks result, stderr and request count. The second builds clients whose connection fails or
// never finishes and expects an error without a failure entry. The last test swaps the transport
// for a scripted object and needs no backend. Tests on BackendTest share one sandbox process; its
// reset before each test removes the rules and recorded requests of the previous one.
const std::string kCid = "8613800000001@s.whatsapp.net";
const std::string kJid = "8613800000001:12@s.whatsapp.net";

// A call's outcome as text: "ok <value>" or "error <text>".
using Call = std::function<std::string(const serverApi::Client&)>;

// r alone says whether there is a value, *r is the value: an expected holding false gives "ok
// false", not an error.
std::string outcome(const std::expected<bool, std::string>& r) {
    return r ? std::string("ok ") + (*r ? "true" : "false") : "error " + r.error();
}

const Call kChatIsReplay = [](const serverApi::Client& c) {
    return outcome(c.QueryChatIsReplay("8613900000002@s.whatsapp.net", kCid));
};
const Call kSaveNewMessage = [](const serverApi::Client& c) {
    return outcome(c.SaveNewMessage({iutils::JsonMap{{"msgId", "1"}}}));
};
const Call kSaveWhatsProfile = [](const serverApi::Client& c) {
    return outcome(c.SaveWhatsProfile({iutils::JsonMap{{"jid", "x@s.whatsapp.net"}}}));
};
const Call kRefreshLogin = [](const serverApi::Client& c) {
    return outcome(c.RefreshLogin(kCid, kJid));
};
const Call kWaLoginOut = [](const serverApi::Client& c) {
    return outcome(c.WaLoginOut(kCid, kJid));
};
// This result has two levels: the call can fail, or it can succeed without login data. Both are
// tested before (*r)-> is used, because reading through an empty result is undefined.
const Call kSaveLoginLog = [](const serverApi::Client& c) {
    auto r = c.SaveLoginLog(kCid, kJid, true);
    if (!r)
        return "error " + r.error();
    if (!*r)
        return std::string("ok none");
    return std::string("ok shouldSync=") + ((*r)->ShouldSync ? "true" : "false") +
           " canLogin=" + ((*r)->CanLogin ? "true" : "false");
};
// QueryOssUrl hands back a bare string with no error beside it, so a failed query reads as "ok "
// with nothing after the blank. Only the log can tell the reason.
const Call kQueryOssUrl = [](const serverApi::Client& c) {
    return "ok " + c.QueryOssUrl(iutils::JsonMap{{"fileContentMd5", "00"}});
};
const Call kQueryProfileOssUrl = [](const serverApi::Client& c) {
    return "ok " + c.QueryProfileOssUrl(iutils::JsonMap{{"fileMd5", "00"}});
};

struct ReplyCase {
    std::string name;
    std::string path;
    std::string rule;  // the members of the rule besides "path"
    Call call;
    std::string outcome;
    std::string log;  // the entry the call writes; empty: none of this package's texts
};

// The rows fix how a reply is judged. Member names match regardless of letter case, as in CODE and
// Code, but the code must be the string "001": the number 1 is refused, and the error then ends
// without a code, as it does for a broken body. Once the code is accepted, data that is absent or
// is the string "true" gives "ok false" instead of an error. Status 201 fails even with an
// accepting body. Error texts are compared whole and log texts by part; the two can differ in
// wording or punctuation, so take neither from the other.
const ReplyCase kReplyCases[] = {
    {"CodeDataInCapitals", "/whatsapp/whatsChatMessage/chatIsReplay",
     R"("body": "{\"CODE\":\"001\",\"DATA\":true}")", kChatIsReplay, "ok true", ""},
    {"ChatNotRepliedTo", "/whatsapp/whatsChatMessage/chatIsReplay",
     R"("body": "{\"code\":\"001\",\"data\":false}")", kChatIsReplay, "ok false", ""},
    {"RefusedWithCode", "/whatsapp/whatsChatMessage/upsert",
     R"("body": "{\"code\":\"002\",\"data\":true}")", kSaveNewMessage,
     "error 更新whatsapp message 失败，返回的业务状态码为002",
     "更新whatsapp message 失败,返回的业务状态码为002"},
    {"BrokenBodyIsRefusalWithoutCode", "/whatsapp/whatsChatMessage/chatIsReplay",
     R"("body": "{\"code\":\"001\",")", kChatIsReplay,
     "error 查询会话是否已回复失败，返回的业务状态码为",
     "查询会话是否已回复失败,返回的业务状态码为"},
    {"EmptyBodyIsRefusal", "/whatsapp/whatsAppAccount/refresh", R"("body": "")", kRefreshLogin,
     "error 刷新wa登录失败，返回的业务状态码为", "刷新wa登录失败"},
    {"NonObjectBodyIsRefusal", "/whatsapp/whatsAppAccount/waLoginOut", R"("body": "[\"001\"]")",
     kWaLoginOut, "error wa退出登录发送到服务器失败，返回的业务状态码为",
     "wa退出登录发送到服务器失败"},
    {"NoDataMemberIsFalse", "/whatsapp/whatsAppAccount/refresh", R"("body": "{\"code\":\"001\"}")",
     kRefreshLogin, "ok false", ""},
    {"DataOfWrongTypeIsFalse", "/whatsapp/whatsAppAccount/refresh",
     R"("body": "{\"code\":\"001\",\"data\":\"true\"}")", kRefreshLogin, "ok false", ""},
    {"Status201IsFailure", "/whatsapp/whatsAppAccount/waLoginOut",
     R"("status": 201, "body": "{\"code\":\"001\",\"data\":true}")", kWaLoginOut,
     "error wa退出登录发送到服务器失败，返回的http状态码为201",
     "wa退出登录发送到服务器失败，返回的http状态码为201"},
    {"Status500Profile", "/whatsapp/whatsChatProfile/upsert", R"("status": 500)", kSaveWhatsProfile,
     "error 账号头像失败，返回的http状态码为500", "更新账号头像失败，返回的http状态码为500"},
    {"Status502Refresh", "/whatsapp/whatsAppAccount/refresh", R"("status": 502)", kRefreshLogin,
     "error 刷新wa登录登录失败，返回的http状态码为502", "保存wa登录失败，返回的http状态码为502"},
    {"Status404LoginLog", "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
     R"("status": 404)", kSaveLoginLog, "error 保存wa登录日志失败，返回的http状态码为404",
     "保存wa登录日志失败，返回的http状态码为404"},
    {"LoginLogMixedCaseData", "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
     R"("body": "{\"Code\":\"001\",\"data\":{\"SHOULDSYNC\":false,\"canlogin\":true}}")",
     kSaveLoginLog, "ok shouldSync=false canLogin=true", ""},
    {"LoginLogWithoutData", "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
     R"("body": "{\"code\":\"001\"}")", kSaveLoginLog, "ok none", ""},
    {"LoginLogRefused", "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
     R"("body": "{\"code\":\"500\",\"data\":{\"canLogin\":true}}")", kSaveLoginLog,
     "error 保存wa登录日志失败，返回的业务状态码为500", "保存wa登录日志失败"},
    {"CodeMustBeExactly001", "/whatsapp/whatsChatMessage/chatIsReplay",
     R"("body": "{\"code\":1,\"data\":true}")", kChatIsReplay,
     "error 查询会话是否已回复失败，返回的业务状态码为",
     "查询会话是否已回复失败,返回的业务状态码为"},
    {"OssUrlKnown", "/whatsapp/whatsChatMessage/queryOss",
     R"("body": "{\"Code\":\"001\",\"Data\":\"https://oss.example/a.jpg\"}")", kQueryOssUrl,
     "ok https://oss.example/a.jpg", ""},
    {"OssUrlStatus500IsEmpty", "/whatsapp/whatsChatMessage/queryOss", R"("status": 500)",
     kQueryOssUrl, "ok ", "查询服务器端ossUrl失败，返回的http状态码为500"},
    {"OssUrlRefusedIsEmpty", "/whatsapp/whatsChatMessage/queryOss",
     R"("body": "{\"code\":\"002\",\"data\":\"https://oss.example/a.jpg\"}")", kQueryOssUrl, "ok ",
     "查询服务器端ossUrl,返回的业务状态码为002"},
    {"ProfileOssUrlRefusedIsEmpty", "/whatsapp/whatsChatProfile/queryOss",
     R"("body": "{\"code\":\"003\"}")", kQueryProfileOssUrl, "ok ",
     "查询服务器端账号ossUrl,返回的业务状态码为003"},
    {"ProfileOssUrlStatus403IsEmpty", "/whatsapp/whatsChatProfile/queryOss", R"("status": 403)",
     kQueryProfileOssUrl, "ok ", "查询服务器端账号ossUrl失败，返回的http状态码为403"},
};

// BackendTest already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class Replies : public BackendTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, GiveTheCallsResultErrorAndLog) {
    const ReplyCase& c = GetParam();
    // The row's members are spliced in behind the path. Status500Profile becomes {"path":
    // "/whatsapp/whatsChatProfile/upsert", "status": 500}.
    backendtest::Sandbox().AddRule(R"({"path": ")" + c.path + R"(", )" + c.rule + "}");

    ::testing::internal::CaptureStderr();
    const std::string got = c.call(ClientOf());
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(got, c.outcome);
    // An empty log column rules out only the word 失败, so other entries may appear. The expected
    // refusal entries of the two URL queries do not contain that word, which is why those rows
    // must name their text.
    if (!c.log.empty())
        EXPECT_THAT(log, HasSubstr(c.log));
    else
        EXPECT_THAT(log, Not(HasSubstr("失败")));
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    // One request and no more: a refused or failed reply must not make the client try again.
    EXPECT_EQ(Received(c.path).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ReplyKinds, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(BackendTest, LogoutLogsTheAccountAndTheResult) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kWaLoginOut(ClientOf()), "ok true");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("退出登录loginWaAccount:" + kCid + ",loginJid:" + kJid));
    EXPECT_THAT(log, HasSubstr("退出登录返回结果:true"));
}

TEST_F(BackendTest, UpsertsLogTheirUrlFirst) {
    ::testing::internal::CaptureStderr();
    (void)kSaveNewMessage(ClientOf());
    (void)kSaveWhatsProfile(ClientOf());
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string base = backendtest::Sandbox().BackendUrl();
    EXPECT_THAT(log, HasSubstr("当前的请求的url为" + base + "/whatsapp/whatsChatMessage/upsert"));
    EXPECT_THAT(log, HasSubstr("当前的请求的url为" + base + "/whatsapp/whatsChatProfile/upsert"));

    // The credentials of a base URL are masked, whatever characters the password holds.
    std::string withUser = base;
    // Puts user and password right behind "://". The escapes stand for /, ? and #, which would end
    // the host part of a URL if they were decoded before masking. The check for the password's
    // tail below catches a mask that stops at one of them.
    withUser.insert(withUser.find("://") + 3, "ops:pa%2Fs%3Fs%23w0rd@");
    ::testing::internal::CaptureStderr();
    (void)kSaveNewMessage(ClientOf({}, withUser));
    const std::string masked = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(masked, HasSubstr("ops:xxxxx@"));
    EXPECT_THAT(masked, Not(HasSubstr("w0rd")));
}

TEST_F(BackendTest, CountedRulesComeFirstThenTheLastingOneThenTheDefault) {
    auto& sandbox = backendtest::Sandbox();
    const std::string path = "/whatsapp/whatsAppAccount/refresh";
    // The lasting rule is added between the two counted ones, to show that it waits until both are
    // used up. The five calls get 500, 500, 503, then false twice.
    sandbox.AddRule(R"({"path": ")" + path + R"(", "status": 500, "count": 2})");
    sandbox.AddRule(R"({"path": ")" + path + R"(", "body": "{\"code\":\"001\",\"data\":false}"})");
    sandbox.AddRule(R"({"path": ")" + path + R"(", "status": 503, "count": 1})");
    const auto client = ClientOf();
    const std::string refused500 = "error 刷新wa登录登录失败，返回的http状态码为500";
    EXPECT_EQ(kRefreshLogin(client), refused500);
    EXPECT_EQ(kRefreshLogin(client), refused500);
    EXPECT_EQ(kRefreshLogin(client), "error 刷新wa登录登录失败，返回的http状态码为503");
    EXPECT_EQ(kRefreshLogin(client), "ok false");
    EXPECT_EQ(kRefreshLogin(client), "ok false");
    sandbox.Reset();
    EXPECT_EQ(kRefreshLogin(client), "ok true");
}

TEST_F(BackendTest, RulesThatMakeNoSenseAreRefused) {
    // Among the refused texts are a missing path, a path without a leading slash, numbers out of
    // range and a misspelled member. Ignoring the misspelling would leave a test with another
    // reply than it asked for.
    for (std::string rule :
         {R"({"status": 500})", R"({"path": "x"})", R"({"path": "/a", "status": 99})",
          R"({"path": "/a", "count": 0})", R"({"path": "/a", "delayMs": -1})",
          R"({"path": "/a", "body": 1})", R"({"path": "/a", "stauts": 500})", "not json"}) {
        auto reply = backendtest::Sandbox().Request("POST", "/sandbox/backend/rules", rule);
        EXPECT_EQ(reply.Status, 400) << rule;
        // Parsing without exceptions turns a non-JSON body into a discarded value, for which
        // contains is false, so the check fails instead of throwing.
        EXPECT_TRUE(json::parse(reply.Body, nullptr, false).contains("error")) << reply.Body;
    }
}

// ---- transport failures: handed on as the error, nothing logged --------------------------------

struct TransportCase {
    std::string name;
    // Called inside the test, not while the table is filled. Building clients there would start
    // sandboxes before main, and a rule added then would be erased by the Reset in SetUp.
    std::function<serverApi::Client()> client;
    std::string errorPart;  // a part of curl's error text
};

const TransportCase kTransportCases[] = {
    // The sandbox's own port serves plain HTTP; a port nobody listens on refuses the connection.
    {"NobodyListens",
     [] { return ClientOf({}, "https://127.0.0.1:" + std::to_string(support::FreePort())); },
     "connect"},
    {"CaBundleOfAnotherCa",
     [] {
         // A sandbox makes a CA of its own at every start: another one's CA does not match.
         static support::SandboxProcess other(WA_SANDBOX_BIN);
         // A CaFile that is set stops ClientOf from filling in the main sandbox's own. The static
         // keeps the second sandbox running after the lambda returns, since the call comes later.
         return ClientOf({.CaFile = other.CaFile()});
     },
     "certificate"},
    {"SystemStoreDoesNotKnowTheCa",
     [] {
         // Put together by hand because ClientOf replaces an empty CaFile with the sandbox's, and
         // then the certificate would be accepted.
         serverApi::ClientOptions options;
         options.BaseUrl = backendtest::Sandbox().BackendUrl();
         options.Transport = serverApi::NewCurlExchange({});
         options.Token = [] { return kToken; };
         return serverApi::Client(options);
     },
     "certificate"},
    {"CaBundleMissing", [] { return ClientOf({.CaFile = "/nonexistent/ca.pem"}); }, "CA"},
    {"PlainHttpServerBehindHttpsUrl",
     [] {
         return ClientOf({}, "https://127.0.0.1:" + std::to_string(backendtest::Sandbox().Port()));
     },
     "SSL"},
    {"ReplyNeverEnds",
     [] {
         // The delay is 86400000 ms, a whole day, against a client limit of 300 ms, so the
         // time-out must end the call. The rule names the refresh path only; the URL query of the
         // same test is not held up.
         backendtest::Sandbox().AddRule(
             R"({"path": "/whatsapp/whatsAppAccount/refresh", "delayMs": 86400000})");
         serverApi::CurlOptions curl;
         curl.Timeout = std::chrono::milliseconds(300);
         return ClientOf(curl);
     },
     "imed out"},
};

class Transport : public BackendTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(Transport, FailsTheCallWithTheClientsErrorAndLogsNothing) {
    const TransportCase& c = GetParam();
    const auto client = c.client();

    ::testing::internal::CaptureStderr();
    const std::string refresh = kRefreshLogin(client);
    const std::string oss = kQueryOssUrl(client);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(refresh, HasSubstr("error "));
    EXPECT_THAT(refresh, HasSubstr(c.errorPart));
    EXPECT_THAT(refresh, Not(HasSubstr(kToken)));
    EXPECT_EQ(oss, "ok ");
    EXPECT_THAT(log, Not(HasSubstr("失败")));
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

INSTANTIATE_TEST_SUITE_P(Failures, Transport, ::testing::ValuesIn(kTransportCases),
                         [](const auto& info) { return info.param.name; });

// ---- the exchange seam ------------------------------------------------------------------------

// A transport that answers from a script and remembers what it was asked.
class ScriptedExchange : public serverApi::Exchange {
  public:
    // Takes a reply or an error text; whichever it is comes back from each Post, however many are
    // made.
    explicit ScriptedExchange(std::expected<serverApi::ExchangeReply, std::string> reply)
        : reply_(std::move(reply)) {}
    std::expected<serverApi::ExchangeReply, std::string> Post(const std::string& url,
                                                              const std::string& authorization,
                                                              const std::string&) override {
        urls.push_back(url);
        auths.push_back(authorization);
        return reply_;
    }
    std::vector<std::string> urls, auths;

  private:
    std::expected<serverApi::ExchangeReply, std::string> reply_;
};

TEST(Exchange, TokenIsReadOncePerCallAndSentToBasePlusPath) {
    auto exchange = std::make_shared<ScriptedExchange>(
        serverApi::ExchangeReply{200, R"({"code":"001","data":true})"});
    int reads = 0;
    serverApi::ClientOptions options;
    options.BaseUrl = "https://backend.example";
    options.Transport = exchange;
    // Numbering the reads makes them visible: a client that read the token twice per call could
    // not send t1 and then t2. reads is captured by reference and must outlive the client, so it
    // is declared first.
    options.Token = [&reads] { return "t" + std::to_string(++reads); };
    serverApi::Client client(options);

    EXPECT_EQ(kChatIsReplay(client), "ok true");
    // A "data" that is not an object decides nothing.
    EXPECT_EQ(kSaveLoginLog(client), "ok none");
    EXPECT_EQ(exchange->urls, (std::vector<std::string>{
                                  "https://backend.example/whatsapp/whatsChatMessage/chatIsReplay",
                                  "https://backend.example/whatsapp/whatsAppAccount/"
                                  "saveWhatsAppAccountLoginLog"}));
    // The token arrives bare, without a scheme word before it.
    EXPECT_EQ(exchange->auths, (std::vector<std::string>{"t1", "t2"}));
}

}  // namespace
