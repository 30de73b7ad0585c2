#include "serverApi/serverApi.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "iglobal/httpToken.h"
#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "ilog/logerMiddleware.h"
#include "iutils/jsonRecord.h"

namespace serverApi {

namespace {

// ---- request bodies ---------------------------------------------------------------------------

struct ChatReplayParam {
    std::string chatJid;
    std::string myJid;
};
KESTRUNE_JSON_RECORD(ChatReplayParam, chatJid, myJid)

struct LoginParam {
    std::string loginJid;
    std::string loginWaAccount;
};
KESTRUNE_JSON_RECORD(LoginParam, loginJid, loginWaAccount)

struct LoginLogParam {
    bool isCheck = false;
    std::string loginJid;
    std::string loginWaAccount;
    std::string macAddress;
};
KESTRUNE_JSON_RECORD(LoginLogParam, isCheck, loginJid, loginWaAccount, macAddress)

// ---- reply decoding ---------------------------------------------------------------------------

// Calls take(name, value) for every member of a JSON object text; nothing for anything else.
template <class Take>
void forEachMember(const nlohmann::json& object, Take take) {
    if (!object.is_object())
        return;
    for (const auto& [name, value] : object.items())
        take(name, value);
}

void takeText(const nlohmann::json& value, std::string& field) {
    field = value.is_string() ? value.get<std::string>() : std::string();
}

void takeBool(const nlohmann::json& value, bool& field) {
    field = value.is_boolean() && value.get<bool>();
}

nlohmann::json parse(const std::string& body) {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// ---- the texts of each call -------------------------------------------------------------------

struct Op {
    iutils::BackendCall call;
    const char* path;
    const char* businessLog;
    const char* businessError;
    const char* httpLog;
    const char* httpError;
};

constexpr Op kChatIsReplay{
    iutils::BackendCall::ChatIsReplay,
    "/whatsapp/whatsChatMessage/chatIsReplay",
    "查询会话是否已回复失败,返回的业务状态码为%d",
    "查询会话是否已回复失败，返回的业务状态码为%d",
    "查询会话是否已回复失败，返回的http状态码为%d",
    "查询会话是否已回复失败，返回的http状态码为%d",
};
constexpr Op kSaveNewMessage{
    iutils::BackendCall::SaveNewMessage,
    "/whatsapp/whatsChatMessage/upsert",
    "更新whatsapp message 失败,返回的业务状态码为%d",
    "更新whatsapp message 失败，返回的业务状态码为%d",
    "更新whatsapp message 失败，返回的http状态码为%d",
    "更新whatsapp message 失败，返回的http状态码为%d",
};
constexpr Op kSaveWhatsProfile{
    iutils::BackendCall::SaveWhatsProfile,    "/whatsapp/whatsChatProfile/upsert",
    "更新账号头像失败,返回的业务状态码为%d",  "更新账号头像失败，返回的业务状态码为%d",
    "更新账号头像失败，返回的http状态码为%d", "账号头像失败，返回的http状态码为%d",
};
constexpr Op kSaveLoginLog{
    iutils::BackendCall::SaveLoginLog,
    "/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
    "保存wa登录日志失败",
    "保存wa登录日志失败，返回的业务状态码为%d",
    "保存wa登录日志失败，返回的http状态码为%d",
    "保存wa登录日志失败，返回的http状态码为%d",
};
constexpr Op kRefreshLogin{
    iutils::BackendCall::RefreshLogin,
    "/whatsapp/whatsAppAccount/refresh",
    "刷新wa登录失败",
    "刷新wa登录失败，返回的业务状态码为%d",
    "保存wa登录失败，返回的http状态码为%d",
    "刷新wa登录登录失败，返回的http状态码为%d",
};
constexpr Op kWaLoginOut{
    iutils::BackendCall::WaLoginOut,
    "/whatsapp/whatsAppAccount/waLoginOut",
    "wa退出登录发送到服务器失败",
    "wa退出登录发送到服务器失败，返回的业务状态码为%d",
    "wa退出登录发送到服务器失败，返回的http状态码为%d",
    "wa退出登录发送到服务器失败，返回的http状态码为%d",
};
// The two URL queries return no error: their failures only log.
constexpr Op kQueryOssUrl{
    iutils::BackendCall::QueryOssUrl,
    "/whatsapp/whatsChatMessage/queryOss",
    "查询服务器端ossUrl,返回的业务状态码为%d",
    nullptr,
    "查询服务器端ossUrl失败，返回的http状态码为%d",
    nullptr,
};
constexpr Op kQueryProfileOssUrl{
    iutils::BackendCall::QueryProfileOssUrl,
    "/whatsapp/whatsChatProfile/queryOss",
    "查询服务器端账号ossUrl,返回的业务状态码为%d",
    nullptr,
    "查询服务器端账号ossUrl失败，返回的http状态码为%d",
    nullptr,
};

constexpr std::string_view kSuccessCode = "001";

// The text with its "%d" replaced by the business code as received (empty when there was none):
// the code is text, so it is shown as it came, leading zeros and all.
std::string withCode(std::string_view text, const std::string& code) {
    std::string out(text);
    if (auto at = out.find("%d"); at != std::string::npos)
        out.replace(at, 2, code);
    return out;
}

// The call's end in the service's counters; an answer that came is one of HTTP status 200 unless
// said otherwise.
void counted(const Op& op, iutils::Outcome outcome, long httpStatus = 200) {
    iutils::ServiceMetrics().BackendCallEnded(op.call, outcome, httpStatus);
}

// A refusal: logs the call's business-failure text and gives its error text.
std::unexpected<std::string> refused(const Op& op, const std::string& code) {
    counted(op, iutils::Outcome::Refused);
    ilog::Log("%s", withCode(op.businessLog, code));
    return std::unexpected(withCode(op.businessError ? op.businessError : op.businessLog, code));
}

// Steps common to every call after the exchange: a transport failure is handed on unlogged, a
// status other than 200 is logged and turned into the call's HTTP-failure error text.
std::expected<std::string, std::string> replyBody(const Op& op,
                                                  std::expected<ExchangeReply, std::string> reply) {
    // A call that was not sent or failed on the way has been counted by Client::post.
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (reply->Status != 200) {
        counted(op, iutils::Outcome::HttpError, reply->Status);
        ilog::Log(op.httpLog, reply->Status);
        return std::unexpected(
            ilog::Sprintf(op.httpError ? op.httpError : op.httpLog, reply->Status));
    }
    return std::move(reply->Body);
}

// Header values cannot hold line breaks or NUL: such a token would cut the header short or add
// headers of its own, so the call is refused instead of sending a token that is not whole.
bool fitsHeader(const std::string& token) {
    return std::none_of(token.begin(), token.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// ---- decoding ---------------------------------------------------------------------------------

ChatIsReplay DecodeChatIsReplay(const std::string& body) {
    ChatIsReplay out;
    forEachMember(parse(body), [&](const std::string& name, const nlohmann::json& value) {
        if (base::EqualFold(name, "Code"))
            takeText(value, out.Code);
        else if (base::EqualFold(name, "Info"))
            takeText(value, out.Info);
        else if (base::EqualFold(name, "Data"))
            takeBool(value, out.Data);
    });
    return out;
}

OssUrlResponse DecodeOssUrlResponse(const std::string& body) {
    OssUrlResponse out;
    forEachMember(parse(body), [&](const std::string& name, const nlohmann::json& value) {
        if (base::EqualFold(name, "Code"))
            takeText(value, out.Code);
        else if (base::EqualFold(name, "Data"))
            takeText(value, out.Data);
    });
    return out;
}

SaveLogResult DecodeSaveLogResult(const std::string& body) {
    SaveLogResult out;
    forEachMember(parse(body), [&](const std::string& name, const nlohmann::json& value) {
        if (base::EqualFold(name, "Code")) {
            takeText(value, out.Code);
        } else if (base::EqualFold(name, "Info")) {
            takeText(value, out.Info);
        } else if (base::EqualFold(name, "Data")) {
            out.Data.reset();
            if (!value.is_object())
                return;
            ReplyData data;
            forEachMember(value, [&](const std::string& inner, const nlohmann::json& v) {
                if (base::EqualFold(inner, "ShouldSync"))
                    takeBool(v, data.ShouldSync);
                else if (base::EqualFold(inner, "CanLogin"))
                    takeBool(v, data.CanLogin);
            });
            out.Data = data;
        }
    });
    return out;
}

// ---- Client -----------------------------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::move(options)) {}

std::expected<ExchangeReply, std::string> Client::post(iutils::BackendCall call,
                                                       const std::string& path,
                                                       const std::string& body) const {
    auto notSent = [call](std::string why) {
        iutils::ServiceMetrics().BackendCallEnded(call, iutils::Outcome::NotSent, 0);
        return std::unexpected(std::move(why));
    };
    if (options_.BaseUrl.empty())
        return notSent("the backend base URL is not set (KESTRUNE_BACKEND_URL); no request sent");
    if (!options_.Transport)
        return notSent("no backend transport; no request sent");
    // Read once: the whole call carries this one value even if the token is replaced meanwhile.
    const std::string token = options_.Token ? options_.Token() : iglobal::HttpToken.Get();
    if (!fitsHeader(token))
        return notSent("the backend token holds a line break or NUL; no request sent");
    auto reply = options_.Transport->Post(options_.BaseUrl + path, token, body);
    if (!reply)
        iutils::ServiceMetrics().BackendCallEnded(call, iutils::Outcome::Failed, 0);
    return reply;
}

std::expected<bool, std::string> Client::QueryChatIsReplay(const std::string& chatJid,
                                                           const std::string& myJid) const {
    const Op& op = kChatIsReplay;
    auto body =
        replyBody(op, post(op.call, op.path, iutils::ToJson(ChatReplayParam{chatJid, myJid})));
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto record = DecodeChatIsReplay(*body);
    if (record.Code != kSuccessCode)
        return refused(op, record.Code);
    counted(op, iutils::Outcome::Ok);
    return record.Data;
}

namespace {

// SaveNewMessage and SaveWhatsProfile differ only in their path and texts.
std::expected<bool, std::string> upsert(const Op& op, const std::string& baseUrl,
                                        const std::vector<iutils::JsonMap>& list,
                                        const auto& postFn) {
    // A base URL may carry the backend's credentials; they never reach the log.
    ilog::Log("当前的请求的url为%s", ilog::RedactURI(baseUrl + op.path));
    auto body = replyBody(op, postFn(op, iutils::ToJson(list)));
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto record = DecodeChatIsReplay(*body);
    if (record.Code != kSuccessCode)
        return refused(op, record.Code);
    counted(op, iutils::Outcome::Ok);
    return true;
}

}  // namespace

std::expected<bool, std::string> Client::SaveNewMessage(
    const std::vector<iutils::JsonMap>& messageList) const {
    return upsert(kSaveNewMessage, options_.BaseUrl, messageList,
                  [this](const Op& o, const std::string& b) { return post(o.call, o.path, b); });
}

std::expected<bool, std::string> Client::SaveWhatsProfile(
    const std::vector<iutils::JsonMap>& messageList) const {
    return upsert(kSaveWhatsProfile, options_.BaseUrl, messageList,
                  [this](const Op& o, const std::string& b) { return post(o.call, o.path, b); });
}

std::expected<std::optional<ReplyData>, std::string> Client::SaveLoginLog(const std::string& cid,
                                                                          const std::string& jid,
                                                                          bool isCheckSync) const {
    const Op& op = kSaveLoginLog;
    auto macs = options_.Macs ? options_.Macs() : iutils::GetLocalMac();
    if (!macs) {
        counted(op, iutils::Outcome::NotSent, 0);
        return std::unexpected(std::move(macs.error()));
    }
    std::string macAddress;
    for (auto it = macs->rbegin(); it != macs->rend(); ++it)
        macAddress += (macAddress.empty() ? "" : ",") + *it;

    auto body = replyBody(
        op,
        post(op.call, op.path, iutils::ToJson(LoginLogParam{isCheckSync, jid, cid, macAddress})));
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto record = DecodeSaveLogResult(*body);
    if (record.Code != kSuccessCode)
        return refused(op, record.Code);
    counted(op, iutils::Outcome::Ok);
    return record.Data;
}

std::expected<bool, std::string> Client::RefreshLogin(const std::string& cid,
                                                      const std::string& jid) const {
    const Op& op = kRefreshLogin;
    auto body = replyBody(op, post(op.call, op.path, iutils::ToJson(LoginParam{jid, cid})));
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto record = DecodeChatIsReplay(*body);
    if (record.Code != kSuccessCode)
        return refused(op, record.Code);
    counted(op, iutils::Outcome::Ok);
    return record.Data;
}

std::expected<bool, std::string> Client::WaLoginOut(const std::string& cid,
                                                    const std::string& jid) const {
    const Op& op = kWaLoginOut;
    ilog::Log("退出登录loginWaAccount:%s,loginJid:%s", cid, jid);
    auto body = replyBody(op, post(op.call, op.path, iutils::ToJson(LoginParam{jid, cid})));
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto record = DecodeChatIsReplay(*body);
    if (record.Code != kSuccessCode)
        return refused(op, record.Code);
    counted(op, iutils::Outcome::Ok);
    ilog::Log("退出登录返回结果:%t", record.Data);
    return record.Data;
}

namespace {

std::string ossUrl(const Op& op, const iutils::JsonMap& object, const auto& postFn) {
    auto body = replyBody(op, postFn(op, iutils::ToJson(object)));
    if (!body)
        return "";
    auto record = DecodeOssUrlResponse(*body);
    if (record.Code != kSuccessCode) {
        (void)refused(op, record.Code);
        return "";
    }
    counted(op, iutils::Outcome::Ok);
    return record.Data;
}

}  // namespace

std::string Client::QueryOssUrl(const iutils::JsonMap& messageData) const {
    iutils::JsonMap object = messageData;
    object.erase("serverFileUrl");
    return ossUrl(kQueryOssUrl, object,
                  [this](const Op& o, const std::string& b) { return post(o.call, o.path, b); });
}

std::string Client::QueryProfileOssUrl(const iutils::JsonMap& messageData) const {
    return ossUrl(kQueryProfileOssUrl, messageData,
                  [this](const Op& o, const std::string& b) { return post(o.call, o.path, b); });
}

// ---- the service's calls ----------------------------------------------------------------------

namespace {

Client serviceClient() {
    const iglobal::Settings& settings = iglobal::CurrentSettings();
    ClientOptions options;
    options.BaseUrl = settings.BackendUrl;
    CurlOptions curl;
    curl.CaFile = settings.CaFile;
    options.Transport = NewCurlExchange(std::move(curl));
    return Client(std::move(options));
}

}  // namespace

std::expected<bool, std::string> QueryChatIsReplay(const std::string& chatJid,
                                                   const std::string& myJid) {
    return serviceClient().QueryChatIsReplay(chatJid, myJid);
}

std::expected<bool, std::string> SaveNewMessage(const std::vector<iutils::JsonMap>& messageList) {
    return serviceClient().SaveNewMessage(messageList);
}

std::expected<bool, std::string> SaveWhatsProfile(const std::vector<iutils::JsonMap>& messageList) {
    return serviceClient().SaveWhatsProfile(messageList);
}

std::expected<std::optional<ReplyData>, std::string> SaveLoginLog(const std::string& cid,
                                                                  const std::string& jid,
                                                                  bool isCheckSync) {
    return serviceClient().SaveLoginLog(cid, jid, isCheckSync);
}

std::expected<bool, std::string> RefreshLogin(const std::string& cid, const std::string& jid) {
    return serviceClient().RefreshLogin(cid, jid);
}

std::expected<bool, std::string> WaLoginOut(const std::string& cid, const std::string& jid) {
    return serviceClient().WaLoginOut(cid, jid);
}

std::string QueryOssUrl(const iutils::JsonMap& messageData) {
    return serviceClient().QueryOssUrl(messageData);
}

std::string QueryProfileOssUrl(const iutils::JsonMap& messageData) {
    return serviceClient().QueryProfileOssUrl(messageData);
}

}  // namespace serverApi
